// The vault tab "Сейф": the two-factor codes the phone keeps, shown in the column once the phone has let
// this computer in. The core computes every code; the page never sees a secret. Closed, it offers to ask the
// phone; while the request waits it counts down; open, it lists the codes with a ring for the time left of
// each step, and a click copies a code (the core wipes it from the clipboard later).
import { invoke, listen, say } from '../common/journal.js';
import { button, entry, node, svgIcon } from '../common/dom.js';
import { onSignedOut, sessionEpoch } from '../common/session.js';

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);
// The page's own timers, which end with the page.
const later = (fn, ms) => (globalThis.window ?? globalThis).setTimeout(fn, ms);
const stop = (t) => (globalThis.window ?? globalThis).clearTimeout(t);

// What the page shell lends the module: showing or hiding the tab in the tab list.
export const hooks = { showTab: () => {} };

export const timings = { copiedMs: 1500, whoRetryMs: 60000 };

const state = {
  shown: false,
  v: null,
  timer: 0,
  sig: '',
  copied: '',
  copiedT: 0,
  err: '',
  checked: false,
  showing: 0,  // one per time the tab is shown: a poll of an earlier showing ends rather than run beside
};

const LOCK = ['M5 10h14v10H5z', 'M8 10V7a4 4 0 0 1 8 0v3'];

// --- what is drawn -----------------------------------------------------------------------------------

// Which of the column's faces a view shows.
export function faceOf(v) {
  if (!v.room) return 'none';
  if (v.open && v.stale) return 'stale';
  if (v.open) return 'open';
  if (v.asking) return 'ask';
  return 'closed';
}

// Six digits read "123 456", seven "123 4567", eight "1234 5678"; shorter codes stay whole.
export function spaced(code) {
  const c = String(code ?? '');
  if (c.length < 6) return c;
  const half = Math.floor(c.length / 2);
  return c.slice(0, half) + ' ' + c.slice(half);
}

export function rowTitle(row) {
  if (row.issuer && row.name) return row.issuer + ' · ' + row.name;
  return row.issuer || row.name || 'Без имени';
}

// "2:05" for 125 s.
export function waitText(left) {
  const s = Math.max(0, Math.floor(Number(left) || 0));
  return 'Просьба ждёт ещё ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function signature(v) {
  const codes = (v.codes || []).map((c) => c.id + '/' + c.kind).join(',');
  return [faceOf(v), codes, state.err, v.note ?? '', v.asking ? v.asking.sent : ''].join('|');
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function ring() {
  const svg = doc().createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 20 20');
  svg.setAttribute('width', '20');
  svg.setAttribute('height', '20');
  svg.setAttribute('class', 'vRing');
  svg.setAttribute('role', 'img');
  for (const cls of ['vTrack', 'vArc']) {
    const c = doc().createElementNS(SVG_NS, 'circle');
    c.setAttribute('cx', '10');
    c.setAttribute('cy', '10');
    c.setAttribute('r', '8');
    c.setAttribute('pathLength', '100');
    c.setAttribute('class', cls);
    svg.appendChild(c);
  }
  return svg;
}

function codeRow(row) {
  const el = button('vRow', null);
  el.title = 'Скопировать код';
  el.dataset.id = row.id;
  el.append(node('span', 'vWho', rowTitle(row)), node('span', 'vCode'), node('span', 'vSub'));
  if (row.kind !== 'hotp') el.appendChild(ring());
  el.addEventListener('click', () => copy(row.id));
  return el;
}

function updateRow(el, row) {
  el.querySelector('.vCode').textContent = spaced(row.code);
  const copied = state.copied === row.id && Date.now() < state.copiedT;
  el.classList.toggle('copied', copied);
  el.querySelector('.vSub').textContent = copied ? 'Скопирован' : row.kind === 'hotp' ? 'Следующий — на телефоне' : '';
  const r = el.querySelector('.vRing');
  if (!r) return;
  const period = Math.max(1, Number(row.period) || 1);
  const left = Number(row.left) || 0;
  r.classList.toggle('low', left <= 5);
  r.setAttribute('aria-label', left + ' с');
  r.querySelector('.vArc').setAttribute('stroke-dasharray', (left / period) * 100 + ' 100');
}

function hint(text) {
  return node('p', 'vHint', text);
}

function head(open) {
  const h = doc().querySelector('#list > .head');
  if (h) h.hidden = !open;
  $('vaultLock').hidden = !open;
  if (open) $('tabName').textContent = 'Коды';
}

function faceContent(v, face) {
  const out = [];
  if (face === 'none') {
    out.push(hint('Сейф заводится на телефоне: панель, вкладка «Сейф», затем «Завести сейф». Коды появятся ' +
      'здесь после подтверждения с телефона.'));
  } else if (face === 'closed') {
    out.push(hint('Коды двухфакторной защиты с телефона. Добавляются и удаляются они только там.'));
    if (v.note === 'deny') out.push(node('p', 'vNote', 'Телефон отказал.'));
    if (v.note === 'late') out.push(node('p', 'vNote', 'Телефон не ответил за 3 минуты.'));
    const b = button('primary vOpen', null, 'Открыть');
    b.addEventListener('click', () => run('vault_ask', 'сейф: открыть'));
    out.push(b);
  } else if (face === 'ask') {
    out.push(hint(v.asking.sent ? 'Подтверди на телефоне: панель, вкладка «Сейф» — там просьба этого компьютера.'
      : 'Отправляю просьбу телефону…'));
    out.push(node('p', 'vWait'));
    const b = button('plain vCancel', null, 'Отмена');
    b.addEventListener('click', () => run('vault_cancel', 'сейф: просьба отменена'));
    out.push(b);
  } else if (face === 'stale') {
    out.push(hint('Сейф на телефоне заведён заново — коды под новым ключом. Открой его здесь ещё раз.'));
    const b = button('primary vOpen', null, 'Открыть');
    b.addEventListener('click', async () => {
      await invoke('vault_lock').catch(() => {});
      run('vault_ask', 'сейф: открыть заново');
    });
    out.push(b);
  } else if ((v.codes || []).length === 0) {
    out.push(hint('Кодов пока нет. Добавляются они на телефоне: вкладка «Сейф», затем «Добавить».'));
  } else {
    for (const row of v.codes) {
      const el = entry('сейф', row && row.id, () => codeRow(row));
      if (el) out.push(el);
    }
  }
  if (state.err) out.push(node('p', 'err vErr', state.err));
  return out;
}

function draw() {
  const v = state.v;
  if (!state.shown || !v) return;
  const col = $('vcol');
  const sig = signature(v);
  if (sig !== state.sig) {
    state.sig = sig;
    const face = faceOf(v);
    head(face === 'open');
    col.replaceChildren(...faceContent(v, face));
  }
  for (const el of col.querySelectorAll('.vRow')) {
    const row = (v.codes || []).find((c) => c.id === el.dataset.id);
    if (row) updateRow(el, row);
  }
  const wait = col.querySelector('.vWait');
  if (wait && v.asking) wait.textContent = waitText(v.asking.left);
}

// --- the core ----------------------------------------------------------------------------------------

async function poll(showing = state.showing) {
  state.timer = 0;
  const asked = sessionEpoch();
  try {
    const v = await invoke('vault');
    if (asked === sessionEpoch()) state.v = v;
  } catch {
    // The core may not be ready yet.
  }
  if (!state.shown || showing !== state.showing) return;
  draw();
  // Just after the next whole second, when the codes have changed.
  state.timer = later(() => poll(showing), 1000 - new Date().getMilliseconds() + 30);
}

async function run(cmd, line) {
  state.err = '';
  try {
    state.v = await invoke(cmd);
    say(line);
  } catch (e) {
    state.err = String(e);
    say('сейф: ' + cmd + ' не вышло');
  }
  draw();
}

async function copy(id) {
  try {
    await invoke('vault_copy', { id });
    state.copied = id;
    state.copiedT = Date.now() + timings.copiedMs;
    draw();
    later(draw, timings.copiedMs + 10);
  } catch (e) {
    state.err = String(e);
    draw();
  }
}

function check() {
  if (state.checked) return;
  state.checked = true;
  const asked = sessionEpoch();
  invoke('who').then((who) => {
    if (asked === sessionEpoch()) hooks.showTab('vault', Boolean(who && who.owner));
  }, () => {
    if (asked !== sessionEpoch()) return;
    later(() => {
      state.checked = false;
      check();
    }, timings.whoRetryMs);
  });
}

function tab(on) {
  if (on === state.shown) return;
  state.shown = on;
  const col = $('vcol');
  if (on) {
    col.hidden = false;
    state.sig = '';
    state.err = '';
    state.showing++;
    say('сейф: вкладка открыта');
    poll();
    return;
  }
  stop(state.timer);
  state.timer = 0;
  col.replaceChildren();
  col.hidden = true;
  const h = doc().querySelector('#list > .head');
  if (h) h.hidden = false;
  $('vaultLock').hidden = true;
}

// Signed out: the codes, the request and the owner's tab of the account that left go; the next "ready" asks
// again whose vault this is.
function signedOut() {
  state.v = null;
  state.sig = '';
  state.err = '';
  state.copied = '';
  state.checked = false;
  hooks.showTab('vault', false);
  if (state.shown) $('vcol').replaceChildren();
}
onSignedOut(signedOut);

function start() {
  listen('vault', (e) => {
    state.v = e.payload;
    draw();
  });
  const lock = $('vaultLock');
  lock.appendChild(svgIcon(LOCK));
  lock.addEventListener('click', (e) => {
    e.stopPropagation();
    run('vault_lock', 'сейф: закрыт кнопкой');
  });
}

export const Vault = { check, tab, start, signedOut };
