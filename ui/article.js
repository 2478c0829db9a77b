// The article model: blocks (paragraphs, headings, list items, quote and callout lines, rules, tables,
// pictures) turned into what is sent (a plain body, HTML for other clients when it fits, the document),
// into the nodes of a bubble or of the editor, and read back from the editor.
import { Rich } from './rich.js';
import { invoke } from './journal.js';
import { hooks } from './feed.js';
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
  for (const b of blocks || []) {
    if (textual(b)) out.push(para(b.t, b.h, edit));
    else if (b.t === 'hr') out.push(object('ahr', edit));
    else if (b.t === 'tb') {
      const el = object('atb', edit);
      el.dataset.rows = JSON.stringify(b.rows || []);
      el.appendChild(table(b.rows));
      out.push(el);
    } else if (b.t === 'img') {
      const el = object('apic', edit);
      el.dataset.block = JSON.stringify(b);
      const w = Number(b.w) || 1;
      const h = Number(b.h) || 1;
      el.style.aspectRatio = w + ' / ' + Math.min(h, 1.25 * w);
      if (picture) picture(b, el);
      out.push(el);
    } else if (b.t === 'slot' && edit) {
      const el = object('aslot', edit);
      el.textContent = 'Место под картинку';
      out.push(el);
    }
  }
  return dress(out);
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

export const Article = { LIMIT, PIC_BYTES, CALLS, outgoing, empty, withoutSlots, html, body, render, para, dress,
  fromEditor, call, inlineNodes, bubble };

export function start() {
  hooks.article = (d) => bubble(d);
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
