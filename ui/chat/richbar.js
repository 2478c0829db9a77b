// The formatting bar: a row of format buttons over a formatted field, shown while text is selected in it.
// Every change goes through the rich-text model: the field is read with the selection's edges marked, the
// kind is set or taken off on the model, and the field is rebuilt from it with the selection restored.
import { Rich } from '../common/rich.js';
import { say } from '../common/journal.js';
import { node, button } from '../common/dom.js';

const doc = () => globalThis.document;
const SVG = 'http://www.w3.org/2000/svg';

// Private-use characters typed text never holds: the selection's start and end inside a model.
export const START = '\ue000';
export const END = '\ue001';
const EXAMPLE_SITE = 'example.org';

export const BUTTONS = [
  { k: 'b', name: 'Жирный', icon: 'M7 5h6a3.5 3.5 0 010 7H7zM7 12h7a3.5 3.5 0 010 7H7z' },
  { k: 'i', name: 'Курсив', icon: 'M10 5h8M6 19h8M14 5l-4 14' },
  { k: 'u', name: 'Подчёркнутый', icon: 'M7 4v7a5 5 0 0010 0V4M5 20h14' },
  { k: 's', name: 'Зачёркнутый', icon: 'M4 12h16M16 7a4 3 0 00-4-2c-3 0-4 2-3 4M8 17a4 3 0 004 2c3 0 4-2 3-4' },
  { k: 'm', name: 'Моноширинный', icon: 'M9 7l-5 5 5 5M15 7l5 5-5 5' },
  { k: 'h', name: 'Скрытый текст', icon: 'M3 12s3-6 9-6 9 6 9 6-3 6-9 6-9-6-9-6zM4 4l16 16' },
  { k: 'a', name: 'Ссылка', icon: 'M10 14a4 4 0 006 0l3-3a4 4 0 00-6-6l-1 1M14 10a4 4 0 00-6 0l-3 3a4 4 0 006 6l1-1' },
  { k: 'q', name: 'Цитата', icon: 'M6 17c2 0 3-1.5 3-4V8H5v5h4M15 17c2 0 3-1.5 3-4V8h-4v5h4' },
  { k: 'clear', name: 'Убрать оформление', icon: 'M6 5h12M12 5l-3 14M4 20L20 4' },
];

// Field elements that light a button, read off the markup.
const LIT = { b: 'b,strong', i: 'i,em', u: 'u,ins', s: 's,del,strike', m: 'code', h: 'span[data-mx-spoiler]',
  a: 'a[href]', q: 'blockquote' };

// --- the model -------------------------------------------------------------------------------------------

// Every character of [s, e) but line breaks has kind k.
export function covered(r, s, e, k) {
  for (let i = s; i < e; i++) if (r.t[i] !== '\n' && !Rich.has(r, i, k)) return false;
  return true;
}

// The lines a quote of [s, e) takes: from the start of the line holding s to the end of the line holding e;
// a selection ending right after a line break does not take the next line.
export function quoteLines(t, s, e) {
  const ps = t.lastIndexOf('\n', s - 1) + 1;
  const last = e > s && t[e - 1] === '\n' ? e - 1 : e;
  return [ps, Rich.lineEnd(t, Math.max(ps, last))];
}

function eachLine(t, ps, pe, fn) {
  for (let a = ps; ; ) {
    const b = Rich.lineEnd(t, a);
    fn(a, Math.min(b, pe));
    if (b >= pe) return;
    a = b + 1;
  }
}

export function allQuoted(r, s, e) {
  const [ps, pe] = quoteLines(r.t, s, e);
  let all = true;
  eachLine(r.t, ps, pe, (a, b) => { if (!Rich.lineQuoted(r, a, b)) all = false; });
  return all;
}

// Keeps of each span only its parts outside [a, b).
function outside(spans, a, b) {
  const out = [];
  for (const sp of spans) {
    if (sp.s < a) out.push({ ...sp, e: Math.min(sp.e, a) });
    if (sp.e > b) out.push({ ...sp, s: Math.max(sp.s, b) });
  }
  return out.filter((sp) => sp.e > sp.s);
}

// Sets (on) or takes off an inline kind on [s, e); a link carries its address u.
export function inline(r, s, e, k, on, u) {
  if (s >= e) return;
  const near = (sp) => sp.k === k && sp.s <= e && sp.e >= s;
  const keep = r.sp.filter((sp) => !near(sp));
  const found = r.sp.filter(near);
  if (!on) {
    r.sp = keep.concat(outside(found, s, e));
    return;
  }
  let a = s;
  let b = e;
  const apart = [];
  for (const sp of found) {
    if (k === 'a' && sp.u !== u) {
      apart.push(sp);
      continue;
    }
    a = Math.min(a, sp.s);
    b = Math.max(b, sp.e);
  }
  r.sp = keep.concat(outside(apart, s, e));
  Rich.add(r, a, b, k, k === 'a' ? u : undefined);
}

// Quotes the lines of [s, e) (on) or takes their quote off; quotes on the neighbouring lines join.
export function quote(r, s, e, on) {
  const [ps, pe] = quoteLines(r.t, s, e);
  const near = (sp) => sp.k === 'q' && sp.s <= pe + 1 && sp.e >= ps - 1;
  const keep = r.sp.filter((sp) => !near(sp));
  const found = r.sp.filter(near);
  if (!on) {
    r.sp = keep.concat(outside(found, ps - 1, pe + 1));
    return;
  }
  let a = ps;
  let b = pe;
  for (const sp of found) {
    a = Math.min(a, sp.s);
    b = Math.max(b, sp.e);
  }
  r.sp = keep;
  Rich.add(r, a, b, 'q');
}

export function clear(r, s, e) {
  for (const b of BUTTONS) if (b.k !== 'q' && b.k !== 'clear') inline(r, s, e, b.k, false);
  if (!r.sp.some((sp) => sp.k === 'q')) return;
  if (allQuoted(r, s, e)) {
    quote(r, s, e, false);
    return;
  }
  const [ps, pe] = quoteLines(r.t, s, e);
  const quoted = [];
  eachLine(r.t, ps, pe, (a, b) => { if (Rich.lineQuoted(r, a, b)) quoted.push([a, b]); });
  for (const [a, b] of quoted) quote(r, a, b, false);
}

// Whether the button sets its kind (true) or takes it off (false) on these segments.
export function decide(k, segments) {
  if (k === 'clear') return false;
  if (k === 'q') return !allQuoted(segments[0].r, segments[0].s, segments[0].e);
  return !segments.every((g) => covered(g.r, g.s, g.e, k));
}

export function apply(r, s, e, k, on, u) {
  if (k === 'clear') clear(r, s, e);
  else if (k === 'q') quote(r, s, e, on);
  else inline(r, s, e, k, on, u);
}

// A copy of r with character c inserted at i: a span ending at i does not take it, spans from i on move.
export function insert(r, i, c) {
  return {
    t: r.t.slice(0, i) + c + r.t.slice(i),
    sp: r.sp.map((sp) => ({ ...sp, s: sp.s >= i ? sp.s + c.length : sp.s, e: sp.e > i ? sp.e + c.length : sp.e })),
  };
}

// The model with the selection's edges marked.
export function marked(r, s, e) {
  return insert(insert(r, e, END), s, START);
}

// Reads the marks back out: {r, s, e}, or null when they are missing or out of order.
export function unmark(r) {
  const out = { t: r.t, sp: r.sp.map((sp) => ({ ...sp })) };
  const s = out.t.indexOf(START);
  if (s < 0) return null;
  Rich.cut(out, s, s + 1);
  const e = out.t.indexOf(END);
  if (e < 0) return null;
  Rich.cut(out, e, e + 1);
  if (!(e > s)) return null;
  return { r: out, s, e };
}

// --- the field -------------------------------------------------------------------------------------------

function selectionRange() {
  const sel = globalThis.getSelection && globalThis.getSelection();
  if (!sel || !sel.rangeCount) return null;
  return sel.getRangeAt(0);
}

function select(range) {
  const sel = globalThis.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

function clip(range, el) {
  const whole = doc().createRange();
  whole.selectNodeContents(el);
  const r = range.cloneRange();
  if (r.compareBoundaryPoints(Range.START_TO_START, whole) < 0) r.setStart(el, 0);
  if (r.compareBoundaryPoints(Range.END_TO_END, whole) > 0) r.setEnd(el, el.childNodes.length);
  return r.collapsed || r.compareBoundaryPoints(Range.START_TO_END, whole) <= 0 ? null : r;
}

// The selection's part inside one field element, as positions in its model.
function readSegment(el, range) {
  const r = clip(range, el);
  if (!r) return null;
  const end = doc().createTextNode(END);
  const start = doc().createTextNode(START);
  const tail = r.cloneRange();
  tail.collapse(false);
  tail.insertNode(end);
  r.insertNode(start);
  const model = Rich.fromDom(el);
  start.remove();
  end.remove();
  el.normalize();
  const got = unmark(model);
  return got ? { el, ...got } : null;
}

// Finds the marker c in el's text, deletes it and gives the place it held.
function takeMark(el, c) {
  const walk = doc().createTreeWalker(el, 4 /* NodeFilter.SHOW_TEXT */);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const at = n.data.indexOf(c);
    if (at < 0) continue;
    n.deleteData(at, 1);
    if (n.data) return { n, at };
    // A mark alone in its text node leaves no empty node behind: the place moves to its parent.
    const parent = n.parentNode;
    const index = [...parent.childNodes].indexOf(n);
    n.remove();
    return { n: parent, at: index };
  }
  return null;
}

function writeBack(segments) {
  const places = [];
  for (const g of segments) {
    g.el.replaceChildren(...Rich.toDom(marked(g.r, g.s, g.e)));
    places.push([takeMark(g.el, START), takeMark(g.el, END)]);
  }
  const first = places[0][0];
  const last = places[places.length - 1][1];
  const range = doc().createRange();
  if (first) range.setStart(first.n, first.at);
  if (last) range.setEnd(last.n, last.at);
  return range;
}

function litOn(range, field, k) {
  const sel = LIT[k];
  const walk = doc().createTreeWalker(range.commonAncestorContainer.nodeType === 3
    ? range.commonAncestorContainer.parentNode : range.commonAncestorContainer, 4);
  let seen = false;
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!range.intersectsNode(n) || !field.contains(n)) continue;
    const a = n === range.startContainer ? range.startOffset : 0;
    const b = n === range.endContainer ? range.endOffset : n.data.length;
    for (let i = a; i < b; i++) {
      const c = n.data[i];
      if (c === '\n' || c === '\u200b') continue;
      seen = true;
      const hit = n.parentElement && n.parentElement.closest(sel);
      if (!hit || !field.contains(hit)) return false;
    }
  }
  return seen;
}

function icon(path) {
  const svg = doc().createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  const p = doc().createElementNS(SVG, 'path');
  p.setAttribute('d', path);
  svg.appendChild(p);
  return svg;
}

// A bar over field, put in front of `before`. Options: place (the field's name for the journal), quote
// (show the quote button), parts (range -> the field elements it touches).
export function attach(field, before, options = {}) {
  const place = options.place || '';
  const parts = options.parts || (() => [field]);
  const bar = node('div', 'richBar');
  bar.hidden = true;
  const row = node('div', 'richButtons');
  const link = node('div', 'richLink');
  link.hidden = true;
  const input = node('input', 'richUrl');
  input.type = 'text';
  input.placeholder = 'Адрес ссылки';
  const done = button('richDone', '', 'Готово');
  const cancel = button('richCancel', '', 'Отмена');
  link.append(input, done, cancel);
  bar.append(row, link);
  before.parentNode.insertBefore(bar, before);

  const self = { bar, field, buttons: new Map(), asking: null };
  for (const b of BUTTONS) {
    if (b.k === 'q' && options.quote === false) continue;
    const el = button('richBtn', b.name);
    el.title = b.name;
    el.dataset.k = b.k;
    el.appendChild(icon(b.icon));
    el.addEventListener('pointerdown', (e) => e.preventDefault());
    el.addEventListener('mousedown', (e) => e.preventDefault());
    el.addEventListener('click', () => press(b));
    row.appendChild(el);
    self.buttons.set(b.k, el);
  }
  for (const el of [done, cancel]) el.addEventListener('pointerdown', (e) => e.preventDefault());

  const inField = (n) => n && (field === n || field.contains(n));

  function refresh() {
    const range = selectionRange();
    const shown = Boolean(self.asking) || Boolean(range && !range.collapsed && inField(doc().activeElement)
      && inField(range.startContainer) && inField(range.endContainer));
    bar.hidden = !shown;
    if (!shown || self.asking) return;
    for (const [k, el] of self.buttons) el.classList.toggle('lit', k !== 'clear' && litOn(range, field, k));
  }

  function segments(range) {
    return parts(range).map((el) => readSegment(el, range)).filter(Boolean);
  }

  function change(b, range, u) {
    const segs = segments(range);
    if (!segs.length) return;
    const on = decide(b.k, segs);
    if (on && b.k === 'a' && u === undefined) {
      ask(range);
      return;
    }
    for (const g of segs) {
      if (b.k === 'q' && g !== segs[0]) continue;
      apply(g.r, g.s, g.e, b.k, on, u);
    }
    const next = writeBack(segs);
    select(next);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    select(next);
    say('оформление: ' + place + ', ' + b.name.toLowerCase() + (b.k === 'clear' ? '' : on ? ' поставлен' : ' снят')
      + ', кусков ' + segs.length);
    refresh();
  }

  function press(b) {
    const range = selectionRange();
    if (!range || range.collapsed) return;
    change(b, range);
  }

  function ask(range) {
    self.asking = range.cloneRange();
    row.hidden = true;
    link.hidden = false;
    input.value = '';
    input.placeholder = 'Адрес ссылки';
    input.classList.remove('wrong');
    input.removeAttribute('aria-invalid');
    bar.hidden = false;
    input.focus();
  }

  function closeRow(back) {
    const kept = self.asking;
    self.asking = null;
    link.hidden = true;
    row.hidden = false;
    if (back && kept) {
      field.focus();
      select(kept);
    }
    refresh();
    return kept;
  }

  function confirm() {
    const url = Rich.safeUrl(input.value);
    if (!url) {
      input.value = '';
      input.placeholder = 'Нужен адрес сайта, например ' + EXAMPLE_SITE;
      input.classList.add('wrong');
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      return;
    }
    const kept = closeRow(true);
    if (kept) change(BUTTONS.find((b) => b.k === 'a'), kept, url);
  }

  done.addEventListener('click', confirm);
  cancel.addEventListener('click', () => closeRow(true));
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      confirm();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeRow(true);
    }
  });
  input.addEventListener('blur', (e) => {
    if (self.asking && !(e.relatedTarget && link.contains(e.relatedTarget))) closeRow(false);
  });
  field.addEventListener('focusin', () => { if (self.asking) closeRow(false); });
  doc().addEventListener('selectionchange', refresh);
  self.refresh = refresh;
  self.press = (k) => press(BUTTONS.find((b) => b.k === k));
  return self;
}

export const RichBar = { attach, covered, inline, quote, clear, decide, apply, marked, unmark, quoteLines };
