// The article editor: a card over the open chat that edits the chat's one article draft as blocks, its tool
// row, the typing shortcuts, Enter and paste inside it, the table window, the picture loader, the drafts
// (saved a moment after every change, when the card closes and when the panel hides) and sending.
import { node, button, svgIcon } from '../common/dom.js';
import { invoke, listen, say } from '../common/journal.js';
import { Rich } from '../common/rich.js';
import { Article } from './article.js';
import { Attach, DANGER, errorText } from './attach.js';
import { RichBar } from './richbar.js';
import { MsgMenu } from './msgmenu.js';
import { Menu } from '../common/menu.js';
import { hooks as feedHooks } from '../feed/feed.js';
import { onSignedOut } from '../common/session.js';
const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

export const SAVE_MS = 1500;
export const MAX_ROWS = 30;
export const MAX_COLS = 10;
export const MAX_PICS = 10;

// What the page provides: the open chat, hiding the chat under the card, redrawing the chat list, and the
// clock of the draft's save (a test turns it).
export const page = {
  open: () => null,          // () -> the open chat ({room}) or null
  title: () => '',           // (room) -> the chat's name
  cover: () => {},           // (on) hides the chat's feed, composer, header and pins under the card
  redraw: () => {},          // the chat list, when a draft line changed
  field: () => null,         // the message field, focused after closing
  later: (fn, ms) => setTimeout(fn, ms),
  cancel: (t) => clearTimeout(t),
  pick: (many) => invoke('pick', { many, docs: false }),
};

// Chat id to the draft's line for the chat list; plain text of an article sent from here to its document.
export const drafts = new Map();
export const sentArticles = new Map();
const pictures = new Map();

const st = { room: null, dirty: false, timer: 0, callRun: null, tb: null, sending: false };

const TOOLS = [
  ['head', 'Заголовок', ['M7 5v14', 'M17 5v14', 'M7 12h10', 'M5 5h4', 'M15 5h4', 'M5 19h4', 'M15 19h4']],
  ['ul', 'Список', ['M9 6h11', 'M9 12h11', 'M9 18h11', 'M5 6v.01', 'M5 12v.01', 'M5 18v.01']],
  ['ol', 'Нумерованный список', ['M11 6h9', 'M11 12h9', 'M12 18h8', 'M4 16a2 2 0 1 1 4 0c0 .6-.5 1-1 1.5L4 20h4',
    'M6 10V4L4 6']],
  ['q', 'Цитата', ['M10 11H6a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h3a1 1 0 0 1 1 1v6c0 2.7-1.3 4.3-4 5',
    'M19 11h-4a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h3a1 1 0 0 1 1 1v6c0 2.7-1.3 4.3-4 5']],
  ['call', 'Выноска', ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 8h.01', 'M11 12h1v4h1']],
  ['hr', 'Черта', ['M5 12h14']],
  ['pic', 'Картинка', ['M15 8h.01', 'M3 6a3 3 0 0 1 3-3h12a3 3 0 0 1 3 3v12a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3z',
    'M3 16l5-5c.9-.9 2.1-.9 3 0l5 5', 'M14 14l1-1c.9-.9 2.1-.9 3 0l3 3']],
  ['tb', 'Таблица', ['M3 5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z', 'M3 10h18',
    'M10 3v18']],
];
const TOOL_KIND = { ul: 'ul', ol: 'ol', q: 'q' };

// --- the blocks and the caret ------------------------------------------------------------------------------

const OBJECTS = ['ahr', 'atb', 'aslot', 'apic'];
const isText = (el) => Boolean(el && el.classList && el.classList.contains('ab'));
const isObject = (el) => Boolean(el && el.classList && OBJECTS.some((c) => el.classList.contains(c)));
const kindOf = (el) => (isText(el) ? el.dataset.t : null);
const textOf = (el) => String(el ? el.textContent : '').replace(/\u200b/g, '');
const lineBreak = () => doc().createElement('br');
const paragraph = () => Article.para('p', '', true);

export function isOpen() {
  const card = $('article');
  return Boolean(card && !card.hidden);
}

function selRange() {
  const s = globalThis.getSelection && globalThis.getSelection();
  return s && s.rangeCount ? s.getRangeAt(0) : null;
}

// The top-level block holding the node, or null.
export function blockOf(n) {
  const root = $('doc');
  if (!root) return null;
  while (n && n.parentNode !== root) n = n.parentNode;
  return n || null;
}

// The caret at the start or the end of a block (before the line break an empty one holds).
export function caret(el, atEnd) {
  const r = doc().createRange();
  r.selectNodeContents(el);
  r.collapse(!atEnd);
  if (atEnd && el.lastChild && el.lastChild.nodeName === 'BR') r.setStartBefore(el.lastChild);
  const s = globalThis.getSelection();
  s.removeAllRanges();
  s.addRange(r);
}

// Scrolls the article so the range shows with a small margin; a range with no height is measured by the
// nearest element that has one, else the article goes to its end.
export function reveal(field, range) {
  let box = range ? range.getBoundingClientRect() : null;
  if (!box || !box.height) {
    let el = range ? range.startContainer : null;
    if (el && el.nodeType !== 1) el = el.parentNode;
    while (el && el !== field && !el.getBoundingClientRect().height) el = el.parentNode;
    box = el && el !== field ? el.getBoundingClientRect() : null;
  }
  if (!box) {
    field.scrollTop = field.scrollHeight;
    return;
  }
  const outer = field.getBoundingClientRect();
  if (box.top - 4 < outer.top) field.scrollTop -= outer.top - box.top + 4;
  else if (box.bottom + 4 > outer.bottom) field.scrollTop += box.bottom - outer.bottom + 4;
}

function revealCaret() {
  const r = selRange();
  if (r) reveal($('doc'), r);
}

// Loose nodes become paragraphs, an empty article gets one, and numbers and callout edges follow.
export function tidy() {
  const root = $('doc');
  if (!root) return;
  const r = selRange();
  const keep = r && root.contains(r.startContainer) ? [r.startContainer, r.startOffset] : null;
  for (const n of [...root.childNodes]) {
    if (isText(n) || isObject(n)) continue;
    if (n.nodeName === 'BR') {
      n.remove();
      continue;
    }
    const p = paragraph();
    p.replaceChildren();
    n.replaceWith(p);
    if (n.nodeName === 'DIV' || n.nodeName === 'P') {
      p.append(...n.childNodes);
      if (keep && keep[0] === n) keep[0] = p;
    } else p.appendChild(n);
  }
  for (const el of root.children) if (isText(el) && !el.textContent && !el.querySelector('br')) el.appendChild(lineBreak());
  if (!root.firstChild) root.appendChild(paragraph());
  if (keep && root.contains(keep[0])) {
    const [c, o] = keep;
    const max = c.nodeType === 3 ? c.nodeValue.length : c.childNodes.length;
    const back = doc().createRange();
    back.setStart(c, Math.min(o, max));
    back.collapse(true);
    const s = globalThis.getSelection();
    s.removeAllRanges();
    s.addRange(back);
  }
  Article.dress([...root.children]);
  changed();
}

function put(el, at) {
  const root = $('doc');
  if (at && at.parentNode === root && isText(at) && !textOf(at)) at.replaceWith(el);
  else if (at && at.parentNode === root) at.after(el);
  else root.appendChild(el);
}

// An object into the article at a block, with an empty line after it and the caret there.
export function insertObject(el, at) {
  put(el, at);
  let next = el.nextSibling;
  if (!(kindOf(next) === 'p' && !textOf(next))) {
    next = paragraph();
    el.after(next);
  }
  $('doc').focus();
  caret(next, false);
  tidy();
  revealCaret();
}

// --- the card ----------------------------------------------------------------------------------------------

function build() {
  if ($('article')) return $('article');
  const card = node('div', 'artCard');
  card.id = 'article';
  card.hidden = true;
  const head = node('div', 'artHead');
  head.append(node('span', 'artTitle', 'Статья'), node('span', 'artChat'));
  head.lastChild.id = 'docChat';
  const body = node('div', 'art');
  body.id = 'doc';
  body.contentEditable = 'true';
  body.spellcheck = true;
  const tools = node('div', 'artTools');
  tools.id = 'doctools';
  for (const [id, title, paths] of TOOLS) {
    const b = button('artTool', title);
    b.dataset.tool = id;
    b.title = title;
    b.appendChild(svgIcon(paths));
    // The article keeps the focus and its selection.
    b.addEventListener('pointerdown', (e) => e.preventDefault());
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', () => tool(id));
    tools.appendChild(b);
  }
  const bar = node('div', 'artBar');
  const note = node('span', 'artNote');
  note.id = 'docnote';
  const erase = button('artErase', 'Стереть черновик');
  erase.id = 'docErase';
  erase.title = 'Стереть черновик';
  erase.appendChild(svgIcon(['M4 7h16', 'M10 11v6', 'M14 11v6', 'M5 7l1 12a2 2 0 0 0 2 2h8a2 2 0 0 0 2-2l1-12',
    'M9 7V4h6v3']));
  erase.addEventListener('click', askErase);
  const cancel = button('artCancel', '', 'Закрыть');
  cancel.id = 'docCancel';
  cancel.addEventListener('click', () => closeArticle());
  const send = button('primary artSend', '', 'Отправить');
  send.id = 'docSend';
  send.addEventListener('click', () => sendArticle());
  bar.append(note, erase, cancel, send);
  card.append(head, body, tools, bar);
  ($('card') || doc().body).appendChild(card);
  RichBar.attach(body, tools, { place: 'статья', quote: false });
  wire(body);
  return card;
}

export function note(text, bad) {
  const el = $('docnote');
  if (!el) return;
  el.textContent = text || '';
  el.classList.toggle('bad', Boolean(bad && text));
}

export async function openArticle(blocks) {
  const open = page.open();
  if (!open) return;
  const room = open.room.id;
  build();
  const draft = await load(room);
  const now = page.open();
  if (!now || now.room.id !== room || isOpen()) return;
  const pasted = blocks || [];
  const content = [...(draft || []), ...pasted];
  const root = $('doc');
  root.replaceChildren(...Article.render(content.length ? content : [{ t: 'p', h: '' }], true, picture));
  st.room = null;  // tidying the fresh content is no change
  tidy();
  page.cover(true);
  $('article').hidden = false;
  $('docChat').textContent = now.room.name || page.title(room) || '';
  note('');
  root.focus();
  const last = [...root.children].reverse().find(isText) || root.lastElementChild;
  if (last) caret(last, true);
  begin(room, pasted.length > 0);
}

export function closeArticle() {
  if (!isOpen()) return false;
  leave();
  $('article').hidden = true;
  $('doc').replaceChildren();
  page.cover(false);
  const field = page.field();
  if (field) field.focus();
  return true;
}

async function sendArticle() {
  const send = $('docSend');
  if (!page.open() || !st.room || send.disabled) return;
  const out = Article.outgoing(Article.fromEditor($('doc')));
  if (out.error) return note(out.error, true);
  const room = st.room;
  setSending(true);
  note('Отправляю…');
  sentArticles.set(out.body, out.doc);
  try {
    await invoke('send_article', { body: out.body, html: out.html, doc: out.doc, room });
    sent(room);
    if (isOpen()) closeArticle();
  } catch (e) {
    note('Не отправилось: ' + errorText(e), true);
  }
  setSending(false);
}

function setSending(on) {
  st.sending = on;
  $('docSend').disabled = on;
  for (const b of $('doctools').querySelectorAll('.artTool')) b.disabled = on;
}

// --- the picture loader ------------------------------------------------------------------------------------

function lost(el) {
  el.classList.add('lost');
  el.replaceChildren(node('span', 'apicNote', 'Картинка не загрузилась'));
}

function show(el, url) {
  const img = node('img', '');
  img.alt = '';
  img.src = url;
  el.replaceChildren(img);
}

export function picture(b, el) {
  if (b.path) {
    const url = Attach.preview(b.path);
    return url ? show(el, url) : lost(el);
  }
  if (!b.file) return lost(el);
  const key = JSON.stringify(b.file);
  if (!pictures.has(key)) pictures.set(key, invoke('article_image', { file: b.file }));
  pictures.get(key).then((url) => show(el, String(url)), (e) => {
    const d = DANGER.exec(errorText(e));
    if (!d) {
      pictures.delete(key);
      return lost(el);
    }
    el.classList.add('danger');
    el.replaceChildren(node('span', 'apicNote', 'Опасная картинка: ' + d[1]));
    el.addEventListener('click', () => Attach.danger(d[1]));
  });
}

// --- the tools ---------------------------------------------------------------------------------------------

// The text blocks from the selection's start block to its end block; a caret between blocks takes the next.
function selectedLines() {
  const root = $('doc');
  const r = selRange();
  if (!r || !root.contains(r.startContainer)) return [];
  const at = (c, o) => (c === root ? root.childNodes[Math.min(o, root.childNodes.length - 1)] : blockOf(c));
  const a = at(r.startContainer, r.startOffset);
  const z = at(r.endContainer, r.endOffset) || a;
  const out = [];
  for (let n = a; n; n = n.nextSibling) {
    if (isText(n)) out.push(n);
    if (n === z) break;
  }
  return out;
}

// The run of lines of one kind around the given ones.
function runAround(lines) {
  const k = kindOf(lines[0]);
  let a = lines[0];
  let z = lines[lines.length - 1];
  while (kindOf(a.previousSibling) === k) a = a.previousSibling;
  while (kindOf(z.nextSibling) === k) z = z.nextSibling;
  const out = [];
  for (let n = a; n; n = n.nextSibling) {
    out.push(n);
    if (n === z) break;
  }
  return out;
}

export function setType(id) {
  let lines = selectedLines();
  if (!lines.length) return;
  const first = kindOf(lines[0]);
  let kind;
  if (id === 'head') kind = first === 'h1' ? 'h2' : first === 'h2' ? 'p' : 'h1';
  else if (id === 'call') {
    const live = st.callRun && st.callRun.length && st.callRun.every((n) => n.isConnected && isText(n));
    if (live) lines = st.callRun;
    else if (Article.call(first) >= 0) lines = runAround(lines);
    const c = Article.call(kindOf(lines[0]));
    kind = c === Article.CALLS.length - 1 ? 'p' : Article.CALLS[c + 1];
    st.callRun = lines;
  } else {
    kind = TOOL_KIND[id];
    if (lines.every((n) => kindOf(n) === kind)) kind = 'p';
  }
  for (const n of lines) n.dataset.t = kind;
  tidy();
}

function tool(id) {
  if (st.sending || !isOpen()) return;
  const r = selRange();
  const root = $('doc');
  const at = r && root.contains(r.startContainer) ? blockOf(r.startContainer) : null;
  if (id === 'hr') insertObject(Article.render([{ t: 'hr' }], true)[0], at);
  else if (id === 'pic') pickPictures(at);
  else if (id === 'tb') tableEdit(null, at);
  else {
    setType(id);
    if (id !== 'call') st.callRun = null;
  }
}

function highlight() {
  const tools = $('doctools');
  if (!tools) return;
  const r = selRange();
  const root = $('doc');
  const k = r && root.contains(r.startContainer) ? kindOf(blockOf(r.startContainer)) : null;
  const lit = k === 'h1' || k === 'h2' ? 'head' : Article.call(k) >= 0 ? 'call' : k;
  for (const b of tools.querySelectorAll('.artTool')) b.classList.toggle('on', b.dataset.tool === lit);
}

async function pickPictures(at) {
  const paths = await Promise.resolve(page.pick(true)).catch(() => []);
  if (!paths || !paths.length || !isOpen()) return;
  await Attach.toArticle(paths.slice(0, MAX_PICS), null, at);
  if (paths.length > MAX_PICS) {
    note('Картинок за раз — не больше ' + MAX_PICS + ', добавлены первые ' + MAX_PICS + '.');
  }
}

// --- typing: shortcuts and Enter ---------------------------------------------------------------------------

const MARKS = [[/^#$/, 'h1'], [/^#{2,3}$/, 'h2'], [/^[-*+]$/, 'ul'], [/^\d{1,3}[.)]$/, 'ol'], [/^>$/, 'q']];

function shortcut(ch) {
  const r = selRange();
  if (!r || !r.collapsed) return false;
  const b = blockOf(r.startContainer);
  if (kindOf(b) !== 'p') return false;
  const before = doc().createRange();
  before.setStart(b, 0);
  before.setEnd(r.startContainer, r.startOffset);
  const text = before.toString().replace(/\u200b/g, '').replace(/\u00a0/g, ' ');
  if (ch === ' ' && text.endsWith(' ')) {
    const mark = text.slice(0, -1);
    const found = MARKS.find(([re]) => re.test(mark));
    if (!found) return false;
    before.deleteContents();
    b.dataset.t = found[1];
    if (!b.textContent && !b.querySelector('br')) b.appendChild(lineBreak());
    caret(b, false);
    tidy();
    say('разметка в статье: «' + mark + '» — вид ' + found[1]);
    return true;
  }
  if ('-*_'.includes(ch) && text === ch.repeat(3)) {
    const after = doc().createRange();
    after.setStart(r.startContainer, r.startOffset);
    after.setEnd(b, b.childNodes.length);
    if (after.toString()) return false;
    b.replaceChildren(lineBreak());
    insertObject(Article.render([{ t: 'hr' }], true)[0], b);
    say('разметка в статье: «' + text + '» — черта');
    return true;
  }
  return false;
}

function emptyInline(el) {
  if (!el.textContent) el.replaceChildren(lineBreak());
}

function enter() {
  const root = $('doc');
  const r = selRange();
  if (!r || !root.contains(r.startContainer)) return;
  r.deleteContents();
  const b = r.startContainer === root ? root.childNodes[r.startOffset - 1] || null : blockOf(r.startContainer);
  if (!isText(b)) {
    const p = paragraph();
    if (b) b.after(p);
    else root.appendChild(p);
    caret(p, false);
    tidy();
    return;
  }
  if (b.dataset.t !== 'p' && !textOf(b)) {
    b.dataset.t = 'p';
    caret(b, false);
    tidy();
    return;
  }
  const tail = doc().createRange();
  tail.setStart(r.startContainer, r.startOffset);
  tail.setEnd(b, b.childNodes.length);
  const rest = tail.extractContents();
  for (const i of rest.querySelectorAll('.callic')) i.remove();
  const kind = b.dataset.t === 'h1' || b.dataset.t === 'h2' ? 'p' : b.dataset.t;
  const next = Article.para(kind, '', true);
  next.replaceChildren(rest);
  emptyInline(next);
  emptyInline(b);
  b.after(next);
  caret(next, false);
  tidy();
  next.scrollIntoView({ block: 'nearest' });
}

// --- paste into the article --------------------------------------------------------------------------------

function tagSummary(html) {
  const tpl = doc().createElement('template');
  tpl.innerHTML = String(html || '');
  const counts = new Map();
  for (const el of tpl.content.querySelectorAll('*')) {
    const t = el.tagName.toLowerCase();
    counts.set(t, (counts.get(t) || 0) + 1);
  }
  return counts.size ? [...counts].map(([t, n]) => t + ' ' + n).join(', ') : 'нет';
}

// The clipboard's text as blocks: structured HTML as the page showed it, anything else read loosely.
export function pasteModel(text, html) {
  const structured = Boolean(html) && Rich.structural(html);
  const model = structured ? Rich.structured(html) : Rich.pasted(text, html);
  return { structured, model, blocks: model.t ? Article.fromText(model, !structured) : [] };
}

export function pasteText(text, html) {
  const { structured, blocks } = pasteModel(text, html);
  if (!blocks.length) return;
  const c = Article.counts(blocks);
  say('вставка в статью: HTML ' + (html ? 'да' : 'нет') + (structured ? ' (со строением)' : '') + ', блоков ' +
    blocks.length + ', таблиц ' + c.tables + ', пунктов ' + c.items + ', заголовков ' + c.heads + ', теги ' +
    tagSummary(html));
  placeBlocks(blocks);
}

function placeBlocks(blocks) {
  const root = $('doc');
  const r = selRange();
  const inside = r && root.contains(r.startContainer);
  const b = inside ? blockOf(r.startContainer) : null;
  if (blocks.length === 1 && blocks[0].t === 'p' && inside) {
    r.deleteContents();
    const frag = doc().createDocumentFragment();
    frag.append(Article.inlineNodes(blocks[0].h, true));
    const last = frag.lastChild;
    r.insertNode(frag);
    if (last) {
      r.setStartAfter(last);
      r.collapse(true);
    }
    tidy();
    revealCaret();
    return;
  }
  const nodes = Article.render(blocks, true, picture);
  if (!b || b === root) root.append(...nodes);
  else if (isObject(b)) b.after(...nodes);
  else if (!textOf(b)) b.replaceWith(...nodes);
  else {
    r.deleteContents();
    const tail = doc().createRange();
    tail.setStart(r.startContainer, r.startOffset);
    tail.setEnd(b, b.childNodes.length);
    const rest = tail.extractContents();
    for (const i of rest.querySelectorAll('.callic')) i.remove();
    const after = Article.para(b.dataset.t, '', true);
    after.replaceChildren(rest);
    b.after(...nodes);
    if (after.textContent.trim()) nodes[nodes.length - 1].after(after);
    if (!textOf(b).trim()) b.remove();
  }
  const last = nodes[nodes.length - 1];
  if (isText(last)) caret(last, true);
  tidy();
  revealCaret();
}

// --- objects: menus and the table window -------------------------------------------------------------------

function objectMenu(e, el) {
  const title = node('div', 'menuTitle', el.classList.contains('apic') ? 'Картинка' : 'Черта');
  Menu.show(e, [title, Menu.act(null, 'Удалить', () => {
    el.remove();
    tidy();
  }, false, 'danger')]);
}

function tableEdit(existing, at) {
  Menu.close();
  const rows = existing ? JSON.parse(existing.dataset.rows || '[]') : [['', '', ''], ['', '', ''], ['', '', '']];
  const width = Math.max(1, ...rows.map((r) => r.length));
  st.tb = { node: existing, at, rows: rows.map((r) => [...r, ...Array(width - r.length).fill('')]) };
  const box = node('div', 'askBox tbBox');
  box.id = 'tbBox';
  const card = node('div', 'askCard tbCard');
  const grid = node('div', 'tbGrid');
  const read = () => {
    st.tb.rows = [...grid.children].map((tr) => [...tr.children].map((c) => c.value));
  };
  const draw = () => {
    grid.replaceChildren(...st.tb.rows.map((row, i) => {
      const tr = node('div', 'tbRow');
      for (const cell of row) {
        const f = node('textarea', 'tbCell' + (i === 0 ? ' head' : ''));
        f.rows = 1;
        f.value = cell;
        tr.appendChild(f);
      }
      return tr;
    }));
  };
  const change = (fn) => () => {
    read();
    fn(st.tb.rows);
    draw();
  };
  const tools = node('div', 'tbTools');
  const act = (label, fn, cls) => {
    const b = button('askBtn' + (cls ? ' ' + cls : ''), '', label);
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      fn();
    });
    return b;
  };
  tools.append(
    act('Строка +', change((r) => { if (r.length < MAX_ROWS) r.push(Array(r[0].length).fill('')); })),
    act('Строка −', change((r) => { if (r.length > 1) r.pop(); })),
    act('Столбец +', change((r) => { if (r[0].length < MAX_COLS) for (const row of r) row.push(''); })),
    act('Столбец −', change((r) => { if (r[0].length > 1) for (const row of r) row.pop(); })));
  const bar = node('div', 'askBar');
  if (existing) bar.appendChild(act('Удалить', () => {
    closeTable();
    removeObject(existing);
  }, 'danger'));
  bar.append(act('Отмена', closeTable), act('Готово', () => {
    read();
    const { node: el, at: place } = st.tb;
    const cells = st.tb.rows.map((r) => r.map((c) => c.replace(/[\r\n]+/g, ' ').trim()));
    closeTable();
    const filled = cells.some((r) => r.some((c) => c));
    if (!filled) {
      if (el) removeObject(el);
      return;
    }
    const fresh = Article.render([{ t: 'tb', rows: cells }], true)[0];
    if (el && el.isConnected) {
      el.replaceWith(fresh);
      tidy();
    } else insertObject(fresh, place);
  }, 'primary'));
  card.append(node('h3', '', 'Таблица'), node('p', '', 'Первая строка — шапка.'), grid, tools, bar);
  box.appendChild(card);
  box.addEventListener('click', (e) => { if (e.target === box) closeTable(); });
  doc().body.appendChild(box);
  draw();
  const first = grid.querySelector('textarea');
  if (first) first.focus();
}

function removeObject(el) {
  if (!el.isConnected) return;
  el.remove();
  tidy();
}

function closeTable() {
  const box = $('tbBox');
  st.tb = null;
  if (!box) return false;
  box.remove();
  return true;
}

// --- wiring the article ------------------------------------------------------------------------------------

function wire(root) {
  root.addEventListener('keydown', (e) => {
    st.callRun = null;
    if (e.key !== 'Enter' || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    if (!st.sending) enter();
  });
  root.addEventListener('mousedown', () => { st.callRun = null; });
  root.addEventListener('input', (e) => {
    if (!st.sending && e.inputType === 'insertText' && e.data && e.data.length === 1 && shortcut(e.data)) return;
    tidy();
  });
  root.addEventListener('paste', (e) => {
    const data = e.clipboardData;
    if (!data) return;
    e.preventDefault();
    if (st.sending) return;
    const text = data.getData('text/plain');
    const html = data.getData('text/html');
    Attach.pasteArticle(data, () => { if (isOpen()) pasteText(text, html); });
  });
  // Text dragged into the article goes in at the drop point as a paste would.
  root.addEventListener('drop', (e) => {
    const data = e.dataTransfer;
    if (!data || [...(data.types || [])].includes('Files')) return;
    const text = data.getData('text/plain');
    if (!text) return;
    e.preventDefault();
    if (st.sending) return;
    const at = doc().caretRangeFromPoint ? doc().caretRangeFromPoint(e.clientX, e.clientY) : null;
    if (at) {
      const s = globalThis.getSelection();
      s.removeAllRanges();
      s.addRange(at);
    }
    pasteText(text, data.getData('text/html'));
  });
  root.addEventListener('click', (e) => {
    if (st.sending) return;
    const el = e.target.closest && e.target.closest('.atb, .apic, .ahr, .aslot');
    if (!el || el.parentNode !== root) return;
    if (el.classList.contains('atb')) tableEdit(el, el);
    else if (el.classList.contains('aslot')) {
      Promise.resolve(page.pick(false)).then((paths) => {
        if (paths && paths.length && isOpen()) Attach.toArticle(paths.slice(0, 1), el, el);
      }, () => {});
    } else if (!el.classList.contains('danger')) objectMenu(e, el);
  });
  doc().addEventListener('selectionchange', highlight);
}

// --- drafts ------------------------------------------------------------------------------------------------

// The draft's line in the chat list: the first text, else what comes first of a table and a picture.
export function title(blocks) {
  for (const b of blocks) {
    if (!Article.TEXTUAL.has(b.t)) continue;
    const t = Rich.parse(b.h || '', false).t.replace(/\u200b/g, '').trim();
    if (t) return t.split('\n')[0];
  }
  const first = blocks.find((b) => b.t === 'tb' || b.t === 'img');
  return first ? (first.t === 'tb' ? 'таблица' : 'картинка') : '';
}

export async function load(room) {
  try {
    const d = await invoke('draft_load', { room });
    if (!d) return null;
    for (const [path, url] of Object.entries(d.previews || {})) Attach.keep(path, url);
    return Array.isArray(d.b) ? d.b : null;
  } catch (e) {
    note('Черновик не открылся: ' + errorText(e) + '.', true);
    return null;
  }
}

export function begin(room, added) {
  st.room = room;
  st.dirty = false;
  st.callRun = null;
  highlight();
  if (added) changed();
}

export function changed() {
  highlight();
  if (!st.room) return;
  st.dirty = true;
  page.cancel(st.timer);
  st.timer = page.later(() => flush(), SAVE_MS);
}

export async function flush() {
  page.cancel(st.timer);
  st.timer = 0;
  const room = st.room;
  if (!room || !st.dirty || !$('doc')) return;
  st.dirty = false;
  const blocks = Article.fromEditor($('doc'));
  if (Article.empty(blocks)) {
    if (drafts.delete(room)) page.redraw();
    await invoke('draft_erase', { room }).catch(() => {});
    return;
  }
  const line = title(blocks);
  try {
    await invoke('draft_save', { room, title: line, blocks });
    drafts.set(room, line);
    page.redraw();
  } catch (e) {
    if (st.room === room) note('Черновик не сохранился: ' + errorText(e) + '.', true);
  }
}

export function leave() {
  const saving = flush();
  st.room = null;
  closeTable();
  return saving;
}

export function sent(room) {
  page.cancel(st.timer);
  st.timer = 0;
  st.dirty = false;
  if (st.room === room) st.room = null;
  drafts.delete(room);
  page.redraw();
  invoke('draft_erase', { room }).catch(() => {});
}

function askErase() {
  if (!st.room || st.sending) return;
  MsgMenu.ask('Стереть черновик?', 'Статья и картинки в ней удалятся с компьютера.', [['Отмена', '', null],
    ['Стереть', 'danger', eraseDraft]]);
}

function eraseDraft() {
  const room = st.room;
  if (!room) return;
  const root = $('doc');
  root.replaceChildren(paragraph());
  page.cancel(st.timer);
  st.timer = 0;
  st.dirty = false;
  if (drafts.delete(room)) page.redraw();
  invoke('draft_erase', { room }).catch(() => {});
  note('');
  root.focus();
  caret(root.firstChild, false);
  Article.dress([...root.children]);
}

export function escape() {
  return closeTable();
}

export const ArtEdit = { page, drafts, sentArticles, load, begin, leave, sent, changed, escape, flush, title,
  openArticle, closeArticle, note, blockOf, caret, tidy, picture, reveal, insertObject, setType, isOpen,
  pasteText, pasteModel, tags: tagSummary, tool: (id) => tool(id), st, render: (blocks) => Article.render(blocks, true, picture),
  line: paragraph };

export async function start() {
  Attach.page.openArticle = (blocks) => openArticle(blocks);
  Attach.page.article = () => isOpen();
  Attach.page.editor = ArtEdit;
  feedHooks.articleOf = (text) => sentArticles.get(text) || null;
  // A chat that opens or closes takes the card with it; what was typed stays as its draft.
  const reset = feedHooks.reset;
  feedHooks.reset = () => {
    if (reset) reset();
    closeArticle();
  };
  listen('panel', (e) => { if (e.payload === false) flush(); });
  try {
    const list = (await invoke('drafts')) || {};
    for (const [room, line] of Object.entries(list)) drafts.set(room, String(line));
    if (drafts.size) page.redraw();
  } catch {
    // no drafts to show
  }
}

// Signed out: the drafts were the account's and the sign-out erased them; the card closes without saving.
onSignedOut(() => {
  page.cancel(st.timer);
  st.timer = 0;
  st.dirty = false;
  closeArticle();
  drafts.clear();
  pictures.clear();
});

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
