// The circle tab: its column under the clock, the "Круг дня" card with the wheel, the day's reading and the
// interpretation texts, the small window, saving the wheel as a picture, and the news face of the card.
// What the service did not send is not shown; every text it sent is shown as text.
import { invoke, say } from '../common/journal.js';
import { onSignedOut, sessionEpoch } from '../common/session.js';
import * as W from './wheel.js';
import * as N from './krug-news.js';
import { Menu } from '../common/menu.js';

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

export const RETRY_READING_MS = 20_000;
export const TICK_MS = 60_000;

export const EL_NAME = ['Огонь', 'Земля', 'Воздух', 'Вода'];
export const EL_COLOR = ['#D9694A', '#9BB07A', '#8ED3DE', '#7C97E4'];
export const MOD_NAME = ['Кардинальный', 'Фиксированный', 'Подвижный'];
export const DIG_KEY = ['domicile', 'exalt', 'exile', 'fall'];
export const DIG_LABEL = ['Обитель', 'Экзальтация', 'Изгнание', 'Падение'];
export const DOMICILE = { sun: [4], moon: [3], mercury: [2, 5], venus: [1, 6], mars: [0, 7], jupiter: [8, 11],
  saturn: [9, 10], uranus: [10], neptune: [11], pluto: [7] };
export const EXALT = { sun: 0, moon: 1, mercury: 5, venus: 11, mars: 9, jupiter: 3, saturn: 6 };
const EXPLAIN = {
  Огонь: 'Овен, Лев, Стрелец. Стихия порыва и действия: желание, воля, движение вперёд. Много огня — тянет начинать и делать, трудно ждать. Мало — не хватает запала, решение откладывается.',
  Земля: 'Телец, Дева, Козерог. Стихия вещества: тело, дело, деньги, порядок, осязаемый результат. Много земли — устойчивость и терпение. Мало — тяжело доводить задуманное до вещи, которую можно потрогать.',
  Воздух: 'Близнецы, Весы, Водолей. Стихия связи: мысль, слово, общение, обмен. Много воздуха — легко думается и говорится. Мало — трудно выразить то, что внутри, и договориться.',
  Вода: 'Рак, Скорпион, Рыбы. Стихия чувства и памяти: переживание, привязанность, глубина. Много воды — всё проходит через чувство. Мало — чувства прикрыты, до них приходится добираться.',
  Кардинальный: 'Овен, Рак, Весы, Козерог — знаки, с которых начинается время года. Качество старта: начать, задать направление, сдвинуть с места. Перевес — много начатого и мало продолженного.',
  Фиксированный: 'Телец, Лев, Скорпион, Водолей — середина времени года. Качество удержания: держать, углублять, доводить до конца. Перевес — устойчивость, которая легко переходит в упрямство.',
  Подвижный: 'Близнецы, Дева, Стрелец, Рыбы — конец времени года, переход. Качество гибкости: приспособиться, перестроиться, отпустить. Перевес — легко меняется, трудно закрепляется.',
  Обитель: 'Тело стоит в своём знаке — «у себя дома». Действует свободно и узнаваемо, без внутреннего сопротивления: то, за что оно отвечает, даётся само собой.',
  Экзальтация: 'Знак, где тело — почётный гость. Проявляется ярче обычного и заметнее для других, хотя хозяином положения не становится.',
  Изгнание: 'Знак напротив обители: тело работает в чужих для себя условиях. То же самое даётся усилием и обходным путём. Это описание условий, а не приговор — обычно именно тут человек и учится.',
  Падение: 'Знак напротив экзальтации: тело звучит тихо, его легко не заметить ни в себе, ни со стороны. Не «плохо» — просто громкости нет, и её приходится добирать самому.',
};

export const state = {
  shown: false,
  news: false,
  k: null,
  loading: false,
  reading: null,
  readingT: 0,
  timer: 0,
  slots: new Map(),
  asking: new Set(),
  open: new Set(),
  busy: new Set(),
  hitTest: null,
  checked: false,
  checkT: 0,
};

let deps = { showCard: () => {}, hideCard: () => {}, showTab: () => {}, cardShown: () => false };

// Tests shorten the pause before a failed presence check is asked again.
export const timings = { checkRetryMs: 60_000 };

// The panel's helpers: card slide-in and -out, the tab registry, whether a card is on screen.
export function init(panel) {
  deps = { ...deps, ...panel };
}

function el(tag, cls, text) {
  const e = doc().createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function stored(key, def, allowed) {
  try {
    const v = globalThis.localStorage.getItem(key);
    return allowed.includes(v) ? v : def;
  } catch {
    return def;
  }
}
function store(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // the choice lasts until restart
  }
  memory[key] = value;
}
const memory = {};
const layer = () => memory.krugLayer ?? stored('krugLayer', 'signs', ['signs', 'chertogi']);
const natalOn = () => (memory.krugNatal ?? stored('krugNatal', '1', ['1', '0'])) === '1';

const chart = () => (state.k && state.k.chart && typeof state.k.chart === 'object' ? state.k.chart : null);
const cardOnScreen = () => deps.cardShown('krugCard');

// --- the run ------------------------------------------------------------------------------------------

// The run state went back to "login": this account's circle leaves the screen, and the next "ready" checks again.
export function signedOut() {
  clearTimeout(state.checkT);
  clearTimeout(state.readingT);
  state.checked = false;
  state.k = null;
  state.reading = null;
  state.slots.clear();
  state.asking.clear();
  state.open.clear();
  state.busy.clear();
  deps.showTab('krug', false);
  if (state.shown) draw();
}
onSignedOut(signedOut);

export async function check() {
  if (state.checked) return;
  state.checked = true;
  const asked = sessionEpoch();
  try {
    const k = await invoke('krug', { force: false, peek: true });
    if (asked !== sessionEpoch()) return;
    if (!state.k) state.k = k;
    deps.showTab('krug', Boolean(k && k.on));
  } catch {
    // Asked again only after the pause: the snapshots that come meanwhile find the check still taken.
    clearTimeout(state.checkT);
    state.checkT = setTimeout(() => {
      state.checked = false;
      check();
    }, timings.checkRetryMs);
  }
}

export function tab(selected) {
  if (state.shown === selected) return;
  state.shown = selected;
  clearInterval(state.timer);
  clearTimeout(state.readingT);
  state.timer = 0;
  const col = $('kcol');
  if (!selected) {
    if (col) col.hidden = true;
    closeTip();
    deps.hideCard('krugCard');
    return;
  }
  if (col) col.hidden = false;
  state.news = false;
  N.news.article = null;
  draw();
  load(false);
  state.timer = setInterval(() => {
    if (!state.news) load(false);
    else if (!N.news.article) N.loadFeed(false, draw);
  }, TICK_MS);
}

export function note() {
  return state.loading || N.news.loading ? 'обновляю…' : '';
}

export function escape() {
  const veil = $('kveil');
  if (veil && !veil.hidden) {
    closeTip();
    return true;
  }
  if (!state.shown) return false;
  if (state.news && N.news.article) {
    N.closeArticle($('kbody'), draw);
    return true;
  }
  if (cardOnScreen()) {
    deps.hideCard('krugCard');
    return true;
  }
  return false;
}

export async function load(force) {
  if (state.loading) return;
  state.loading = true;
  try {
    if (!state.k) {
      try {
        state.k = await invoke('krug', { force: false, peek: true });
        draw();
      } catch {
        // the fetch below says what went wrong
      }
    }
    if (!state.k || state.k.on) {
      try {
        state.k = await invoke('krug', { force: Boolean(force), peek: false });
      } catch (e) {
        state.k = { on: true, chart: chart(), error: String(e) };
      }
    }
  } finally {
    state.loading = false;
  }
  draw();
  if (W.natalOf(chart())) askReading();
}

export async function askReading() {
  clearTimeout(state.readingT);
  try {
    state.reading = await invoke('krug_reading');
  } catch {
    // the circle shows without the day's reading
  }
  draw();
  if (state.shown && state.reading && state.reading.pending)
    state.readingT = setTimeout(askReading, RETRY_READING_MS);
}

const slotKey = (kind, k1, k2) => kind + '|' + k1 + '|' + (k2 ?? '');

// A slot from memory, or asked once; the answer lasts for the run.
export async function text(kind, k1, k2) {
  const key = slotKey(kind, k1, k2);
  if (state.slots.has(key)) return state.slots.get(key);
  if (state.asking.has(key)) return undefined;
  state.asking.add(key);
  try {
    const slot = await invoke('krug_text', { kind: String(kind), k1: String(k1), k2: String(k2 ?? '') });
    const value = slot && typeof slot === 'object' ? slot : {};
    state.slots.set(key, value);
    return value;
  } catch {
    return undefined;
  } finally {
    state.asking.delete(key);
  }
}

// --- drawing ------------------------------------------------------------------------------------------

export function draw() {
  drawColumn();
  if (state.news) drawNews();
  else drawKrug();
}

function fitLine(line) {
  // One line; too wide a line gets a smaller font.
  requestAnimationFrame(() => {
    if (!line.isConnected || line.scrollWidth <= line.clientWidth || !line.clientWidth) return;
    const size = parseFloat(getComputedStyle(line).fontSize) || 13;
    line.style.fontSize = (size * line.clientWidth / line.scrollWidth) * 0.97 + 'px';
  });
}

function drawColumn() {
  const col = $('kcol');
  if (!col) return;
  col.textContent = '';
  const c = chart();
  if (c) {
    for (const corner of W.corners(c.sky)) {
      if (!corner) continue;
      const v = el('div', 'kVal', corner.value);
      const cap = el('div', 'kCapLine', corner.caption);
      col.append(v, cap);
      fitLine(v);
      fitLine(cap);
    }
    if (c.sky && c.sky.sun) {
      const hall = W.chertogOf(W.num(c.sky.sun.lon));
      const h = el('button', 'kHall', 'Чертог ' + W.CHERTOG_GEN[hall]);
      h.type = 'button';
      h.title = 'Что это за чертог';
      h.addEventListener('click', (e) => {
        Menu.show(e, [el('div', 'menuTitle', 'Чертог ' + W.CHERTOG_GEN[hall]), el('div', 'menuLine', W.chertogSpan(hall)),
          el('div', 'menuText', W.deck(c, 'chertog', hall, '') ?? 'Трактовка этого чертога ещё не опубликована.')]);
      });
      col.appendChild(h);
    }
    col.appendChild(el('hr', 'kSep'));
  }
  for (const [label, news] of [['Круг дня', false], ['Астроновости', true]]) {
    const b = el('button', 'row kEntry', label);
    b.type = 'button';
    b.classList.toggle('current', state.news === news);
    b.addEventListener('click', () => pick(news));
    col.appendChild(b);
  }
}

function pick(news) {
  if (state.news === news && cardOnScreen()) {
    deps.hideCard('krugCard');
    return;
  }
  state.news = news;
  N.news.article = null;
  draw();
  deps.showCard('krugCard');
  if (news) N.loadFeed(false, draw);
  else load(false);
}

function frame() {
  const card = $('krugCard');
  if (!card) return null;
  if (!$('kbody')) {
    card.textContent = '';
    const head = el('header', 'cardHead');
    const back = el('button', 'kBtn', '');
    back.id = 'krugBack';
    back.type = 'button';
    back.title = 'Закрыть';
    back.appendChild(icon(['M15 6l-6 6 6 6']));
    const titles = el('div', 'kTitles');
    const title = el('span', 'kCardTitle', 'Круг дня');
    title.id = 'krugTitle';
    const sub = el('span', 'kCardSub', '');
    sub.id = 'krugSub';
    titles.append(title, sub);
    const mk = (id, tip, paths) => {
      const b = el('button', 'kBtn');
      b.id = id;
      b.type = 'button';
      b.title = tip;
      b.appendChild(icon(paths));
      return b;
    };
    const save = mk('krugSave', 'Сохранить картинку круга', ['M12 4v11M7 10l5 5 5-5M5 20h14']);
    const lay = mk('krugLayer', 'Знаки или чертоги', ['M12 3a9 9 0 100 18 9 9 0 000-18zM12 3v18M3 12h18']);
    const nat = mk('krugNatal', '', []);
    head.append(back, titles, save, lay, nat);
    const body = el('div', 'kBody');
    body.id = 'kbody';
    const veil = el('div', 'kVeil');
    veil.id = 'kveil';
    veil.hidden = true;
    veil.appendChild(el('div', 'kTip'));
    veil.addEventListener('click', (e) => { if (e.target === veil) closeTip(); });
    card.append(head, body, veil);
    back.addEventListener('click', () => {
      if (state.news && N.news.article) N.closeArticle($('kbody'), draw);
      else deps.hideCard('krugCard');
    });
    save.addEventListener('click', () => savePicture());
    lay.addEventListener('click', () => { store('krugLayer', layer() === 'signs' ? 'chertogi' : 'signs'); draw(); });
    nat.addEventListener('click', () => { store('krugNatal', natalOn() ? '0' : '1'); draw(); });
  }
  return $('kbody');
}

const SVG_NS = 'http://www.w3.org/2000/svg';
function icon(paths) {
  const s = doc().createElementNS(SVG_NS, 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('class', 'ic');
  for (const d of paths) {
    const p = doc().createElementNS(SVG_NS, 'path');
    p.setAttribute('d', d);
    s.appendChild(p);
  }
  return s;
}

// The wheel's markup holds only numbers and the fixed tables, so it is parsed as markup.
function wheelSvg(w) {
  const s = doc().createElementNS(SVG_NS, 'svg');
  s.setAttribute('viewBox', '0 0 320 320');
  s.setAttribute('class', 'kWheel');
  s.innerHTML = w.body;
  return s;
}

function keepScroll(body, fill) {
  const top = body.scrollTop;
  body.textContent = '';
  fill();
  body.scrollTop = top;
}

function heading(text) {
  return el('h3', 'kH', text);
}

function more(key, slotOf, fullOf) {
  const slot = state.slots.get(key);
  if (state.open.has(key) && slot && fullOf(slot)) {
    const box = el('div', 'kMore');
    box.appendChild(el('div', 'kFull', fullOf(slot)));
    const fold = el('button', 'kLink', 'Свернуть');
    fold.type = 'button';
    fold.addEventListener('click', () => { state.open.delete(key); draw(); });
    box.appendChild(fold);
    return box;
  }
  if (slot && !fullOf(slot)) return null;
  const link = el('button', 'kLink', state.busy.has(key) ? 'Открываю…' : 'Разобрать подробнее');
  link.type = 'button';
  link.addEventListener('click', async () => {
    state.open.add(key);
    if (state.slots.has(key)) return draw();
    state.busy.add(key);
    draw();
    await slotOf();
    state.busy.delete(key);
    draw();
  });
  return link;
}

const full = (slot) => (W.nonEmpty(slot.full) ? slot.full : null);

function bodyIcon(id, color) {
  const s = doc().createElementNS(SVG_NS, 'svg');
  s.setAttribute('viewBox', '0 0 20 20');
  s.setAttribute('class', 'kSym');
  if (id === 'sun') {
    s.innerHTML = `<circle cx="10" cy="10" r="8" fill="none" stroke="${color}" stroke-width="1.6"/>` +
      `<circle cx="10" cy="10" r="2.1" fill="${color}"/>`;
  } else {
    const g = globalThis.AstroGlyphs || {};
    if (Object.prototype.hasOwnProperty.call(g, id)) {
      const p = doc().createElementNS(SVG_NS, 'path');
      p.setAttribute('d', g[id]);
      p.setAttribute('fill', color);
      p.setAttribute('transform', 'scale(0.02)');
      s.appendChild(p);
    }
  }
  return s;
}

function dignity(id, sign) {
  const dom = DOMICILE[id] || [];
  if (dom.includes(sign)) return 'domicile';
  if (dom.some((s) => (s + 6) % 12 === sign)) return 'exile';
  if (EXALT[id] === sign) return 'exalt';
  if (EXALT[id] !== undefined && (EXALT[id] + 6) % 12 === sign) return 'fall';
  return null;
}

export function summaryCounts(bodies) {
  const el4 = [0, 0, 0, 0];
  const mod3 = [0, 0, 0];
  const dig = { domicile: [], exalt: [], exile: [], fall: [] };
  for (const b of bodies) {
    const s = W.signIn(b);
    el4[s % 4] += 1;
    mod3[s % 3] += 1;
    const d = dignity(String(b.id), s);
    if (d) dig[d].push(W.name(b.id));
  }
  return { el4, mod3, dig };
}

function summary(captionText, bodies) {
  const box = el('div', 'kSummary');
  box.appendChild(el('div', 'kSumCap', captionText));
  const { el4, mod3, dig } = summaryCounts(bodies);
  const total = bodies.length;
  const chips = el('div', 'kChips');
  EL_NAME.forEach((n, i) => {
    const chip = el('button', 'kChip');
    chip.type = 'button';
    const dot = el('span', 'kDot');
    dot.style.background = EL_COLOR[i];
    const count = el('span', 'kCount', String(el4[i]));
    count.style.color = EL_COLOR[i];
    chip.append(dot, n + ' ', count);
    chip.addEventListener('click', () => tip(n + ' — ' + el4[i] + ' из ' + total, null, EXPLAIN[n]));
    chips.appendChild(chip);
  });
  MOD_NAME.forEach((n, i) => {
    const chip = el('button', 'kChip');
    chip.type = 'button';
    chip.append(el('span', 'kDim', n + ' '), String(mod3[i]));
    chip.addEventListener('click', () => tip(n + ' — ' + mod3[i] + ' из ' + total, null, EXPLAIN[n]));
    chips.appendChild(chip);
  });
  box.appendChild(chips);
  DIG_KEY.forEach((key, i) => {
    if (!dig[key].length) return;
    const line = el('button', 'kDig', DIG_LABEL[i] + ': ' + dig[key].join(', '));
    line.type = 'button';
    line.addEventListener('click', () => tip(DIG_LABEL[i], null, EXPLAIN[DIG_LABEL[i]]));
    box.appendChild(line);
  });
  return box;
}

function drawKrug() {
  const body = frame();
  if (!body) return;
  const c = chart();
  const natal = W.natalOf(c);
  const halls = layer() === 'chertogi';
  const ring = natalOn();
  $('krugTitle').textContent = 'Круг дня';
  const sky = c && c.sky ? c.sky : {};
  $('krugSub').textContent = c ? W.when(sky.at) + ' · ' + (sky.sun && W.num(sky.sun.altitude) > 0
    ? 'Солнце над горизонтом' : 'Солнце под горизонтом') : '';
  $('krugBack').title = 'Закрыть';
  $('krugSave').hidden = !c;
  $('krugLayer').hidden = !c;
  const nat = $('krugNatal');
  nat.hidden = !natal;
  nat.title = ring ? 'Спрятать свою карту' : 'Показать свою карту';
  nat.textContent = '';
  nat.appendChild(icon(ring ? ['M3 3l18 18', 'M10.6 6.1A9.8 9.8 0 0122 12a17 17 0 01-3 3.6M6.6 6.6A17 17 0 002 12s3.6 6 10 6a9.6 9.6 0 004-.9']
    : ['M2 12s3.6-6 10-6 10 6 10 6-3.6 6-10 6S2 12 2 12z', 'M12 9a3 3 0 100 6 3 3 0 000-6z']));
  state.hitTest = null;
  keepScroll(body, () => {
    if (state.k && state.k.on === false) {
      body.appendChild(el('div', 'kMsg', 'Астрологический слой для этого аккаунта не включён.'));
      return;
    }
    if (!c) {
      const failed = state.k && state.k.error;
      const msg = el('div', 'kMsg', failed ? 'Круг не загрузился: ' + state.k.error + '\n\nНажми, чтобы попробовать снова.'
        : 'Загружаю круг…');
      if (failed) msg.addEventListener('click', () => { state.k.error = null; load(true); });
      body.appendChild(msg);
      return;
    }
    const w = W.wheel(c, ring, halls);
    state.hitTest = w.hit;
    const dial = el('div', 'kDial');
    const svg = wheelSvg(w);
    svg.addEventListener('click', (e) => {
      const box = svg.getBoundingClientRect();
      if (!box.width || !state.hitTest) return;
      const hint = state.hitTest(((e.clientX - box.left) * 320) / box.width, ((e.clientY - box.top) * 320) / box.height);
      if (hint) tip(hint.title, hint.lines.join('\n'), hint.meaning);
    });
    dial.appendChild(svg);
    W.corners(sky).forEach((corner, i) => {
      if (!corner) return;
      const box = el('div', 'kCorner k' + ['tl', 'tr', 'bl', 'br'][i]);
      box.append(el('div', 'kVal', corner.value), el('div', 'kCapLine', corner.caption));
      dial.appendChild(box);
    });
    body.appendChild(dial);
    body.appendChild(el('div', 'kFade'));
    const sunHall = sky.sun ? W.chertogOf(W.num(sky.sun.lon)) : null;
    if (sunHall !== null) {
      body.appendChild(el('div', 'kHallLine', 'Чертог ' + W.CHERTOG_GEN[sunHall]));
      const t = W.deck(c, 'chertog', sunHall, '');
      if (t) body.appendChild(el('div', 'kText', t));
    }
    const skyBodies = W.transitBodies(sky).map((b) => b.rec && { ...b.rec, id: b.id }).filter(Boolean);
    if (!natal) {
      body.appendChild(heading('Сделать круг личным'));
      body.appendChild(el('div', 'kText', 'Укажи дату рождения на телефоне: настройки, раздел «О себе». На круге появится ' +
        'второе кольцо с твоей картой, нити от сегодняшнего неба к ней и лунный посыл лично тебе. Время и место можно ' +
        'примерно: без времени карта считается без домов.'));
      body.appendChild(summary('Сегодняшнее небо', skyBodies));
    }
    if (state.reading && W.nonEmpty(state.reading.text)) {
      body.appendChild(heading('Твой день'));
      body.appendChild(el('div', 'kText', state.reading.text));
    }
    const natalSun = natal ? natal.planets.find((p) => p && p.id === 'sun') : null;
    if (natalSun && sky.moon) {
      const mySign = W.signIn(natalSun);
      const moonSign = W.signIn(sky.moon);
      const kind = W.ANGLE_BY_STEP[(((moonSign - mySign) % 12) + 12) % 12];
      const key = slotKey('moon_angle', moonSign, kind);
      const slot = state.slots.get(key);
      if (!slot) text('moon_angle', moonSign, kind).then((v) => { if (v) draw(); });
      else if (W.nonEmpty(slot.short)) {
        body.appendChild(heading('Луна сегодня'));
        body.appendChild(el('div', 'kSmall', 'Твой знак — ' + W.SIGN_NAME[mySign]));
        body.appendChild(el('div', 'kText', slot.short));
        if (full(slot)) {
          if (state.open.has('moon')) {
            body.appendChild(el('div', 'kFull', slot.full));
            const fold = el('button', 'kLink', 'Свернуть');
            fold.type = 'button';
            fold.addEventListener('click', () => { state.open.delete('moon'); draw(); });
            body.appendChild(fold);
          } else {
            const open = el('button', 'kLink', 'Разобрать подробнее');
            open.type = 'button';
            open.addEventListener('click', () => { state.open.add('moon'); draw(); });
            body.appendChild(open);
          }
        }
      }
    }
    if (halls && sunHall !== null) {
      body.appendChild(heading('Чертог дня'));
      body.appendChild(el('div', 'kSmall', 'Солнце в чертоге ' + W.CHERTOG_GEN[sunHall] + ' · ' + W.chertogSpan(sunHall)));
      const t = W.deck(c, 'chertog', sunHall, '');
      body.appendChild(el('div', t ? 'kText' : 'kText kDim', t ?? 'Трактовка этого чертога ещё не опубликована.'));
      const m = more(slotKey('chertog', sunHall, ''), () => text('chertog', sunHall, ''), full);
      if (m) body.appendChild(m);
      if (natalSun) {
        const mine = W.chertogOf(W.num(natalSun.lon));
        body.appendChild(el('div', 'kSmall', 'Твой чертог по дате рождения — ' + W.CHERTOG_GEN[mine] + '.' +
          (mine === sunHall ? ' Солнце сегодня идёт по нему же.' : '')));
      }
    }
    if (natal) {
      body.appendChild(summary('Сегодняшнее небо', skyBodies));
      if (ring) body.appendChild(summary('Твоя карта', natal.planets.filter(Boolean)));
    }
    body.appendChild(heading('Кто и где стоит сейчас'));
    const cusps = W.cuspsOf(sky.houses);
    for (const b of W.transitBodies(sky)) {
      const row = el('div', 'kRow');
      const sign = W.signIn(b.rec);
      const hall = W.chertogOf(b.lon);
      const where = halls ? 'чертог ' + W.CHERTOG_GEN[hall] : W.SIGN_NAME[sign] + ' ' + Math.floor(b.degree) + '°';
      row.append(bodyIcon(b.id, W.PLANET_COLOR[b.id] || W.UNKNOWN_COLOR),
        el('span', 'kRowText', W.name(b.id) + ' · ' + where + (b.retro ? ', попятно' : '')),
        el('span', 'kRowHouse', W.houseOf(b.lon, cusps) + ' дом'));
      body.appendChild(row);
      const kind = halls ? 'planet_chertog' : 'planet_sign';
      const k1 = b.id;
      const k2 = halls ? hall : sign;
      const t = W.deck(c, kind, k1, k2);
      if (t) {
        body.appendChild(el('div', 'kText kIndent', t));
        const m = more(slotKey(kind, k1, k2), () => text(kind, k1, k2), full);
        if (m) body.appendChild(m);
      }
    }
    if (natal) dayAspects(body, natal);
  });
}

// An aspect's row: the body's symbol, red for a hard angle, the words and the orb.
function aspectRow(id, kind, words, orb) {
  const row = el('div', 'kRow');
  row.append(bodyIcon(String(id), W.hard(kind) ? W.HARD_COLOR : 'var(--accent, #D97757)'), el('span', 'kRowText', words),
    el('span', 'kRowHouse', W.comma(orb, 1) + '°'));
  return row;
}

function dayAspects(body, natal) {
  const list = (Array.isArray(natal.aspects) ? natal.aspects : []).filter(Boolean)
    .slice().sort((a, b) => W.num(a.orb) - W.num(b.orb)).slice(0, 8);
  if (list.length) {
    body.appendChild(heading('Сегодня к твоей карте'));
    body.appendChild(el('div', 'kSmall', 'Проходящее: держится день-два и меняется, это не свойства характера. Красным ' +
      'отмечены напряжённые углы — квадрат и оппозиция.'));
    for (const a of list) {
      body.appendChild(aspectRow(a.transit, a.kind, W.name(a.transit) + ' — ' + W.aspect(a.kind) + ' к ' + W.dative(a.natal),
        a.orb));
      const key = [a.transit, a.natal, a.kind].join('|');
      const pair = slotKey('transit_pair', a.transit + ':' + a.natal, a.kind);
      const angle = slotKey('transit_angle', a.kind, '');
      const target = slotKey('transit_target', a.natal, '');
      if (state.open.has(key)) {
        const texts = [pair, angle, target].map((k) => state.slots.get(k)).map((s) => (s ? full(s) : null));
        const shown = texts[0] ? [texts[0]] : texts.slice(1).filter(Boolean);
        if (shown.length) for (const t of shown) body.appendChild(el('div', 'kFull', t));
        else body.appendChild(el('div', 'kFull', 'Об этом угле Плинвар ещё не написала.'));
        const fold = el('button', 'kLink', 'Свернуть');
        fold.type = 'button';
        fold.addEventListener('click', () => { state.open.delete(key); draw(); });
        body.appendChild(fold);
      } else {
        const link = el('button', 'kLink', state.busy.has(key) ? 'Открываю…' : 'Что это значит');
        link.type = 'button';
        link.addEventListener('click', async () => {
          state.busy.add(key);
          draw();
          await Promise.all([text('transit_pair', a.transit + ':' + a.natal, a.kind), text('transit_angle', a.kind, ''),
            text('transit_target', a.natal, '')]);
          state.busy.delete(key);
          state.open.add(key);
          draw();
        });
        body.appendChild(link);
      }
    }
    if (natal.timeKnown === false)
      body.appendChild(el('div', 'kSmall', 'Время рождения не задано — карта считается без домов и асцендента, только ' +
        'положения в знаках.'));
  }
  const own = (Array.isArray(natal.ownAspects) ? natal.ownAspects : []).filter(Boolean).slice(0, 8);
  if (!own.length) return;
  body.appendChild(heading('Связки твоей карты'));
  body.appendChild(el('div', 'kSmall', 'Постоянное: эти углы были в небе в час твоего рождения и не меняются. Красным ' +
    'отмечены напряжённые — квадрат и оппозиция.'));
  for (const a of own) {
    body.appendChild(aspectRow(a.a, a.kind, W.name(a.a) + ' — ' + W.aspect(a.kind) + ' — ' + W.name(a.b), a.orb));
    const m = more(slotKey('aspect', a.a + ':' + a.b, a.kind), () => text('aspect', a.a + ':' + a.b, a.kind),
      (s) => full(s) || (W.nonEmpty(s.short) ? s.short : null));
    if (m) body.appendChild(m);
  }
}

function drawNews() {
  const body = frame();
  if (!body) return;
  $('krugTitle').textContent = 'Астроновости';
  $('krugSub').textContent = '';
  for (const id of ['krugSave', 'krugLayer', 'krugNatal']) $(id).hidden = true;
  $('krugBack').title = N.news.article ? 'К списку статей' : 'Закрыть';
  state.hitTest = null;
  keepScroll(body, () => {
    if (N.news.article) {
      N.articleFace(body, { retry: () => N.openArticle(N.news.article.slug, body, draw), redraw: draw });
    } else {
      N.listFace(body, {
        open: (slug) => N.openArticle(slug, body, draw),
        reload: () => { N.news.feed = null; draw(); N.loadFeed(true, draw); },
        redraw: draw,
      });
    }
  });
}

// --- the small window ----------------------------------------------------------------------------------

export function tip(title, facts, meaning) {
  const veil = $('kveil');
  if (!veil) return;
  const box = veil.firstChild;
  box.textContent = '';
  box.appendChild(el('div', 'kTipTitle', title));
  if (facts) box.appendChild(el('div', 'kTipFacts', facts));
  if (facts && meaning) box.appendChild(el('hr', 'kTipRule'));
  if (meaning) box.appendChild(el('div', 'kTipText', meaning));
  veil.hidden = false;
  return box;
}

function closeTip() {
  const veil = $('kveil');
  if (veil) veil.hidden = true;
}

// --- the picture ----------------------------------------------------------------------------------------

export function pictureName(now, natalDrawn) {
  const two = (n) => String(n).padStart(2, '0');
  return (natalDrawn ? 'karta-' : 'krug-') + now.getFullYear() + '-' + two(now.getMonth() + 1) + '-' + two(now.getDate()) +
    '.png';
}

export function standaloneSvg(markup, base) {
  return '<svg xmlns="http://www.w3.org/2000/svg" width="1080" height="1080" viewBox="0 0 320 320" ' +
    `font-family="sans-serif"><rect width="320" height="320" fill="${base}"/>${markup}</svg>`;
}

async function savePicture() {
  const c = chart();
  if (!c) return;
  const ring = natalOn() && Boolean(W.natalOf(c));
  try {
    const w = W.wheel(c, natalOn(), layer() === 'chertogi');
    const base = getComputedStyle(doc().documentElement).getPropertyValue('--base').trim() || '#11131b';
    const svg = standaloneSvg(w.body, /^#[0-9a-fA-F]{3,8}$/.test(base) ? base : '#11131b');
    const img = new Image();
    img.src = 'data:image/svg+xml;base64,' + btoa(unescape(encodeURIComponent(svg)));
    await img.decode();
    const canvas = el('canvas');
    canvas.width = 1080;
    canvas.height = 1080;
    canvas.getContext('2d').drawImage(img, 0, 0, 1080, 1080);
    const blob = await new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject('нет картинки')),
      'image/png'));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const report = await invoke('krug_save', bytes, { headers: { 'x-name': pictureName(new Date(), ring) } });
    const box = tip('Картинка круга', null, null);
    const line = el('div', 'kTipFacts');
    const link = el('button', 'kLink', String(report.place));
    link.type = 'button';
    link.addEventListener('click', () => invoke('show_downloads', { path: report.show ?? null }).catch(() => {}));
    line.append('В папке ', link, ': ' + String(report.last));
    box.appendChild(line);
    say('круг: картинка сохранена');
  } catch (e) {
    tip('Картинка круга', 'Не сохранилась: ' + String(e && e.message ? e.message : e), null);
  }
}
