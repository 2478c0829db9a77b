// The shopping and task lists of the tabs "Покупки" and "Задачи": the column shows the open list for a
// glance, the list card beside it is where all typing happens. The module keeps no list of its own: every
// change goes to the core (`list_act`), and its answer or a "lists" event replaces the whole copy.
import { invoke, listen, say } from '../common/journal.js';
import { button, entry, node, svgIcon } from '../common/dom.js';
import { Spend } from './spend.js';
import { onSignedOut } from '../common/session.js';
import { page, state, claim, num } from './card.js';

export { page, num } from './card.js';

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

const KINDS = new Set(['shop', 'tasks']);

// --- numbers -----------------------------------------------------------------------------------------

// A number the user typed: blanks of every kind go, the first "," is the decimal sign; -1 when unreadable.
export function readNumber(text) {
  const t = String(text ?? '').replace(/\s/g, '').replace(',', '.');
  if (t === '') return -1;
  const v = Number(t);
  return Number.isFinite(v) ? v : -1;
}

// --- typed lines -------------------------------------------------------------------------------------

const NUM = String.raw`\d{1,6}(?:[.,]\d{1,3})?`;
const CURRENCY = String.raw`(?:₽|р\.?|руб\.?|рублей|рубля|рубль)`;
const PIECE = String.raw`(?:шт\.?|штук[аи]?)`;
const TIMES = '[xх×*]';
const BOTH = new RegExp(String.raw`^(.+?)\s(${NUM})(?:\s|\s?(?:${PIECE}|${TIMES})\s?)(${NUM})\s?${CURRENCY}?$`, 'iu');
const ONE = new RegExp(String.raw`^(.+?)\s(${NUM})\s?(${CURRENCY}|${PIECE})?$`, 'iu');
const PIECE_WORD = new RegExp(`^${PIECE}$`, 'iu');
const MARKER = /^\s*(?:[-*•–—]\s*|\d+[.)]\s+|\[[ xXхХ]?\]\s*)/;

const typedNumber = (t) => Number(t.replace(',', '.'));

export function collapse(text) {
  return String(text ?? '').trim().replace(/\s+/g, ' ');
}

// One typed line as the op that adds it: a task under the heading, or a purchase with the quantity and
// price read off its end; nothing for an empty line.
export function parseLine(kind, raw, heading = '') {
  const line = collapse(raw);
  if (!line) return null;
  if (kind === 'tasks') return { op: 'add_task', text: line, g: heading };
  let m = BOTH.exec(line);
  if (m) return { op: 'add_shop', name: m[1], qty: typedNumber(m[2]), price: typedNumber(m[3]) };
  m = ONE.exec(line);
  if (m) {
    const v = typedNumber(m[2]);
    const word = m[3];
    const qty = word ? PIECE_WORD.test(word) : Number.isInteger(v) && v <= 20;
    return qty ? { op: 'add_shop', name: m[1], qty: v, price: -1 } : { op: 'add_shop', name: m[1], qty: 1, price: v };
  }
  return { op: 'add_shop', name: line, qty: 1, price: -1 };
}

// The input's lines, each without its list marker, empty ones dropped.
export function inputLines(text) {
  return String(text ?? '').split(/\r?\n/).map((l) => l.replace(MARKER, '').trim()).filter(Boolean);
}

// --- what the lists show -----------------------------------------------------------------------------

const qtyOf = (item) => (typeof item.qty === 'number' ? item.qty : 1);
const priceOf = (item) => (typeof item.price === 'number' ? item.price : -1);
// Trimmed only, as the core reads it for clearing and renaming: blanks inside stay, so the heading the
// buttons send is the one the core finds.
export const headingOf = (item) => (typeof item.g === 'string' ? item.g : '').trim();

export function itemSum(item) {
  const price = priceOf(item);
  return price >= 0 ? price * qtyOf(item) : 0;
}

export function total(kind, items) {
  if (kind === 'shop') {
    const sum = items.reduce((s, i) => s + itemSum(i), 0);
    return sum > 0 ? 'итого ' + num(sum) + ' ₽' : '';
  }
  if (items.length === 0) return '';
  const open = items.filter((i) => !i.done).length;
  return open === 0 ? 'всё сделано' : 'осталось ' + open;
}

// Tasks by heading: those without one first, then each heading in the order of its first task.
export function taskGroups(items) {
  const groups = new Map([['', []]]);
  for (const item of items) {
    const g = headingOf(item);
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(item);
  }
  return [...groups].filter(([, list]) => list.length > 0).map(([heading, list]) => ({ heading, items: list }));
}

// A committed shop row: each field counts as changed only against the value it was drawn with, so a field
// that was merely focused while the phone changed the item never sends the old value back.
export function shopChanges(drawn, typed) {
  const out = {};
  const name = collapse(typed.name);
  if (typed.name !== drawn.nameText && name && name !== drawn.name) out.name = name;
  if (typed.qty !== drawn.qtyText) {
    const q = readNumber(typed.qty);
    const qty = q > 0 ? q : 1;
    if (qty !== drawn.qty) out.qty = qty;
  }
  if (typed.price !== drawn.priceText) {
    const price = typed.price.trim() === '' ? -1 : readNumber(typed.price);
    if (price !== drawn.price) out.price = price;
  }
  return out;
}

const ICON = {
  chart: ['M4 20h16', 'M7 16v-5', 'M12 16V6', 'M17 16v-8'],
  plus: ['M12 5v14', 'M5 12h14'],
  cross: ['M7 7l10 10', 'M17 7L7 17'],
};

const itemsOf = (kind) => (kind && Array.isArray(state.data[kind]) ? state.data[kind] : []);
const itemById = (kind, id) => itemsOf(kind).find((i) => i.id === id) || null;
const clearWords = (kind) => (kind === 'shop' ? 'убрать купленное' : 'убрать сделанное');

function cardOnScreen() {
  const card = $('listCard');
  return Boolean(card && !card.hidden && card.dataset.going !== '1');
}

// Taking the focus out of the card commits the field being edited to its own list first.
function blurCard() {
  const el = doc().activeElement;
  if (el && el !== doc().body && $('listCard').contains(el)) el.blur();
}

function rowFieldFocused() {
  const el = doc().activeElement;
  return Boolean(el && el.classList && el.classList.contains('cf') && $('listRows').contains(el));
}

// --- sending -----------------------------------------------------------------------------------------

async function send(kind, op) {
  try {
    const view = await invoke('list_act', { kind, op });
    setData(view);
  } catch {
    say('списки: правка не прошла');
  }
}

function setData(view) {
  if (!view || typeof view !== 'object') return;
  state.data = view;
  redraw();
}

function redraw() {
  if (!state.kind) return;
  drawColumn();
  drawCard();
}

// --- the column --------------------------------------------------------------------------------------

function checkBox(kind, item) {
  const box = node('input', 'lbox');
  box.type = 'checkbox';
  box.checked = Boolean(item.done);
  box.addEventListener('click', (e) => e.stopPropagation());
  box.addEventListener('change', () => send(kind, { op: 'toggle', id: item.id }));
  return box;
}

// One line of a list, in its own guard: a line that cannot be drawn shows its name, and the rest draws.
function drawLine(box, draw, item) {
  const el = entry('списки', item && item.id, draw, () => String((item && (item.name ?? item.text)) ?? ''));
  if (el) box.appendChild(el);
}

function columnLine(kind, item) {
  const line = node('div', 'lrow' + (item.done ? ' done' : ''));
  line.title = 'Править';
  line.dataset.id = item.id;
  line.appendChild(checkBox(kind, item));
  if (kind === 'shop') {
    const price = priceOf(item);
    line.append(node('span', 'lname', item.name ?? ''), node('span', 'lqty', num(qtyOf(item))),
      node('span', 'lprice', price >= 0 ? num(price) : '—'), node('span', 'lsum', price >= 0 ? num(itemSum(item)) : ''));
  } else {
    line.appendChild(node('span', 'lname', item.text ?? ''));
  }
  line.addEventListener('click', () => openCard(item.id, kind === 'tasks' ? headingOf(item) : null));
  return line;
}

function drawColumn() {
  const kind = state.kind;
  const box = $('lcol');
  const items = itemsOf(kind);
  box.textContent = '';
  const head = node('div', 'lhead');
  head.appendChild(node('span', 'ltotal', total(kind, items)));
  box.appendChild(head);
  if (kind === 'shop') {
    for (const item of items) drawLine(box, () => columnLine(kind, item), item);
  } else {
    for (const group of taskGroups(items)) {
      if (group.heading) {
        const line = node('div', 'lgroup');
        line.title = 'Открыть список';
        line.appendChild(node('span', 'lgname', group.heading));
        const open = group.items.filter((i) => !i.done).length;
        if (open > 0) line.appendChild(node('span', 'lgcount', String(open)));
        line.addEventListener('click', () => openCard('g:' + group.heading, group.heading));
        box.appendChild(line);
      }
      for (const item of group.items) drawLine(box, () => columnLine(kind, item), item);
    }
  }
  if (items.some((i) => i.done)) {
    const clear = button('lclear', '', clearWords(kind));
    clear.addEventListener('click', () => send(kind, { op: 'clear' }));
    box.appendChild(clear);
  }
}

function headerButtons() {
  const box = $('listActions');
  box.textContent = '';
  if (state.kind === 'shop') {
    const chart = button('capBtn listAct', 'Расходы');
    chart.title = 'Расходы';
    chart.appendChild(svgIcon(ICON.chart));
    chart.addEventListener('click', () => Spend.toggle());
    box.appendChild(chart);
  }
  if (state.kind) {
    const title = state.kind === 'shop' ? 'Добавить покупки' : 'Новый список задач';
    const plus = button('capBtn listAct', title);
    plus.title = title;
    plus.appendChild(svgIcon(ICON.plus));
    const kind = state.kind;
    plus.addEventListener('click', () => {
      say('списки: «+», ' + kind);
      openCard('+', null);
    });
    box.appendChild(plus);
  }
  box.hidden = !state.kind;
}

// --- the card ----------------------------------------------------------------------------------------

function cardItems() {
  const items = itemsOf(state.cardKind);
  if (state.cardKind === 'shop') return items;
  if (state.cardGroup === null) return [];
  return items.filter((i) => headingOf(i) === state.cardGroup);
}

function field(cls, value, title) {
  const f = node('input', 'cf ' + cls);
  f.type = 'text';
  f.value = value;
  f.spellcheck = false;
  if (title) f.title = title;
  return f;
}

function cardRow(kind, item) {
  const row = node('div', 'crow' + (item.done ? ' done' : ''));
  row.dataset.id = item.id;
  row.appendChild(checkBox(kind, item));
  const nameText = kind === 'shop' ? item.name ?? '' : item.text ?? '';
  const name = field('cname', nameText);
  row.appendChild(name);
  let drawn = { nameText, name: nameText };
  let qty = null;
  let price = null;
  let sum = null;
  if (kind === 'shop') {
    const p = priceOf(item);
    drawn = { ...drawn, qty: qtyOf(item), qtyText: num(qtyOf(item)), price: p, priceText: p >= 0 ? num(p) : '' };
    qty = field('cqty', drawn.qtyText, 'Количество');
    price = field('cprice', drawn.priceText, 'Цена');
    sum = node('span', 'csum', p >= 0 ? num(itemSum(item)) : '');
    row.append(qty, price, sum);
  }
  const cross = button('cx', 'Убрать');
  cross.title = 'Убрать';
  cross.appendChild(svgIcon(ICON.cross));
  cross.addEventListener('click', () => send(kind, { op: 'remove', id: item.id }));
  row.appendChild(cross);

  const commit = (e) => {
    const current = itemById(kind, item.id);
    if (!name.value.trim()) {
      // An emptied name is not a change: the field gets its old text back and nothing goes out.
      name.value = drawn.nameText;
    } else if (kind === 'tasks') {
      const text = collapse(name.value);
      if (name.value !== drawn.nameText && text !== drawn.name && current) {
        drawn = { nameText: name.value, name: text };
        send(kind, { op: 'update', id: item.id, text });
      }
    } else {
      const changes = shopChanges(drawn, { name: name.value, qty: qty.value, price: price.value });
      // The row now stands for what it shows, so a later commit does not send the same change again.
      drawn = { ...drawn, nameText: name.value, qtyText: qty.value, priceText: price.value, ...changes };
      sum.textContent = drawn.price >= 0 ? num(drawn.price * drawn.qty) : '';
      if (Object.keys(changes).length > 0 && current) send(kind, { op: 'update', id: item.id, ...changes });
    }
    const next = e && e.relatedTarget;
    if (state.pending && !(next && $('listRows').contains(next) && next.classList.contains('cf'))) drawCard();
  };
  for (const f of [name, qty, price]) {
    if (!f) continue;
    f.addEventListener('blur', commit);
    f.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        f.blur();
      }
    });
  }
  return row;
}

function drawCard() {
  const kind = state.cardKind;
  if (!kind || kind !== state.kind || Spend.on()) return;
  if (rowFieldFocused()) {
    state.pending = true;
    return;
  }
  state.pending = false;
  $('listCard').classList.toggle('tasks', kind === 'tasks');
  const items = cardItems();
  const title = $('listTitle');
  const group = $('listGroup');
  title.hidden = kind !== 'shop';
  title.textContent = kind === 'shop' ? 'Покупки' : '';
  group.hidden = kind !== 'tasks';
  if (kind === 'tasks' && doc().activeElement !== group) group.value = state.cardGroup ?? '';
  $('listTotal').textContent = total(kind, items);
  $('listHead').hidden = !(kind === 'shop' && items.length > 0);
  const rows = $('listRows');
  rows.hidden = false;
  rows.textContent = '';
  for (const item of items) drawLine(rows, () => cardRow(kind, item), item);
  const clear = $('listClear');
  clear.textContent = clearWords(kind);
  clear.hidden = !items.some((i) => i.done);
  $('listAdd').hidden = false;
}

function openCard(key, heading) {
  const kind = state.kind;
  if (!kind) return;
  if (cardOnScreen() && !Spend.on() && state.cardFor === key && state.cardKind === kind) {
    state.cardFor = null;
    page.hideCard('listCard');
    return;
  }
  blurCard();
  Spend.off();
  state.cardFor = key;
  state.cardKind = kind;
  state.cardGroup = kind === 'tasks' ? heading : null;
  drawCard();
  page.showCard('listCard');
  const row = key !== '+' && !key.startsWith('g:') ? $('listRows').querySelector(`.crow[data-id="${CSS.escape(key)}"]`) : null;
  if (row) row.querySelector('.cname').focus();
  else if (kind === 'tasks' && state.cardGroup === null) $('listGroup').focus();
  else $('listInput').focus();
}

function closeCard() {
  blurCard();
  Spend.off();
  page.hideCard('listCard');
}

function commitHeading() {
  if (state.cardKind !== 'tasks') return;
  const group = $('listGroup');
  const text = collapse(group.value);
  const old = state.cardGroup;
  if (old === null) {
    if (!text) return;
    state.cardGroup = text;
    drawCard();
    return;
  }
  if (!text) {
    group.value = old;
    return;
  }
  if (text === old) return;
  state.cardGroup = text;
  drawCard();
  send('tasks', { op: 'regroup', from: old, to: text });
}

async function sendInput() {
  const kind = state.cardKind;
  if (!kind || kind !== state.kind) return;
  const heading = kind === 'tasks' ? state.cardGroup ?? collapse($('listGroup').value) : '';
  const lines = inputLines($('listInput').value);
  if (lines.length === 0) return;
  $('listInput').value = '';
  if (kind === 'tasks' && state.cardGroup === null) {
    state.cardGroup = heading;
    drawCard();
  }
  for (const line of lines) {
    const op = parseLine(kind, line, heading);
    if (op) await send(kind, op);
  }
}

function clearCard() {
  const kind = state.cardKind;
  if (!kind) return;
  send(kind, kind === 'tasks' ? { op: 'clear', g: state.cardGroup ?? '' } : { op: 'clear' });
}

// --- the module --------------------------------------------------------------------------------------

async function tab(id) {
  const kind = KINDS.has(id) ? id : null;
  if (kind === state.kind) return;
  blurCard();
  const before = state.cardKind;
  state.kind = kind;
  headerButtons();
  $('lcol').hidden = !kind;
  if (!kind || (before && before !== kind)) {
    Spend.off();
    page.hideCard('listCard');
  }
  if (!kind) return;
  $('lcol').textContent = '';
  try {
    state.data = await invoke('lists');
  } catch {
    say('списки: не прочитались');
  }
  if (state.kind !== kind) return;
  redraw();
  say('списки: открыты, ' + kind + ', пунктов ' + itemsOf(kind).length);
}

function escape() {
  if (!state.kind || !cardOnScreen()) return false;
  closeCard();
  return true;
}

let wired = false;

// Wires the card's own controls and the "lists" event once; the page shell calls it at start.
function start() {
  if (wired) return;
  wired = true;
  listen('lists', (e) => setData(e.payload));
  $('listBack').addEventListener('click', closeCard);
  $('listClear').addEventListener('click', clearCard);
  $('listGo').addEventListener('click', sendInput);
  $('listInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      sendInput();
    }
  });
  const group = $('listGroup');
  group.addEventListener('blur', commitHeading);
  group.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      $('listInput').focus();
    }
  });
}

// Signed out: the lists of the account that left leave the screen; the next one's are asked for when shown.
onSignedOut(() => {
  Spend.off();
  if (cardOnScreen()) page.hideCard('listCard');
  Object.assign(state, { data: { shop: [], tasks: [], live: false }, cardFor: null, cardKind: null, cardGroup: null,
    pending: false });
  if (state.kind) redraw();
});

export const Lists = { tab, escape, claim, num, start, state };
