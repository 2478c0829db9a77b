// The article model: blocks (paragraphs, headings, list items, quote and callout lines, rules, tables,
// pictures) turned into what is sent (a plain body, HTML for other clients when it fits, the document),
// into the nodes of a bubble or of the editor, and read back from the editor.
import { entry } from '../common/dom.js';
import { Rich } from '../common/rich.js';
import { invoke } from '../common/journal.js';
import { hooks } from '../feed/feed.js';
import { Attach, DANGER, errorText } from './attach.js';
const doc = () => globalThis.document;

export const LIMIT = 40000;
export const PIC_BYTES = 450;
export const CALLS = ['cn', 'ct', 'ci', 'cw'];
export const CALL_NAMES = ['Заметка', 'Совет', 'Важно', 'Осторожно'];
const TEXTUAL = new Set(['p', 'h1', 'h2', 'ul', 'ol', 'q', ...CALLS]);
// Outline icons of the callouts: info circle, bulb, alert circle, alert triangle.
const CALL_ICONS = [
  ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 8h.01', 'M11 12h1v4h1'],
  ['M3 12h1m8-9v1m8 8h1M5.6 5.6l.7.7m12.1-.7-.7.7', 'M9 16a5 5 0 1 1 6 0 3.5 3.5 0 0 0-1 3 2 2 0 0 1-4 0 3.5 3.5 0 0 0-1-3',
    'M9.7 17h4.6'],
  ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 8v4', 'M12 16h.01'],
  ['M12 9v4', 'M10.4 3.9 2.3 17.6A1.9 1.9 0 0 0 3.9 20.5h16.2a1.9 1.9 0 0 0 1.6-2.9L13.6 3.9a1.9 1.9 0 0 0-3.2 0z',
    'M12 16h.01'],
];
export const EMPTY_TEXT = 'Пусто — напиши статью.';
export const TOO_BIG_TEXT = 'Статья не помещается в одно сообщение — сократи текст или раздели её на две.';

export function call(kind) {
  return CALLS.indexOf(kind);
}

const textual = (b) => b && TEXTUAL.has(b.t);
const lineOf = (h) => Rich.parse(h || '', false);
const plainOf = (h) => Rich.trim(lineOf(h)).t;
const bytes = (s) => new TextEncoder().encode(s).length;

// --- what is sent ------------------------------------------------------------------------------------------

function blank(b) {
  return b && ['p', 'h1', 'h2'].includes(b.t) && !String(b.h || '').trim();
}

// Slots go with the empty line that made room for them; empty lines at both ends go too.
export function withoutSlots(blocks) {
  const out = [];
  let skipBlank = false;
  for (const b of blocks || []) {
    if (b.t === 'slot') {
      if (blank(out[out.length - 1])) out.pop();
      else skipBlank = true;
      continue;
    }
    if (skipBlank && blank(b)) {
      skipBlank = false;
      continue;
    }
    skipBlank = false;
    out.push(b);
  }
  while (out.length && blank(out[out.length - 1])) out.pop();
  while (out.length && blank(out[0])) out.shift();
  return out;
}

export function empty(blocks) {
  for (const b of blocks || []) {
    if (['img', 'hr', 'tb'].includes(b.t)) return false;
    if (textual(b) && plainOf(b.h)) return false;
  }
  return true;
}

// The line's HTML as the rich-text model writes it, so nothing but its own tags goes out.
function lineHtml(h) {
  const r = lineOf(h);
  return Rich.inline(r, 0, r.t.length);
}

const esc = (s) => Rich.esc(s);

// HTML for clients that do not draw the blocks.
export function html(blocks) {
  const out = [];
  let open = null;  // 'ul', 'ol', 'q' or a callout kind
  const wrap = (kind) => {
    if (open === kind) return false;
    if (open) out.push(open === 'ul' ? '</ul>' : open === 'ol' ? '</ol>' : '</blockquote>');
    open = kind;
    if (kind) out.push(kind === 'ul' ? '<ul>' : kind === 'ol' ? '<ol>' : '<blockquote>');
    return true;
  };
  for (const b of blocks) {
    const c = call(b.t);
    const kind = ['ul', 'ol', 'q'].includes(b.t) || c >= 0 ? b.t : null;
    const started = wrap(kind);
    if (b.t === 'ul' || b.t === 'ol') out.push('<li>' + lineHtml(b.h) + '</li>');
    else if (b.t === 'q') out.push(lineHtml(b.h) + '<br>');
    else if (c >= 0) out.push((started ? '<b>' + CALL_NAMES[c] + ':</b> ' : '') + lineHtml(b.h) + '<br>');
    else if (b.t === 'h1') out.push('<h2>' + lineHtml(b.h) + '</h2>');
    else if (b.t === 'h2') out.push('<h3>' + lineHtml(b.h) + '</h3>');
    else if (b.t === 'hr') out.push('<hr>');
    else if (b.t === 'img') out.push('<p>[картинка]</p>');
    else if (b.t === 'tb') {
      out.push('<table>' + (b.rows || []).map((row, i) => '<tr>' + row.map((cell) =>
        (i === 0 ? '<th>' : '<td>') + esc(cell) + (i === 0 ? '</th>' : '</td>')).join('') + '</tr>').join('') +
        '</table>');
    } else out.push('<p>' + lineHtml(b.h) + '</p>');
  }
  wrap(null);
  return out.join('');
}

// The plain text, one line per block.
export function body(blocks) {
  const out = [];
  let n = 0;
  let prev = null;
  for (const b of blocks) {
    n = b.t === 'ol' ? n + 1 : 0;
    const c = call(b.t);
    if (b.t === 'hr') out.push('———');
    else if (b.t === 'img') out.push('[картинка]');
    else if (b.t === 'tb') for (const row of b.rows || []) out.push(row.join(' | '));
    else if (textual(b)) {
      const text = Rich.body(lineOf(b.h));
      const lead = b.t === 'ul' ? '• ' : b.t === 'ol' ? n + '. ' : b.t === 'q' ? '> '
        : c >= 0 && (!prev || prev.t !== b.t) ? CALL_NAMES[c] + ': ' : '';
      out.push(lead + text);
    }
    prev = b;
  }
  return out.join('\n');
}

export function outgoing(blocks) {
  const b = withoutSlots(blocks);
  if (empty(b)) return { error: EMPTY_TEXT };
  const d = { v: 1, b };
  const text = body(b);
  let markup = html(b);
  const pictures = b.filter((x) => x.t === 'img').length;
  const size = bytes(text) + bytes(JSON.stringify(d)) + pictures * PIC_BYTES;
  if (size + bytes(markup) > LIMIT) markup = null;
  if (size > LIMIT) return { error: TOO_BIG_TEXT };
  return { body: text, html: markup, doc: d };
}

// --- nodes -------------------------------------------------------------------------------------------------

const KEEP = new Set(['B', 'STRONG', 'I', 'EM', 'U', 'INS', 'S', 'DEL', 'STRIKE', 'CODE', 'A', 'SPAN', 'BR', 'SUB',
  'SUP']);

// Inline HTML reduced to the inline tags; a link keeps only a safe address, a span only the spoiler mark.
// Parsed inert: nothing in it runs or loads.
export function inlineNodes(h, edit) {
  const tpl = doc().createElement('template');
  tpl.innerHTML = String(h || '');
  const copy = (from, to) => {
    for (const n of [...from.childNodes]) {
      if (n.nodeType === 3) {
        to.appendChild(doc().createTextNode(n.nodeValue));
      } else if (n.nodeType === 1) {
        if (!KEEP.has(n.tagName)) {
          copy(n.content || n, to);
          continue;
        }
        const el = doc().createElement(n.tagName.toLowerCase());
        if (n.tagName === 'A') {
          const u = Rich.safeUrl(n.getAttribute('href') || n.getAttribute('data-href') || '');
          if (u) el.setAttribute(edit ? 'href' : 'data-href', u);
        } else if (n.tagName === 'SPAN' && n.hasAttribute('data-mx-spoiler')) {
          el.setAttribute('data-mx-spoiler', '');
        }
        copy(n, el);
        to.appendChild(el);
      }
    }
  };
  const frag = doc().createDocumentFragment();
  copy(tpl.content, frag);
  return frag;
}

export function para(kind, h, edit) {
  const el = doc().createElement('div');
  el.className = 'ab';
  el.dataset.t = TEXTUAL.has(kind) ? kind : 'p';
  el.appendChild(inlineNodes(h, edit));
  if (!el.textContent && !el.querySelector('br')) el.appendChild(doc().createElement('br'));
  return el;
}

function icon(c) {
  const svg = doc().createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'callic');
  svg.setAttribute('contenteditable', 'false');
  for (const d of CALL_ICONS[c]) {
    const p = doc().createElementNS('http://www.w3.org/2000/svg', 'path');
    p.setAttribute('d', d);
    svg.appendChild(p);
  }
  return svg;
}

const kindOf = (el) => (el && el.classList && el.classList.contains('ab') ? el.dataset.t : null);

// Numbers of list items and the edges and icons of callouts, after every change.
export function dress(nodes) {
  const list = [...nodes];
  let n = 0;
  list.forEach((el, i) => {
    const k = kindOf(el);
    n = k === 'ol' ? n + 1 : 0;
    if (!el.classList) return;
    if (k === 'ol') el.dataset.n = n + '.';
    else delete el.dataset.n;
    const c = call(k);
    const first = c >= 0 && kindOf(list[i - 1]) !== k;
    el.classList.toggle('first', first);
    el.classList.toggle('last', c >= 0 && kindOf(list[i + 1]) !== k);
    const has = el.querySelector(':scope > .callic');
    if (first && !has) el.insertBefore(icon(c), el.firstChild);
    if (!first && has) has.remove();
  });
  return list;
}

function object(cls, edit) {
  const el = doc().createElement('div');
  el.className = cls;
  if (edit) el.contentEditable = 'false';
  return el;
}

function table(rows) {
  const t = doc().createElement('table');
  (rows || []).forEach((row, i) => {
    const tr = doc().createElement('tr');
    for (const cell of row) {
      const c = doc().createElement(i === 0 ? 'th' : 'td');
      c.textContent = cell;
      tr.appendChild(c);
    }
    t.appendChild(tr);
  });
  return t;
}

export function render(blocks, edit, picture) {
  const out = [];
  for (const b of Array.isArray(blocks) ? blocks : []) {
    // Each block in its own guard: one that cannot be drawn is left out, and the rest of the article draws.
    const el = entry('статья', b && b.t, () => block(b, edit, picture));
    if (el) out.push(el);
  }
  return dress(out);
}

// One block's element, or null for a kind it does not draw.
function block(b, edit, picture) {
  if (textual(b)) return para(b.t, b.h, edit);
  if (b.t === 'hr') return object('ahr', edit);
  if (b.t === 'tb') {
    const el = object('atb', edit);
    el.dataset.rows = JSON.stringify(b.rows || []);
    el.appendChild(table(b.rows));
    return el;
  }
  if (b.t === 'img') {
    const el = object('apic', edit);
    el.dataset.block = JSON.stringify(b);
    const w = Number(b.w) || 1;
    const h = Number(b.h) || 1;
    el.style.aspectRatio = w + ' / ' + Math.min(h, 1.25 * w);
    if (picture) picture(b, el);
    return el;
  }
  if (b.t === 'slot' && edit) {
    const el = object('aslot', edit);
    el.textContent = 'Место под картинку';
    return el;
  }
  return null;
}

const json = (text, fallback) => {
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
};

// The editor's content back to blocks.
export function fromEditor(root) {
  const out = [];
  const lines = (kind, r) => {
    let text = r.t;
    let end = text.length;
    if (text.endsWith('\n')) end--;
    for (let s = 0; s <= end; ) {
      const e = Math.min(Rich.lineEnd(text, s), end);
      out.push({ t: kind, h: Rich.inline(r, s, e) });
      s = e + 1;
    }
  };
  for (const n of [...root.childNodes]) {
    if (n.nodeType === 3) {
      if (n.nodeValue.trim()) lines('p', Rich.pasted(n.nodeValue, ''));
      continue;
    }
    if (n.nodeType !== 1) continue;
    const cls = n.classList;
    if (cls.contains('ahr')) out.push({ t: 'hr' });
    else if (cls.contains('atb')) out.push({ t: 'tb', rows: json(n.dataset.rows, []) });
    else if (cls.contains('aslot')) out.push({ t: 'slot' });
    else if (cls.contains('apic')) {
      const b = json(n.dataset.block, null);
      if (b) out.push(b);
    } else {
      const kind = cls.contains('ab') && TEXTUAL.has(n.dataset.t) ? n.dataset.t : 'p';
      const copy = n.cloneNode(true);
      for (const i of copy.querySelectorAll('.callic')) i.remove();
      lines(kind, Rich.fromDom(copy));
    }
  }
  return out;
}

// --- pasted text into blocks ------------------------------------------------------------------------------

const BARS = /[\u2502\u2503\u2551\u2506\u2507\u250a\u250b\u00a6]/g;
const DASHES = '-=\u2500\u2501\u2550\u2504\u2505\u2508\u2509\u254c\u254d';
const SEPARATOR = /^\|?(\s*:?-+:?\s*\|)*\s*:?-+:?\s*\|?\s*$/;
const RULE = /^ {0,3}([-*_\u2014\u2500\u2501\u2550])(?: *\1){2,} *$/;
const HEADING = /^ {0,3}(#{1,6}) +/;
const QUOTE = /^ {0,3}(?:> ?)+/;
const NUMBERED = /^\s*\d{1,3}[.)]\s+/;
const WORD_ITEM = /^[ \t]*[o\u00a7\uf0a7\uf0b7\uf0d8\uf076\uf0fc][\u00a0\t][\u00a0 \t]*/;
const BULLET = /^\s*[-*+\u2022\u25e6\u25aa\u25ab\u2023\u25cf\u25cb\u25a0\u25a1\u00b7] +/;
const DASH_LINE = /^\s*[\u2013\u2014] +/;
const CALLOUT = /^\[!([A-Za-z]+)\][+-]?\s*/;
const WEB = /https?:\/\/[^\s<>"«»]+/g;
const WEB_TAIL = /[.,;:!?)»”'"]+$/;
const CALL_WORDS = [
  ['ct', ['tip', 'hint', 'success', 'check', 'done']],
  ['ci', ['important', 'question', 'help', 'faq', 'example']],
  ['cw', ['warning', 'caution', 'attention', 'danger', 'error', 'bug', 'failure', 'fail', 'missing']],
];

export function calloutOf(word) {
  const w = String(word).toLowerCase();
  for (const [kind, words] of CALL_WORDS) if (words.includes(w)) return kind;
  return 'cn';
}

function spanIn(r, k, s, e) {
  return r.sp.some((sp) => sp.k === k && sp.s <= s && e <= sp.e);
}

function overlaps(r, k, s, e) {
  return r.sp.some((sp) => sp.k === k && sp.s < e && sp.e > s);
}

// The web addresses of a text as [start, end) without their trailing punctuation.
function addresses(t) {
  const out = [];
  for (const m of t.matchAll(WEB)) {
    const text = m[0].replace(WEB_TAIL, '');
    out.push([m.index, m.index + text.length]);
  }
  return out;
}

// The inline Markdown marks of a plain paste, each kind in its turn, within one line.
const MARKS = [
  { k: 'm', re: /`([^`\n]+)`/g, open: 1, close: 1 },
  { k: 'a', re: /\[([^\]\n]+)\]\(([^)\s]+)\)/g, link: true },
  { k: 'b', re: /(\*\*|__)(?!\s)([^\n]+?)(?<!\s)\1/g, open: 2, close: 2 },
  { k: 's', re: /~~(?!\s)([^\n]+?)(?<!\s)~~/g, open: 2, close: 2 },
  { k: 'i', re: /(?<![\p{L}\p{N}*])\*(?![\s*])([^\n*]+?)(?<![\s*])\*(?![\p{L}\p{N}*])/gu, open: 1, close: 1 },
  { k: 'i', re: /(?<![\p{L}\p{N}_])_(?![\s_])([^\n_]+?)(?<![\s_])_(?![\p{L}\p{N}_])/gu, open: 1, close: 1 },
];

export function markdown(r) {
  for (const mark of MARKS) {
    const web = mark.k === 'm' || mark.k === 'a' ? [] : addresses(r.t);
    const found = [];
    for (const m of r.t.matchAll(mark.re)) {
      const s = m.index;
      const e = s + m[0].length;
      if (mark.k !== 'm' && overlaps(r, 'm', s, e)) continue;
      if (mark.k !== 'a' && overlaps(r, 'a', s, e)) continue;
      if (web.some(([ws, we]) => s <= we && e >= ws)) continue;
      found.push(m);
    }
    for (const m of found.reverse()) {
      const s = m.index;
      const e = s + m[0].length;
      if (mark.link) {
        const textEnd = s + 1 + m[1].length;
        Rich.cut(r, textEnd, e);
        Rich.cut(r, s, s + 1);
        const u = Rich.safeUrl(m[2]);
        if (u) Rich.add(r, s, textEnd - 1, 'a', u);
      } else {
        Rich.cut(r, e - mark.close, e);
        Rich.cut(r, s, s + mark.open);
        Rich.add(r, s, e - mark.open - mark.close, mark.k);
      }
    }
  }
  return r;
}

const cellText = (c) => c.replace(/\*\*|__|`/g, '').trim();

function cells(line) {
  if (line.split === '\t') return line.raw.split('\t').map(cellText);
  if (line.split === ' ') return line.raw.trim().split(/\s{2,}/).map(cellText);
  const hold = '\u0000';
  let t = line.norm.trim().replace(/\\\|/g, hold);
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => cellText(c.replaceAll(hold, '|')));
}

function classify(r, s, e) {
  const text = r.t.slice(s, e);
  const raw = text.replace(/[\u00a0\u202f]/g, ' ');
  const trimmed = raw.trim();
  const norm = trimmed.replace(BARS, '|');
  const line = { s, e, raw, norm, kind: 'text', type: null, cut: 0, split: null, dash: false, empty: !trimmed,
    drop: false, gap: false };
  const dashes = [...norm].filter((c) => DASHES.includes(c)).length;
  const knots = [...norm].filter((c) => c === '+' || c === '|' ||
    (c >= '\u2500' && c <= '\u257f' && !DASHES.includes(c))).length;
  let m;
  if (trimmed && spanIn(r, 'slot', s, e)) line.kind = 'picture';
  else if (norm.includes('|') && SEPARATOR.test(norm)) line.kind = 'sep';
  else if (trimmed && /^[-=+|:\s\u2500-\u257f]+$/.test(norm) && dashes >= 3 && knots >= 1) line.kind = 'sep';
  else if (norm.startsWith('|') && norm.indexOf('|', 1) > 0) Object.assign(line, { kind: 'row', split: '|' });
  else if (RULE.test(raw)) line.kind = 'rule';
  else if ((m = HEADING.exec(raw))) Object.assign(line, { type: m[1].length === 1 ? 'h1' : 'h2', cut: m[0].length });
  else if ((m = QUOTE.exec(raw)) && m[0].includes('>')) Object.assign(line, { type: 'q', cut: m[0].length });
  else if ((m = NUMBERED.exec(raw))) Object.assign(line, { type: 'ol', cut: m[0].length });
  else if ((m = WORD_ITEM.exec(text))) Object.assign(line, { type: 'ul', cut: m[0].length });
  else if ((m = BULLET.exec(raw))) Object.assign(line, { type: 'ul', cut: m[0].length });
  else if ((m = DASH_LINE.exec(raw))) Object.assign(line, { dash: true, cut: m[0].length });
  else if (e > s ? overlaps(r, 'q', s, e) : r.sp.some((sp) => sp.k === 'q' && sp.s <= s && s <= sp.e)) line.type = 'q';
  return line;
}

const free = (l) => l && l.kind === 'text' && !l.type && !l.dash;
const tabular = (l) => l.kind === 'row' || l.kind === 'sep';

function groupOf(l) {
  if (tabular(l)) return 'table';
  if (l.kind === 'rule' || l.kind === 'picture') return 'object';
  if (!l.type) return 'paragraph';
  if (l.type === 'h1' || l.type === 'h2') return 'heading';
  if (l.type === 'q' || call(l.type) >= 0) return 'quote';
  return l.type;
}

export function fromText(p, loose) {
  const r = { t: String(p.t || ''), sp: (p.sp || []).map((sp) => ({ ...sp })) };
  if (loose) markdown(r);
  const lines = [];
  for (let s = 0; ; ) {
    const e = Rich.lineEnd(r.t, s);
    lines.push(classify(r, s, e));
    if (e >= r.t.length) break;
    s = e + 1;
  }
  // Callouts: a run of quote lines whose first line carries the marker.
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].type !== 'q' || (i > 0 && lines[i - 1].type === 'q')) continue;
    const first = lines[i];
    const m = CALLOUT.exec(r.t.slice(first.s + first.cut, first.e));
    if (!m) continue;
    const kind = calloutOf(m[1]);
    first.cut += m[0].length;
    if (!r.t.slice(first.s + first.cut, first.e).trim()) first.drop = true;
    for (let j = i; j < lines.length && lines[j].type === 'q'; j++) lines[j].type = kind;
  }
  // Dash lines are items only beside another item.
  const listy = (l) => l && (l.dash || l.type === 'ul');
  const items = lines.map((l, i) => l.dash && (listy(lines[i - 1]) || listy(lines[i + 1])));
  lines.forEach((l, i) => {
    if (!l.dash) return;
    if (items[i]) l.type = 'ul';
    else l.cut = 0;
    l.dash = false;
  });
  // Rows without their outer bars, around a separator.
  lines.forEach((l, i) => {
    if (l.kind !== 'sep') return;
    const before = lines[i - 1];
    if (free(before) && before.norm.includes('|')) Object.assign(before, { kind: 'row', split: '|' });
    for (let j = i + 1; j < lines.length && free(lines[j]) && lines[j].norm.includes('|'); j++) {
      Object.assign(lines[j], { kind: 'row', split: '|' });
    }
  });
  // Plain tables: runs of lines that split into the same number of cells.
  const splits = ['|', '\t', ...(loose ? [' '] : [])];
  for (const split of splits) {
    const fits = (l) => free(l) && !l.empty && (split !== ' ' || spanIn(r, 'm', l.s, l.e));
    const count = (l) => cells({ ...l, split }).length;
    for (let i = 0; i < lines.length; ) {
      if (!fits(lines[i]) || count(lines[i]) < 2) {
        i++;
        continue;
      }
      let j = i + 1;
      while (j < lines.length && fits(lines[j]) && count(lines[j]) === count(lines[i])) j++;
      if (j - i >= 2) for (let k = i; k < j; k++) Object.assign(lines[k], { kind: 'row', split });
      i = j;
    }
  }
  // A table needs two lines and a row.
  for (let i = 0; i < lines.length; ) {
    if (!tabular(lines[i])) {
      i++;
      continue;
    }
    let j = i;
    while (j < lines.length && tabular(lines[j])) j++;
    const run = lines.slice(i, j);
    if (run.length < 2 || !run.some((l) => l.kind === 'row')) {
      for (const l of run) Object.assign(l, { kind: 'text', split: null, type: null, cut: 0 });
    }
    i = j;
  }
  // Bold lines as headings, in a plain paste of several lines.
  const filled = lines.filter((l) => !l.empty);
  if (loose && lines.length > 1) {
    const bold = (l) => {
      const t = r.t.slice(l.s, l.e).trim();
      if (!free(l) || t.length > 90 || /[.,;]$/.test(t)) return false;
      const spans = r.sp.filter((sp) => sp.k === 'b' && sp.s < l.e && sp.e > l.s);
      let letters = 0;
      for (let i = l.s; i < l.e; i++) {
        if (!/[\p{L}\p{N}]/u.test(r.t[i])) continue;
        letters++;
        if (!spans.some((sp) => sp.s <= i && i < sp.e)) return false;
      }
      return letters > 0;
    };
    const heads = filled.filter(bold);
    if (heads.length < filled.length) for (const l of heads) l.type = l === filled[0] ? 'h1' : 'h2';
  }
  // Documents separate their paragraphs by margins: an empty line between blocks that were apart.
  if (!loose) {
    let prev = null;
    for (const l of lines) {
      if (l.drop) continue;
      if (prev && !l.empty && !prev.empty) {
        const g = groupOf(l);
        if (g !== groupOf(prev) || ['paragraph', 'heading', 'object'].includes(g)) l.gap = true;
      }
      prev = l;
    }
  }
  // Bare addresses become links.
  for (const [s, e] of addresses(r.t)) {
    if (e - s >= 12 && !overlaps(r, 'a', s, e)) Rich.add(r, s, e, 'a', r.t.slice(s, e));
  }
  const out = [];
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    if (l.drop) continue;
    if (l.gap) out.push({ t: 'p', h: '' });
    if (tabular(l)) {
      const rows = [];
      for (; i < lines.length && tabular(lines[i]); i++) if (lines[i].kind === 'row') rows.push(cells(lines[i]));
      i--;
      const width = Math.max(1, ...rows.map((row) => row.length));
      out.push({ t: 'tb', rows: rows.map((row) => [...row, ...Array(width - row.length).fill('')]) });
    } else if (l.kind === 'rule') out.push({ t: 'hr' });
    else if (l.kind === 'picture') out.push({ t: 'slot' });
    else out.push({ t: l.type || 'p', h: Rich.inline(r, l.s + l.cut, l.e) });
  }
  return out;
}

export function counts(blocks) {
  const tables = blocks.filter((b) => b.t === 'tb').length;
  const heads = blocks.filter((b) => b.t === 'h1' || b.t === 'h2').length;
  const items = blocks.filter((b) => b.t === 'ul' || b.t === 'ol' || call(b.t) >= 0).length;
  return { tables, heads, items, article: tables > 0 || items >= 2 || heads >= 2 };
}

// --- articles in the feed --------------------------------------------------------------------------------

// A sent picture, fetched and checked by the core; a dangerous one shows its threat instead.
function feedPicture(b, el) {
  if (!b.file) return;
  invoke('article_image', { file: b.file }).then((url) => {
    if (typeof url !== 'string' || !url.startsWith('data:image/')) return;
    const img = doc().createElement('img');
    img.alt = '';
    img.src = url;
    el.replaceChildren(img);
    el.style.aspectRatio = '';
  }, (err) => {
    const d = DANGER.exec(errorText(err));
    if (!d) return;
    const warn = doc().createElement('button');
    warn.type = 'button';
    warn.className = 'photoDanger';
    warn.textContent = 'Опасный файл: ' + d[1];
    warn.addEventListener('click', (e) => {
      e.stopPropagation();
      Attach.danger(d[1]);
    });
    el.replaceChildren(warn);
  });
}

export function bubble(d) {
  const el = doc().createElement('div');
  el.className = 'article';
  el.append(...render(d.b, false, feedPicture));
  return el;
}

export const Article = { LIMIT, PIC_BYTES, CALLS, TEXTUAL, outgoing, empty, withoutSlots, html, body, render, para, dress,
  fromEditor, call, inlineNodes, bubble, fromText, counts };

export function start() {
  hooks.article = (d) => bubble(d);
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
