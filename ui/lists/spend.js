// The expenses view: what the purchase history at the helper service says was spent, month by month and
// by category. It borrows the list card of the shopping tab; the phone sorts purchases into categories,
// this view only reads them.
import { invoke, say } from '../common/journal.js';
import { button, node, svgIcon } from '../common/dom.js';
import { page, claim, num } from './card.js';

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);
const SVG_NS = 'http://www.w3.org/2000/svg';

export const CATEGORIES = [
  ['Молочное и яйца', '#8FB8DE'],
  ['Мясо и рыба', '#E07A5F'],
  ['Овощи и фрукты', '#81B29A'],
  ['Хлеб и выпечка', '#E9C46A'],
  ['Крупы и бакалея', '#C9A27E'],
  ['Сладкое', '#D98BB5'],
  ['Напитки', '#5FB3B3'],
  ['Готовая еда', '#F4A261'],
  ['Бытовая химия', '#9D8DF1'],
  ['Гигиена', '#7FC8F8'],
  ['Аптека', '#EF6F6C'],
  ['Для дома', '#A3A380'],
  ['Прочее', '#8A8F98'],
];
const KNOWN = new Map(CATEGORIES);
const UNSORTED = { name: 'Не разложено', colour: '#4A505A' };

export const catName = (cat) => (cat === '' ? UNSORTED.name : cat);
export const catColour = (cat) => KNOWN.get(cat) ?? UNSORTED.colour;

const NOMINATIVE = ['январь', 'февраль', 'март', 'апрель', 'май', 'июнь', 'июль', 'август', 'сентябрь', 'октябрь',
  'ноябрь', 'декабрь'];
const PREPOSITIONAL = ['январе', 'феврале', 'марте', 'апреле', 'мае', 'июне', 'июле', 'августе', 'сентябре',
  'октябре', 'ноябре', 'декабре'];
const SHORT = ['янв', 'фев', 'мар', 'апр', 'май', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];
const PURCHASE = ['покупка', 'покупки', 'покупок'];

// The clock the view reads "now" from; tests set their own.
export const clock = { now: () => Date.now() };

// --- rows --------------------------------------------------------------------------------------------

export function normName(name) {
  return String(name ?? '').trim().toLowerCase().replace(/ё/g, 'е').replace(/\s+/g, ' ');
}

const pad2 = (n) => String(n).padStart(2, '0');

// The local-time month of a moment: "2026-03".
export function monthOf(at) {
  const d = new Date(at);
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1);
}

export function shiftMonth(ym, by) {
  const [y, m] = ym.split('-').map(Number);
  const i = y * 12 + (m - 1) + by;
  return Math.floor(i / 12) + '-' + pad2((i % 12) + 1);
}

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

// The answer of `spend` as rows. A purchase without a moment that is a finite number cannot be placed in
// any month, so it is dropped like one without `at`.
export function buildRows(view) {
  const cats = isObject(view?.cats) ? view.cats : {};
  const out = [];
  for (const p of Array.isArray(view?.p) ? view.p : []) {
    if (!isObject(p) || !p.at || typeof p.at !== 'number' || !Number.isFinite(p.at)) continue;
    const q = Number(p.qty);
    const qty = p.qty === undefined || p.qty === null || !Number.isFinite(q) || q === 0 ? 1 : q;
    let price = p.price === undefined || p.price === null ? -1 : Number(p.price);
    if (!Number.isFinite(price)) price = -1;
    const name = typeof p.name === 'string' ? p.name : p.name === undefined || p.name === null ? '' : String(p.name);
    let cat = '';
    if (KNOWN.has(p.cat)) cat = p.cat;
    else if (KNOWN.has(cats[normName(name)])) cat = cats[normName(name)];
    out.push({ at: p.at, name, qty, price, cat, ym: monthOf(p.at) });
  }
  return out;
}

export const hasPrice = (row) => row.price >= 0;
export const cost = (row) => (row.price >= 0 ? row.qty * row.price : 0);

// Russian plural: 1, 21 → the first form; 2-4, 22 → the second; 5-20, 11-14, 111 → the third.
export function plural(n, forms = PURCHASE) {
  const t = n % 10;
  const h = n % 100;
  if (t === 1 && h !== 11) return forms[0];
  if (t >= 2 && t <= 4 && (h < 12 || h > 14)) return forms[1];
  return forms[2];
}

export const counted = (n) => n + ' ' + plural(n);

// Category sums over the priced rows, largest first; equal sums keep the order of first appearance.
export function categorySums(rows) {
  const sums = new Map();
  for (const r of rows) if (hasPrice(r)) sums.set(r.cat, (sums.get(r.cat) ?? 0) + cost(r));
  return [...sums].map(([cat, sum], i) => ({ cat, sum, i })).sort((a, b) => b.sum - a.sum || a.i - b.i)
    .map(({ cat, sum }) => ({ cat, sum }));
}

export function share(sum, totalSum) {
  return totalSum === 0 ? '' : Math.round((sum / totalSum) * 100) + '%';
}

// The earliest month the arrows go back to: the first purchase's, but never after the current one.
export function firstMonth(rows, current) {
  let first = current;
  for (const r of rows) if (r.ym < first) first = r.ym;
  return first;
}

// The months of the months chart: from the earliest purchase to the later of the latest one and the chosen
// month, the last 12 at most; none without purchases.
export function monthWindow(rows, ym) {
  if (rows.length === 0) return [];
  let lo = rows[0].ym;
  let hi = ym;
  for (const r of rows) {
    if (r.ym < lo) lo = r.ym;
    if (r.ym > hi) hi = r.ym;
  }
  const out = [];
  for (let m = hi; out.length < 12 && m >= lo; m = shiftMonth(m, -1)) out.unshift(m);
  return out;
}

// Which bars of n carry a label: all of up to 7, else every other one counting back from the last.
export function labelled(n) {
  return Array.from({ length: n }, (_, i) => n <= 7 || (n - 1 - i) % 2 === 0);
}

// Bar heights in pixels: the tallest 64, a non-zero bar at least 2, a zero bar none.
export function barHeights(values) {
  const top = Math.max(0, ...values);
  return values.map((v) => (v > 0 && top > 0 ? Math.max(2, Math.round((v / top) * 64)) : 0));
}

export function monthTitle(ym, currentYear, forms = NOMINATIVE) {
  const [y, m] = ym.split('-').map(Number);
  return forms[m - 1] + (y === currentYear ? '' : ' ' + y);
}

const daysIn = (ym) => {
  const [y, m] = ym.split('-').map(Number);
  return new Date(y, m, 0).getDate();
};

// --- state -------------------------------------------------------------------------------------------

const state = { shown: false, rows: null, failed: false, ym: '', cat: null, fetches: 0 };

const currentMonth = () => monthOf(clock.now());

// --- drawing -----------------------------------------------------------------------------------------

function note(text) {
  return node('p', 'spendNote', text);
}

function bars(values, { highlight = -1, labels = [], colour = null, cls = '' } = {}) {
  const box = node('div', 'spendBars ' + cls);
  const heights = barHeights(values);
  values.forEach((v, i) => {
    const col = node('div', 'spendCol');
    const bar = node('div', 'spendBar' + (i === highlight ? ' now' : ''));
    bar.style.height = heights[i] + 'px';
    if (colour) bar.style.background = colour;
    if (v > 0) bar.title = num(v) + ' ₽';
    col.append(bar, node('span', 'spendLabel', labels[i] ?? ''));
    box.appendChild(col);
  });
  return box;
}

function monthsChart(cat) {
  const months = monthWindow(state.rows, state.ym);
  if (months.length === 0) return [];
  const rows = cat === null ? state.rows : state.rows.filter((r) => r.cat === cat);
  const values = months.map((m) => rows.filter((r) => r.ym === m).reduce((s, r) => s + cost(r), 0));
  const marks = labelled(months.length);
  const labels = months.map((m, i) => (marks[i] ? SHORT[Number(m.slice(5)) - 1] : ''));
  return [node('div', 'spendCaption', 'По месяцам'),
    bars(values, { highlight: months.indexOf(state.ym), labels, colour: cat === null ? null : catColour(cat),
      cls: 'months' })];
}

function ring(sums, totalSum) {
  const svg = doc().createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 150 150');
  svg.setAttribute('class', 'spendRing');
  const length = 2 * Math.PI * 60;
  const whole = totalSum === 0 ? 1 : totalSum;
  let at = 0;
  const circle = (colour, dash, offset) => {
    const c = doc().createElementNS(SVG_NS, 'circle');
    for (const [k, v] of [['cx', 75], ['cy', 75], ['r', 60], ['fill', 'none'], ['stroke-width', 18]]) c.setAttribute(k, v);
    c.setAttribute('stroke', colour);
    c.setAttribute('stroke-dasharray', dash);
    c.setAttribute('stroke-dashoffset', offset);
    // From the top, clockwise.
    c.setAttribute('transform', 'rotate(-90 75 75)');
    return c;
  };
  const track = circle('var(--line)', `${length} 0`, 0);
  svg.appendChild(track);
  for (const { cat, sum } of sums) {
    const part = (sum / whole) * length;
    svg.appendChild(circle(catColour(cat), `${part} ${length - part}`, -at));
    at += part;
  }
  return svg;
}

function catLine(cat, sum, shareText, onClick) {
  const line = node(onClick ? 'button' : 'div', 'spendCat');
  if (onClick) {
    line.type = 'button';
    line.addEventListener('click', onClick);
  }
  const dot = node('span', 'spendDot');
  dot.style.background = catColour(cat);
  line.append(dot, node('span', 'spendCatName', catName(cat)), node('span', 'spendSum', num(sum) + ' ₽'));
  if (shareText !== null) line.appendChild(node('span', 'spendShare', shareText));
  return line;
}

function monthView(box, year) {
  const rows = state.rows.filter((r) => r.ym === state.ym);
  const priced = rows.filter(hasPrice);
  if (rows.length === 0) {
    box.appendChild(note('В ' + monthTitle(state.ym, year, PREPOSITIONAL) +
      ' покупок нет. Сюда попадает то, что убрано кнопкой «убрать купленное».'));
    box.append(...monthsChart(null));
    return;
  }
  const sums = categorySums(rows);
  const totalSum = sums.reduce((s, c) => s + c.sum, 0);
  const centre = node('div', 'spendCentre');
  centre.append(ring(sums, totalSum), node('div', 'spendTotal', num(totalSum) + ' ₽'),
    node('div', 'spendCount', counted(priced.length)));
  box.appendChild(centre);
  for (const { cat, sum } of sums) {
    box.appendChild(catLine(cat, sum, share(sum, totalSum), () => {
      state.cat = cat;
      draw();
    }));
  }
  const unpriced = rows.length - priced.length;
  if (unpriced > 0) box.appendChild(note('Без цены: ' + counted(unpriced) + ' — в суммы не вошли.'));
  const days = daysIn(state.ym);
  const perDay = Array(days).fill(0);
  for (const r of priced) perDay[new Date(r.at).getDate() - 1] += cost(r);
  const today = state.ym === currentMonth() ? new Date(clock.now()).getDate() - 1 : -1;
  const labels = perDay.map((_, i) => ([0, 9, 19, days - 1].includes(i) ? String(i + 1) : ''));
  box.append(node('div', 'spendCaption', 'По дням'), bars(perDay, { highlight: today, labels, cls: 'days' }));
  box.append(...monthsChart(null));
}

function catView(box, year) {
  const cat = state.cat;
  const back = button('spendBack', '', 'все категории');
  back.prepend(svgIcon(['M15 6l-6 6 6 6']));
  back.addEventListener('click', () => {
    state.cat = null;
    draw();
  });
  const rows = state.rows.filter((r) => r.ym === state.ym && r.cat === cat);
  box.append(back, catLine(cat, rows.reduce((s, r) => s + cost(r), 0), null, null));
  box.append(...monthsChart(cat));
  box.appendChild(node('div', 'spendCaption', 'Покупки в ' + monthTitle(state.ym, year, PREPOSITIONAL)));
  if (rows.length === 0) {
    box.appendChild(note('Пусто.'));
    return;
  }
  for (const r of rows) {
    const line = node('div', 'spendRow');
    const how = !hasPrice(r) ? 'без цены' : r.qty === 1 ? '' : num(r.qty) + ' × ' + num(r.price);
    line.append(node('span', 'spendName', r.name), node('span', 'spendHow', how),
      node('span', 'spendCost', hasPrice(r) ? num(cost(r)) : '—'));
    box.appendChild(line);
  }
}

function takeCard() {
  $('listTitle').textContent = 'Расходы';
  $('listTitle').hidden = false;
  $('listTotal').textContent = '';
  for (const id of ['listGroup', 'listHead', 'listRows', 'listClear', 'listAdd']) $(id).hidden = true;
  $('spendBox').hidden = false;
}

function draw() {
  if (!state.shown) return;
  takeCard();
  const box = $('spendBox');
  box.textContent = '';
  if (state.failed) {
    box.appendChild(note('История покупок не пришла: нет связи с Дрелтой. Открой расходы ещё раз.'));
    return;
  }
  if (!state.rows) {
    box.appendChild(note('Загружаю историю покупок…'));
    return;
  }
  const current = currentMonth();
  const year = Number(current.slice(0, 4));
  const nav = node('div', 'spendNav');
  const left = button('spendArrow', 'Месяц раньше');
  left.title = 'Месяц раньше';
  left.appendChild(svgIcon(['M15 6l-6 6 6 6']));
  left.disabled = state.ym <= firstMonth(state.rows, current);
  const right = button('spendArrow', 'Месяц позже');
  right.title = 'Месяц позже';
  right.appendChild(svgIcon(['M9 6l6 6-6 6']));
  right.disabled = state.ym >= current;
  const move = (by) => () => {
    state.ym = shiftMonth(state.ym, by);
    state.cat = null;
    draw();
  };
  left.addEventListener('click', move(-1));
  right.addEventListener('click', move(1));
  nav.append(left, node('span', 'spendMonth', monthTitle(state.ym, year)), right);
  box.appendChild(nav);
  if (state.cat === null) monthView(box, year);
  else catView(box, year);
}

async function fetchRows() {
  const mine = ++state.fetches;
  state.failed = false;
  state.rows = null;
  draw();
  let rows = null;
  try {
    rows = buildRows(await invoke('spend'));
  } catch {
    state.failed = true;
  }
  // A view closed meanwhile, or opened again since, leaves this answer unused.
  if (!state.shown || mine !== state.fetches) return;
  state.rows = rows;
  say('расходы: открыты, покупок в истории ' + (rows ? rows.length : 0));
  draw();
}

function cardOnScreen() {
  const card = $('listCard');
  return Boolean(card && !card.hidden && card.dataset.going !== '1');
}

function toggle() {
  if (state.shown && cardOnScreen()) {
    off();
    page.hideCard('listCard');
    return;
  }
  const el = doc().activeElement;
  if (el && el !== doc().body && $('listCard').contains(el)) el.blur();
  claim();
  state.shown = true;
  state.ym = currentMonth();
  state.cat = null;
  page.showCard('listCard');
  return fetchRows();
}

function off() {
  if (!state.shown) return;
  state.shown = false;
  const box = $('spendBox');
  box.hidden = true;
  box.textContent = '';
  $('listRows').hidden = false;
  $('listAdd').hidden = false;
}

export const Spend = { toggle, off, on: () => state.shown, state };
