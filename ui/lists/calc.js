// The pocket calculator of the tools tab. Decimal arithmetic on big integers with 20 significant digits (so
// 0,1 + 0,2 is 0,3), the expression read by its own small parser (never evaluated as script), and the
// state kept in this computer's local storage.
import { invoke, say } from '../common/journal.js';
import { button, node, svgIcon } from '../common/dom.js';

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

export const MINUS = '\u2212';
export const TIMES = '\u00d7';
export const DIVIDE = '\u00f7';
const NBSP = '\u00a0';
const OPS = new Set(['+', MINUS, TIMES, DIVIDE]);
const MC = 20;
const MAX_DIGITS = 15;
const KEEP = 5;
const STORE_KEY = 'calc';
export const timings = { noteMs: 1500, undoMs: 6000, holdMs: 500, repeatMs: 110 };

// --- decimals: u × 10^−s ------------------------------------------------------------------------------

export class CalcError extends Error {
  constructor(kind) {
    super(kind);
    this.kind = kind;
  }
}

const TEN = 10n;
const pow10 = (k) => TEN ** BigInt(k);
const abs = (u) => (u < 0n ? -u : u);
const digitCount = (u) => abs(u).toString().length;

export function dec(u, s = 0) {
  return { u: BigInt(u), s };
}

// Divides by 10^k, half away from zero; k ≤ 0 multiplies.
function roundBy(u, k) {
  if (k <= 0) return u * pow10(-k);
  const p = pow10(k);
  let q = u / p;
  const r = abs(u % p);
  if (2n * r >= p) q += u < 0n ? -1n : 1n;
  return q;
}

export function roundSig(d, p = MC) {
  let { u, s } = d;
  const n = digitCount(u);
  if (n > p) {
    u = roundBy(u, n - p);
    s -= n - p;
    if (digitCount(u) > p) {
      u /= TEN;
      s -= 1;
    }
  }
  return { u, s };
}

function align(a, b) {
  const s = Math.max(a.s, b.s);
  return [a.u * pow10(s - a.s), b.u * pow10(s - b.s), s];
}

export function add(a, b) {
  const [x, y, s] = align(a, b);
  return roundSig({ u: x + y, s });
}

export function sub(a, b) {
  const [x, y, s] = align(a, b);
  return roundSig({ u: x - y, s });
}

export function mul(a, b) {
  return roundSig({ u: a.u * b.u, s: a.s + b.s });
}

export function div(a, b) {
  if (b.u === 0n) throw new CalcError('zero');
  if (a.u === 0n) return { u: 0n, s: 0 };
  const k = Math.max(0, 22 - (digitCount(a.u) - digitCount(b.u)));
  return roundSig({ u: (a.u * pow10(k)) / b.u, s: a.s - b.s + k });
}

export function scaleTo(d, n) {
  if (d.s === n) return d;
  if (d.s > n) return { u: roundBy(d.u, d.s - n), s: n };
  return { u: d.u * pow10(n - d.s), s: n };
}

export function strip(d) {
  let { u, s } = d;
  if (u === 0n) return { u: 0n, s: 0 };
  while (u % TEN === 0n) {
    u /= TEN;
    s -= 1;
  }
  return { u, s };
}

const HUNDRED = { u: 100n, s: 0 };

// --- the expression ------------------------------------------------------------------------------------

// The value of an expression, or a CalcError: "zero" for a division by zero, "syntax" for anything else.
export function compute(text) {
  let expr = String(text);
  let open = 0;
  for (const c of expr) {
    if (c === '(') open += 1;
    else if (c === ')') open = Math.max(0, open - 1);
  }
  expr += ')'.repeat(open);
  let at = 0;
  const peek = () => expr[at];

  function number() {
    const start = at;
    while (at < expr.length && /[0-9,]/.test(expr[at])) at += 1;
    let run = expr.slice(start, at);
    if (run.endsWith(',')) run = run.slice(0, -1);
    if (!/^\d+(,\d+)?$/.test(run)) throw new CalcError('syntax');
    const [whole, frac = ''] = run.split(',');
    return { u: BigInt(whole + frac), s: frac.length };
  }

  function primary() {
    if (peek() === '(') {
      at += 1;
      const v = sum();
      if (peek() === ')') at += 1;
      return v;
    }
    return number();
  }

  function signed() {
    if (peek() === MINUS) {
      at += 1;
      const v = signed();
      return { u: -v.u, s: v.s };
    }
    let v = primary();
    while (peek() === '%') {
      at += 1;
      v = roundSig({ u: v.u, s: v.s + 2 });
    }
    return v;
  }

  // A term, and whether it is a percentage term: one signed factor ending in exactly one "%".
  function term() {
    const start = at;
    let v = signed();
    const single = expr.slice(start, at);
    let factors = 1;
    while (peek() === TIMES || peek() === DIVIDE) {
      const op = expr[at];
      at += 1;
      const w = signed();
      v = op === TIMES ? mul(v, w) : div(v, w);
      factors += 1;
    }
    const percent = factors === 1 && single.length >= 2 && single.endsWith('%') && single.at(-2) !== '%';
    return { v, percent };
  }

  function sum() {
    let v = term().v;
    while (peek() === '+' || peek() === MINUS) {
      const op = expr[at];
      at += 1;
      const t = term();
      const w = t.percent ? div(mul(v, mul(t.v, HUNDRED)), HUNDRED) : t.v;
      v = op === '+' ? add(v, w) : sub(v, w);
    }
    return v;
  }

  const v = sum();
  if (at < expr.length) throw new CalcError('syntax');
  return v;
}

// Whether the expression does anything: an operator after its first character that does not follow "(",
// or a "%".
export function hasOperation(expr) {
  if (expr.includes('%')) return true;
  for (let i = 1; i < expr.length; i++) if (OPS.has(expr[i]) && expr[i - 1] !== '(') return true;
  return false;
}

const grouped = (digits) => digits.replace(/\B(?=(\d{3})+(?!\d))/g, NBSP);

function plain(d) {
  const v = strip(scaleTo(d, 10));
  const neg = v.u < 0n;
  let t = abs(v.u).toString();
  if (v.s > 0) {
    t = t.padStart(v.s + 1, '0');
    t = t.slice(0, -v.s) + ',' + t.slice(-v.s);
  } else if (v.s < 0) {
    t += '0'.repeat(-v.s);
  }
  return { neg, t, v };
}

// An answer as the display writes it.
export function formatAnswer(d) {
  const { neg, t, v } = plain(d);
  if (v.u === 0n) return '0';
  // The value's magnitude is 10^e for its leading digit.
  const e = digitCount(v.u) - 1 - v.s;
  if (e >= 15 || e < -9) {
    const m = strip(roundSig(v, 7));
    const digits = abs(m.u).toString();
    const exp = digitCount(m.u) - 1 - m.s;
    const mant = digits.length > 1 ? digits[0] + ',' + digits.slice(1) : digits;
    return (neg ? MINUS : '') + mant + 'E' + (exp < 0 ? MINUS : '+') + Math.abs(exp);
  }
  const [whole, frac] = t.split(',');
  return (neg ? MINUS : '') + grouped(whole) + (frac ? ',' + frac : '');
}

// An answer as "=" leaves it in the expression: no grouping, no exponent.
export function exprForm(d) {
  const { neg, t, v } = plain(d);
  if (v.u === 0n) return '0';
  return (neg ? MINUS : '') + t;
}

// The expression on the display: numbers in threes, blanks round the binary operators.
export function displayExpr(expr) {
  if (!expr) return '0';
  let out = '';
  for (let i = 0; i < expr.length;) {
    const c = expr[i];
    if (/[0-9,]/.test(c)) {
      let j = i;
      while (j < expr.length && /[0-9,]/.test(expr[j])) j += 1;
      const [whole, ...rest] = expr.slice(i, j).split(',');
      out += grouped(whole) + (rest.length ? ',' + rest.join(',') : '');
      i = j;
      continue;
    }
    const unary = c === MINUS && (i === 0 || expr[i - 1] === '(');
    out += OPS.has(c) && !unary ? ' ' + c + ' ' : c;
    i += 1;
  }
  return out.trim();
}

// What the live answer is worked out from: the expression without its dangling end.
export function liveBase(expr) {
  let e = expr;
  while (e && (OPS.has(e.at(-1)) || e.at(-1) === '(' || e.at(-1) === ',')) e = e.slice(0, -1);
  return e;
}

export function liveAnswer(expr) {
  const e = liveBase(expr);
  if (!hasOperation(e)) return '';
  try {
    return '= ' + formatAnswer(compute(e));
  } catch {
    return '';
  }
}

// A displayed answer read back as a value, or null.
export function readAnswer(text) {
  const t = String(text).replace(/[\s\u00a0]/g, '').replace(/,/g, '.').replace(/\u2212/g, '-');
  const m = /^(-?)(\d+)(?:\.(\d+))?(?:E([+-]\d+))?$/.exec(t);
  if (!m) return null;
  const frac = m[3] ?? '';
  let d = { u: BigInt(m[2] + frac), s: frac.length - (m[4] ? Number(m[4]) : 0) };
  if (m[1]) d = { u: -d.u, s: d.s };
  return d;
}

// --- keys --------------------------------------------------------------------------------------------

export const KEYS = ['C', '()', '%', DIVIDE, '7', '8', '9', TIMES, '4', '5', '6', MINUS, '1', '2', '3', '+', '±', '0',
  ',', '='];

// The number the expression ends in: its digits and ",".
export function trailingNumber(expr) {
  const m = /[0-9,]*$/.exec(expr);
  return m ? m[0] : '';
}

const openCount = (expr) => {
  let n = 0;
  for (const c of expr) n += c === '(' ? 1 : c === ')' ? -1 : 0;
  return n;
};
const dropComma = (expr) => (expr.endsWith(',') ? expr.slice(0, -1) : expr);
const endsDigit = (expr) => /[0-9]$/.test(expr);

function digit(s, d) {
  let expr = s.done ? '' : s.expr;
  const num = trailingNumber(expr);
  if (num.replace(',', '').length >= MAX_DIGITS) return { ...s, expr, done: false };
  if (/[)%]$/.test(expr)) expr += TIMES;
  if (num === '0') expr = expr.slice(0, -1);
  return { ...s, expr: expr + d, done: false };
}

function comma(s) {
  let expr = s.done ? '' : s.expr;
  const num = trailingNumber(expr);
  if (num.includes(',')) return { ...s, expr, done: false };
  if (num) expr += ',';
  else if (/[)%]$/.test(expr)) expr += TIMES + '0,';
  else expr += '0,';
  return { ...s, expr, done: false };
}

function operator(s, op) {
  let expr = dropComma(s.expr);
  const out = (e) => ({ ...s, expr: e, done: false });
  if (expr === '' || expr.endsWith('(')) return out(op === MINUS ? expr + MINUS : expr);
  if (expr === MINUS || expr.endsWith('(' + MINUS)) return out(expr);
  if (OPS.has(expr.at(-1))) return out(expr.slice(0, -1) + op);
  return out(expr + op);
}

function parens(s, which) {
  const expr = dropComma(s.expr);
  const closable = openCount(expr) > 0 && /[0-9)%]$/.test(expr);
  const out = (e) => ({ ...s, expr: e, done: false });
  if (closable && which !== '(') return out(expr + ')');
  if (which === ')') return out(expr);
  return out(expr + (/[0-9)%]$/.test(expr) ? TIMES + '(' : '('));
}

function percent(s) {
  const expr = dropComma(s.expr);
  return { ...s, expr: /[0-9)]$/.test(expr) ? expr + '%' : expr, done: false };
}

function sign(s) {
  const expr = s.expr;
  const num = trailingNumber(expr);
  const head = expr.slice(0, expr.length - num.length);
  let next;
  if (num && head.endsWith('(' + MINUS)) next = head.slice(0, -2) + num;
  else if (num && head === MINUS) next = num;
  else if (!num && /[)%]$/.test(expr)) next = expr + TIMES + '(' + MINUS;
  else next = head + '(' + MINUS + num;
  return { ...s, expr: next, done: false };
}

// One example of "=" as the history shows it.
function example(expr, answer) {
  return { e: displayExpr(expr + ')'.repeat(Math.max(0, openCount(expr)))), r: answer };
}

// One key on a state {expr, done, hist}: the new state, and a note and journal line when the key gives them.
export function press(s, key) {
  if (/^[0-9]$/.test(key)) return { s: digit(s, key) };
  if (key === ',') return { s: comma(s) };
  if (OPS.has(key)) return { s: operator(s, key) };
  if (key === '()' || key === '(' || key === ')') return { s: parens(s, key) };
  if (key === '%') return { s: percent(s) };
  if (key === '±') return { s: sign(s) };
  if (key === 'C') return { s: { ...s, expr: '', done: false } };
  if (key === '⌫') return { s: { ...s, expr: s.expr.slice(0, -1), done: false } };
  if (key === '=') {
    if (!hasOperation(s.expr)) return { s };
    try {
      const v = compute(s.expr);
      const hist = [...s.hist, example(s.expr, formatAnswer(v))].slice(-KEEP);
      return { s: { expr: exprForm(v), done: true, hist }, log: 'калькулятор: посчитано, примеров ' + hist.length };
    } catch (e) {
      const text = e instanceof CalcError && e.kind === 'zero' ? 'на ноль делить нельзя' : 'не получилось посчитать';
      return { s, note: text, log: 'калькулятор: ' + text };
    }
  }
  return { s };
}

// A history answer put back to work: appended after an operator or "(", else in place of the expression.
export function takeAnswer(s, answer) {
  const v = readAnswer(answer);
  if (!v) return null;
  const form = exprForm(v);
  if (!s.done && s.expr && (OPS.has(s.expr.at(-1)) || s.expr.endsWith('('))) {
    return { ...s, expr: s.expr + (form.startsWith(MINUS) ? '(' + form : form) };
  }
  return { ...s, expr: form, done: true };
}

// What the display copies: the live answer, or the expression's own number; plain "-", no no-break blanks.
export function copyText(expr) {
  const e = liveBase(expr);
  if (!e) return '';
  let text;
  try {
    text = formatAnswer(compute(e));
  } catch {
    return '';
  }
  return text.replace(/\u00a0/g, '').replace(/\u2212/g, '-');
}

export function readState(raw) {
  let v = null;
  try {
    v = JSON.parse(raw);
  } catch {
    v = null;
  }
  if (!v || typeof v !== 'object') return { expr: '', done: false, hist: [] };
  const hist = Array.isArray(v.hist)
    ? v.hist.filter((h) => h && typeof h === 'object').map((h) => ({ e: String(h.e ?? ''), r: String(h.r ?? '') })).slice(-KEEP)
    : [];
  return { expr: typeof v.expr === 'string' ? v.expr : '', done: v.done === true, hist };
}

// --- the module --------------------------------------------------------------------------------------

const calc = {
  s: { expr: '', done: false, hist: [] },
  shown: false,
  note: '',
  noteUntil: 0,
  cleared: null,
  undoUntil: 0,
  built: false,
};
const timers = { note: 0, undo: 0, hold: 0, repeat: 0 };

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function load() {
  let raw = null;
  try {
    raw = storage()?.getItem(STORE_KEY) ?? null;
  } catch {
    raw = null;
  }
  calc.s = readState(raw);
}

function save() {
  try {
    storage()?.setItem(STORE_KEY, JSON.stringify(calc.s));
  } catch {
    // The state then lasts until the program ends.
  }
}

function showNote(text) {
  calc.note = text;
  clearTimeout(timers.note);
  timers.note = setTimeout(() => {
    calc.note = '';
    draw();
  }, timings.noteMs);
  draw();
}

function apply(key) {
  const r = press(calc.s, key);
  calc.s = r.s;
  save();
  if (r.log) say(r.log);
  if (r.note) showNote(r.note);
  else draw();
}

async function copy() {
  const text = copyText(calc.s.expr);
  if (!text) return;
  try {
    await invoke('copy_text', { text });
    say('калькулятор: ответ скопирован');
    showNote('скопировано');
  } catch (e) {
    showNote(typeof e === 'string' ? e : String(e?.message ?? e));
  }
}

function clearHistory() {
  if (calc.s.hist.length === 0) return;
  calc.cleared = calc.s.hist;
  calc.s = { ...calc.s, hist: [] };
  save();
  say('калькулятор: примеры очищены, ' + calc.cleared.length);
  clearTimeout(timers.undo);
  timers.undo = setTimeout(() => {
    calc.cleared = null;
    draw();
  }, timings.undoMs);
  draw();
}

function undo() {
  if (!calc.cleared) return;
  calc.s = { ...calc.s, hist: [...calc.cleared, ...calc.s.hist].slice(-KEEP) };
  calc.cleared = null;
  clearTimeout(timers.undo);
  save();
  say('калькулятор: примеры возвращены');
  draw();
}

function take(answer) {
  const next = takeAnswer(calc.s, answer);
  if (!next) {
    say('калькулятор: пример не взялся');
    return;
  }
  calc.s = next;
  save();
  draw();
}

// "C" empties the expression; held, it erases one character after another instead.
function wireClear(key) {
  let held = false;
  const stop = () => {
    clearTimeout(timers.hold);
    clearInterval(timers.repeat);
    timers.hold = 0;
  };
  key.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    held = false;
    stop();
    timers.hold = setTimeout(() => {
      held = true;
      apply('⌫');
      timers.repeat = setInterval(() => apply('⌫'), timings.repeatMs);
    }, timings.holdMs);
  });
  for (const ev of ['pointerup', 'pointerleave', 'pointercancel']) key.addEventListener(ev, stop);
  key.addEventListener('click', () => {
    if (held) {
      held = false;
      return;
    }
    stop();
    apply('C');
  });
}

function build() {
  if (calc.built) return;
  calc.built = true;
  const box = $('ccol');
  box.textContent = '';
  const screen = node('div', 'calcScreen');
  screen.id = 'calcScreen';
  screen.title = 'Скопировать ответ';
  const expr = node('div', 'calcExpr');
  expr.id = 'calcExpr';
  const res = node('div', 'calcRes');
  res.id = 'calcRes';
  screen.append(expr, res);
  screen.addEventListener('click', copy);
  const keys = node('div', 'calcKeys');
  keys.id = 'calcKeys';
  for (const k of KEYS) {
    const b = button('calcKey' + (OPS.has(k) || k === '=' ? ' op' : '') + (k === '=' ? ' eq' : ''), '', k);
    b.tabIndex = -1;
    b.dataset.k = k;
    if (k === 'C') wireClear(b);
    else {
      b.addEventListener('pointerdown', (e) => e.preventDefault());
      b.addEventListener('click', () => apply(k));
    }
    keys.appendChild(b);
  }
  const head = node('div', 'calcHead');
  head.id = 'calcHead';
  const bin = button('calcBin', 'Очистить примеры');
  bin.id = 'calcBin';
  bin.title = 'Очистить примеры';
  bin.tabIndex = -1;
  bin.appendChild(svgIcon(['M5 7h14', 'M10 7V5h4v2', 'M7 7l1 12h8l1-12']));
  bin.addEventListener('click', clearHistory);
  head.append(node('span', 'calcHeadText', 'Примеры'), bin);
  const hist = node('div', 'calcHist');
  hist.id = 'calcHist';
  box.append(screen, keys, head, hist);
}

function draw() {
  if (!calc.shown) return;
  $('calcExpr').textContent = displayExpr(calc.s.expr);
  $('calcRes').textContent = calc.note || liveAnswer(calc.s.expr);
  $('calcRes').classList.toggle('calcNote', Boolean(calc.note));
  const hist = $('calcHist');
  hist.textContent = '';
  if (calc.cleared) {
    const line = button('calcLine undo', '');
    line.tabIndex = -1;
    line.append(node('span', 'calcAns', 'вернуть'), node('span', 'calcEx', 'примеры очищены'));
    line.addEventListener('click', undo);
    hist.appendChild(line);
  }
  for (const h of [...calc.s.hist].reverse()) {
    const line = button('calcLine', '');
    line.tabIndex = -1;
    line.title = 'Ответ — в работу';
    line.append(node('span', 'calcAns', h.r), node('span', 'calcEx', h.e));
    line.addEventListener('click', () => take(h.r));
    hist.appendChild(line);
  }
  $('calcHead').hidden = calc.s.hist.length === 0 && !calc.cleared;
  $('calcBin').hidden = calc.s.hist.length === 0;
}

const KEYBOARD = { '.': ',', ',': ',', '+': '+', '-': MINUS, '*': TIMES, '/': DIVIDE, '(': '(', ')': ')', '%': '%',
  '=': '=', Backspace: '⌫' };

function onKey(e) {
  if (!calc.shown || e.ctrlKey || e.metaKey || e.altKey) return;
  const el = doc().activeElement;
  if (el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable)) return;
  let key = /^[0-9]$/.test(e.key) ? e.key : KEYBOARD[e.key];
  if (e.key === 'Enter') {
    if (el && el.tagName === 'BUTTON') return;
    key = '=';
  }
  if (!key) return;
  e.preventDefault();
  apply(key);
}

let wired = false;

function tab(on) {
  if (!wired && doc()) {
    wired = true;
    doc().addEventListener('keydown', onKey);
  }
  calc.shown = Boolean(on);
  const box = $('ccol');
  if (!calc.shown) {
    if (box) box.hidden = true;
    return;
  }
  build();
  box.hidden = false;
  load();
  draw();
  say('калькулятор: открыт');
}

function escape() {
  if (!calc.shown || calc.s.expr === '') return false;
  apply('C');
  return true;
}

export const Calc = { tab, escape, state: calc };
