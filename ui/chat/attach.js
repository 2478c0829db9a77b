// Photos and files into the open chat: the paperclip menu, the windows shown before sending and files pasted
// into the field. The alert box over the page is alert.js's; `Attach` hands it on to the parts that use it.
import { node, button } from '../common/dom.js';
import { invoke, say } from '../common/journal.js';
import { errorText, showAlert, danger, alertOpen, closeAlert } from '../common/alert.js';
import { Rich } from '../common/rich.js';
import { Files } from '../feed/files.js';
import { Outbox } from '../feed/outbox.js';
import { RichBar } from './richbar.js';
import { hooks as feedHooks } from '../feed/feed.js';
const doc = () => globalThis.document;

export { DANGER, keyOf, errorText } from '../common/alert.js';

// --- the send windows --------------------------------------------------------------------------------------

export const DOC_MAX = 20 * 1024 * 1024;
const KINDS = 'Можно PDF, DOCX, XLSX, PPTX, ODT, ODS, TXT, CSV, ZIP, 7Z, RAR, MP3, M4A, OGG, FLAC, WAV, MP4, MOV, ' +
  'WEBM, MKV — до 20 МБ.';
const MODE_NOTE = {
  false: 'WebP до 2560 точек по длинной стороне: в разы легче, на экране не отличить.',
  true: 'Оригинал без сжатия, до 20 МБ каждое. У получателя — файлом.',
};

// What the page provides: the open chat, the composer field, whether the article card is open.
export const page = {
  open: () => null,
  field: () => null,
  article: () => false,
  todo: null,  // () opens the list window
  openArticle: null,  // (pasted blocks) opens the article card
  editor: null,  // the article card: note, caret, tidy, picture (set by the card)
};

// Previews of the pictures of an article, by their path in the send folder or the draft folder.
const previews = new Map();

const win = { el: null, kind: null, picked: [], listed: [], later: [], raw: false };
const $ = (id) => doc().getElementById(id);

function fits(it) {
  return it.doc && it.size <= DOC_MAX;
}

function build() {
  if (win.el && win.el.isConnected) return win.el;
  const el = node('div', 'sendSheet');
  el.id = 'sendSheet';
  el.hidden = true;
  const box = node('div', 'sendBox');
  box.id = 'sendBox';
  const title = node('h3', 'sendTitle');
  title.id = 'sendTitle';
  const strip = node('div', 'sendStrip');
  strip.id = 'sendStrip';
  const modes = node('div', 'sendModes');
  modes.id = 'sendModes';
  for (const [raw, text] of [[false, 'Сжать'], [true, 'Как файл']]) {
    const b = button('sendMode', '', text);
    b.dataset.raw = String(raw);
    b.addEventListener('click', () => {
      win.raw = raw;
      paintModes();
    });
    modes.appendChild(b);
  }
  const modeNote = node('div', 'sendModeNote');
  modeNote.id = 'sendModeNote';
  const list = node('div', 'sendList');
  list.id = 'sendList';
  const caption = node('div', 'sendCaption field');
  caption.id = 'sendCaption';
  caption.contentEditable = 'true';
  caption.dataset.placeholder = 'Подпись';
  caption.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    sendWindow();
  });
  caption.addEventListener('input', () => {
    if (!caption.textContent && !caption.querySelector('img')) caption.replaceChildren();
  });
  caption.addEventListener('paste', (e) => {
    const data = e.clipboardData;
    if (!data) return;
    e.preventDefault();
    const model = Rich.pasted(data.getData('text/plain'), data.getData('text/html'));
    const range = globalThis.getSelection().rangeCount ? globalThis.getSelection().getRangeAt(0) : null;
    if (!range) return;
    range.deleteContents();
    const frag = doc().createDocumentFragment();
    frag.append(...Rich.toDom(model));
    const last = frag.lastChild;
    range.insertNode(frag);
    if (last) {
      range.setStartAfter(last);
      range.collapse(true);
    }
  });
  const note = node('div', 'sendNote');
  note.id = 'sendNote';
  const bar = node('div', 'sendBar');
  const cancel = button('sendCancel', '', 'Отмена');
  cancel.id = 'sendCancel';
  cancel.addEventListener('click', () => closeWindow(true));
  const ok = button('primary sendGo', '', 'Отправить');
  ok.id = 'sendGo';
  ok.addEventListener('click', () => sendWindow());
  bar.append(cancel, ok);
  box.append(title, strip, modes, modeNote, list, caption, note, bar);
  RichBar.attach(caption, caption, { place: 'подпись' });
  el.appendChild(box);
  (doc().getElementById('card') || doc().body).appendChild(el);
  win.el = el;
  return el;
}

function paintModes() {
  for (const b of $('sendModes').children) b.classList.toggle('on', b.dataset.raw === String(win.raw));
  $('sendModeNote').textContent = MODE_NOTE[win.raw];
}

// The composer's text, trimmed and with its formatting, goes into the caption; the caret to its end.
function openWith(canSend) {
  const caption = $('sendCaption');
  const field = page.field();
  const model = field ? Rich.trim(Rich.fromDom(field)) : Rich.make('');
  caption.replaceChildren(...(model.t ? Rich.toDom(model) : []));
  win.el.hidden = false;
  if (!canSend) return;
  caption.focus();
  const range = doc().createRange();
  range.selectNodeContents(caption);
  range.collapse(false);
  const sel = globalThis.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

function drawStrip(pics) {
  $('sendStrip').replaceChildren(...pics.map((p) => {
    const tile = node('div', 'sendTile');
    tile.title = p.name;
    if (p.thumb) {
      const img = node('img', '');
      img.src = p.thumb;
      img.alt = '';
      img.title = p.name;
      tile.appendChild(img);
    }
    return tile;
  }));
}

function photosTitle() {
  const n = win.picked.length;
  $('sendTitle').textContent = n === 1 ? 'Фото' : n + ' фото — одним альбомом';
  $('sendNote').textContent = win.later.length
    ? 'Остальные файлы (' + win.later.length + ') — следующим окошком, после фото.' : '';
}

export function photosSheet(pics, rest) {
  if (!page.open() || page.article() || !pics.length) return;
  build();
  Object.assign(win, { kind: 'photos', picked: pics.slice(), listed: [], later: (rest || []).slice(), raw: false });
  for (const id of ['sendStrip', 'sendModes', 'sendModeNote', 'sendCaption', 'sendGo']) $(id).hidden = false;
  $('sendList').hidden = true;
  drawStrip(win.picked);
  paintModes();
  photosTitle();
  openWith(true);
}

function drawList() {
  const rows = win.listed.map((it) => {
    const row = node('div', 'sendRow');
    row.appendChild(node('span', 'sendName', it.name));
    const why = !it.doc ? 'такие не отправляются' : it.size > DOC_MAX ? 'больше 20 МБ' : '';
    row.appendChild(node('span', 'sendSize' + (why ? ' no' : ''), why || Files.size(it.size)));
    return row;
  });
  if (win.picked.length < win.listed.length) rows.push(node('div', 'sendRow kinds', KINDS));
  $('sendList').replaceChildren(...rows);
  const n = win.listed.length;
  $('sendTitle').textContent = n === 1 ? 'Файл' : 'Файлы: ' + n;
  const none = !win.picked.length;
  $('sendCaption').hidden = none;
  $('sendGo').hidden = none;
  $('sendNote').textContent = win.later.length
    ? 'Фото (' + win.later.length + ') — следующим окошком, после файлов.' : '';
}

export function docsSheet(looks) {
  if (!page.open() || page.article() || !looks.length) return;
  build();
  Object.assign(win, { kind: 'docs', listed: looks.slice(), picked: looks.filter(fits), later: [], raw: false });
  for (const id of ['sendStrip', 'sendModes', 'sendModeNote']) $(id).hidden = true;
  $('sendList').hidden = false;
  drawList();
  say('файлы в чат: выбрано ' + win.listed.length + ', подходят ' + win.picked.length);
  openWith(win.picked.length > 0);
}

function closeWindow(back) {
  if (!win.kind) return false;
  Object.assign(win, { kind: null, picked: [], listed: [], later: [], raw: false });
  win.el.hidden = true;
  $('sendList').replaceChildren();
  $('sendStrip').replaceChildren();
  $('sendCaption').replaceChildren();
  const field = page.field();
  if (back && field) field.focus();
  return true;
}

async function lookAt(paths) {
  try {
    return (await invoke('look', { paths })) || [];
  } catch {
    return [];
  }
}

// Files handed to the open chat: pictures first in the photos window, the rest after them.
export async function toChat(paths, fallback) {
  if (!page.open()) return;
  const items = await lookAt(paths);
  const pics = items.filter((it) => it.image);
  say('вложение в чат: файлов ' + items.length + ', картинок ' + pics.length);
  if (!items.length) {
    if (fallback) fallback();
    return;
  }
  if (!pics.length) docsSheet(items);
  else photosSheet(pics, items.filter((it) => !it.image));
}

// More files dropped onto an open window.
export async function addMore(paths) {
  const items = await lookAt(paths);
  if (!win.kind) return;
  const have = new Set([...win.picked, ...win.listed, ...win.later].map((it) => it.path));
  const fresh = items.filter((it) => !have.has(it.path));
  let joined = 0;
  if (win.kind === 'photos') {
    for (const it of fresh) {
      if (it.image) {
        win.picked.push(it);
        joined++;
      } else win.later.push(it);
    }
    drawStrip(win.picked);
    photosTitle();
  } else {
    for (const it of fresh) {
      if (it.image) win.later.push(it);
      else {
        win.listed.push(it);
        joined++;
      }
    }
    win.picked = win.listed.filter(fits);
    drawList();
  }
  say('в открытое окошко: файлов ' + items.length + ', новых ' + fresh.length + ', в него ' + joined +
    ', следом ' + win.later.length);
}

export async function sendWindow() {
  const open = page.open();
  if (!open || !win.kind || !win.picked.length) return;
  const caption = Rich.trim(Rich.fromDom($('sendCaption')));
  const text = caption.t ? Rich.body(caption) : '';
  const html = caption.t ? Rich.toHtml(caption) : null;
  const docs = win.kind === 'docs';
  const items = win.picked.slice();
  const paths = items.map((it) => it.path);
  const later = win.later.slice();
  const raw = win.raw;
  const room = open.room.id;
  const field = page.field();
  if (field) field.replaceChildren();
  closeWindow(false);
  const answer = Outbox.send({ docs, items, caption }, (job) => docs
    ? invoke('send_docs', { paths, job, text, html, room })
    : invoke('send_photos', { paths, raw, job, text, html, room }));
  if (later.length) {
    if (docs) photosSheet(later, []);
    else docsSheet(later);
  }
  try {
    const report = await answer;
    if (report && report.blocked && report.blocked.length) notSent(report.blocked, report.sent, report.total);
  } catch (e) {
    Attach.alert('Не отправлено', errorText(e));
    const now = page.open();
    const f = page.field();
    if (caption.t && now && now.room.id === room && f && !f.textContent) f.replaceChildren(...Rich.toDom(caption));
  }
}

export function notSent(blocked, sent, total) {
  const head = (none) => (sent > 0 ? 'Отправлено ' + sent + ' из ' + total : none);
  if (blocked.length === 1) {
    const [name, threat] = blocked[0];
    Attach.alert(head('Файл не отправлен'), 'В «' + name + '» антивирус нашёл угрозу: ' + threat +
      '. Такой файл отправить нельзя. Проверь компьютер своим антивирусом.');
    return;
  }
  Attach.alert(head('Файлы не отправлены'), 'Антивирус нашёл угрозу:\n' +
    blocked.map(([name, threat]) => '«' + name + '» — ' + threat).join('\n') +
    '\n\nТакие файлы отправить нельзя. Проверь компьютер своим антивирусом.');
}

// --- files from the clipboard ------------------------------------------------------------------------------

// The engine keeps copied files' addresses and clipboard pictures from the page's paste event, so the
// shell reads the clipboard: its kinds, its file addresses, and when there are none its picture, which it
// stores in the send folder as "Картинка." and its kind. Journals what the clipboard held.
export async function clipFiles() {
  let got = null;
  try {
    got = await invoke('paste_files');
  } catch {
    got = null;
  }
  const types = (got && got.types) || [];
  const addresses = ((got && got.uris) || []).map((l) => String(l).trim()).filter((l) => l.startsWith('file://'));
  const pictures = !addresses.length && got && got.picture ? [got.picture] : [];
  say('вставка: виды ' + (types.length ? types.join(', ') : 'нет') + '; адресов файлов ' + addresses.length +
    ', картинок ' + pictures.length);
  return { addresses, pictures };
}

// The paths of what clipFiles found: the addresses as they are, then the stored pictures.
export function fromClipboard({ addresses, pictures }) {
  return [...addresses, ...pictures];
}

// --- pictures into an article --------------------------------------------------------------------------------

const blankLine = (el) => Boolean(el && el.classList && el.classList.contains('ab') &&
  !el.textContent.replace(/\u200b/g, ''));

// The pictures prepared by the shell go into the slot, in place of an empty line or after the block `at`.
export async function toArticle(paths, slot, at) {
  const ed = page.editor;
  if (!paths || !paths.length || !ed || !page.article()) return;
  ed.note(paths.length > 1 ? 'Сжимаю картинки…' : 'Сжимаю картинку…');
  let answers;
  try {
    answers = (await invoke('article_pictures', { paths })) || [];
  } catch (e) {
    ed.note('Картинка не добавилась: ' + errorText(e) + '.', true);
    return;
  }
  if (!page.article()) return;
  const bad = answers.find((a) => a.error);
  ed.note(bad ? 'Картинка не добавилась: ' + bad.error + '.' : '', Boolean(bad));
  const blocks = answers.filter((a) => !a.error).map((a) => {
    if (a.preview) previews.set(a.path, a.preview);
    return { t: 'img', w: a.w, h: a.h, path: a.path };
  });
  say('картинки в статью: ' + blocks.length + ' из ' + answers.length + (slot ? ', в рамку' : ''));
  if (!blocks.length) return;
  const root = doc().getElementById('doc');
  const nodes = ed.render(blocks);
  if (slot && slot.parentNode === root) slot.replaceWith(...nodes);
  else if (at && at.parentNode === root && blankLine(at)) at.replaceWith(...nodes);
  else if (at && at.parentNode === root) at.after(...nodes);
  else root.append(...nodes);
  const last = nodes[nodes.length - 1];
  let next = last.nextSibling;
  if (!(next && next.classList && next.classList.contains('ab'))) {
    next = ed.line();
    last.after(next);
  }
  ed.caret(next, false);
  ed.tidy();
  ed.reveal(root, doc().getSelection().rangeCount ? doc().getSelection().getRangeAt(0) : null);
}

// A paste into the article: files and pictures on the clipboard go in after the caret's block; anything
// else goes back to the card as text through the fallback.
export function pasteArticle(data, fallback) {
  const ed = page.editor;
  const sel = doc().getSelection();
  const at = ed && sel.rangeCount ? ed.blockOf(sel.getRangeAt(0).startContainer) : null;
  clipFiles().then((found) => {
    const paths = fromClipboard(found);
    if (!paths.length) {
      if (fallback) fallback();
      return;
    }
    toArticle(paths, null, at).catch((e) => ed && ed.note('Картинка не добавилась: ' + errorText(e) + '.', true));
  });
  return true;
}

export const Attach = {
  preview: (path) => previews.get(path) || null,
  keep: (path, url) => previews.set(path, url),
  toArticle, pasteArticle,
  // A picture made in the page (the marked copy of a viewed one): stored, then as if dropped into the chat.
  async image(bytes, name) {
    const path = await invoke('stash', bytes, { headers: { 'x-name': encodeURIComponent(name) } });
    await toChat([path]);
  },
  alert: showAlert,
  danger,
  open: alertOpen,
  // A paste into the message field: it is taken while the shell reads the clipboard; file addresses or
  // a picture then go to the chat, anything else goes to the field as text through the fallback.
  pasteChat(data, fallback) {
    clipFiles().then((found) => {
      const paths = fromClipboard(found);
      if (!paths.length) {
        if (fallback) fallback();
        return;
      }
      toChat(paths, fallback);
    });
    return true;
  },
  escape() {
    return closeAlert() || closeWindow(true) || Boolean(clipHandle && clipHandle.close());
  },
  toChat, addMore, photosSheet, docsSheet, send: sendWindow, notSent, clipFiles, fromClipboard, page, win,
  clipMenu, pickPhotos, pickFiles, dropTarget, dropped,
};

// --- the paperclip menu and drops onto the card ------------------------------------------------------------

const HOVER_OPEN_MS = 150;
// The paperclip menu of the page, for Esc.
let clipHandle = null;
const HOVER_CLOSE_MS = 300;
const CLICK_AFTER_HOVER_MS = 500;

export function clipMenu(clip, menu, actions) {
  let timer = 0;
  let hoverOpened = 0;
  const show = (on) => {
    menu.hidden = !on;
    clip.setAttribute('aria-expanded', String(on));
  };
  const later = (fn, ms) => {
    clearTimeout(timer);
    timer = setTimeout(fn, ms);
  };
  for (const el of [clip, menu]) {
    el.addEventListener('pointerenter', (e) => {
      if (e.pointerType !== 'mouse') return;
      if (!menu.hidden) return clearTimeout(timer);
      later(() => {
        hoverOpened = Date.now();
        show(true);
      }, HOVER_OPEN_MS);
    });
    el.addEventListener('pointerleave', (e) => {
      if (e.pointerType === 'mouse') later(() => show(false), HOVER_CLOSE_MS);
    });
  }
  clip.addEventListener('click', () => {
    if (Date.now() - hoverOpened < CLICK_AFTER_HOVER_MS) return;
    clearTimeout(timer);
    show(menu.hidden);
  });
  for (const [text, run] of actions) {
    const item = button('clipItem', '', text);
    item.addEventListener('click', () => {
      show(false);
      run();
    });
    menu.appendChild(item);
  }
  clipHandle = { close: () => { const was = !menu.hidden; show(false); return was; } };
  return clipHandle;
}

export async function pickPhotos() {
  const paths = await invoke('pick', { many: true, docs: false }).catch(() => []);
  if (paths && paths.length) toChat(paths);
}

export async function pickFiles() {
  const paths = await invoke('pick', { many: true, docs: true }).catch(() => []);
  if (!paths || !paths.length) return;
  const items = await lookAt(paths);
  docsSheet(items);
}

// Files dragged onto the card: the window's box while one is open, else the card.
export function dropTarget(card, x, y) {
  if (!page.open()) return null;
  const under = doc().elementFromPoint(x, y);
  if (!under || !card.contains(under)) return null;
  if (page.article()) return (under.closest && under.closest('.aslot')) || card;
  return win.kind ? $('sendBox') : card;
}

export function dropped(card, paths, x, y) {
  const target = dropTarget(card, x, y);
  const article = page.article();
  say('перенос мышью: файлов ' + paths.length + ', ' +
    (!target ? 'мимо' : article ? 'в статью' : win.kind ? 'в окошко' : 'в чат'));
  if (!target) return;
  if (article && page.editor) {
    const under = doc().elementFromPoint(x, y);
    const slot = target.classList.contains('aslot') ? target : null;
    const sel = doc().getSelection();
    const at = page.editor.blockOf(under) || (sel.rangeCount ? page.editor.blockOf(sel.getRangeAt(0).startContainer) : null);
    toArticle(paths, slot, at);
    return;
  }
  if (win.kind) addMore(paths);
  else toChat(paths);
}

export function start() {
  // No window outlives the chat it was opened for.
  const reset = feedHooks.reset;
  feedHooks.reset = () => {
    if (reset) reset();
    closeWindow(false);
  };
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
