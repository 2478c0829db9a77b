// The open chat's feed: every "timeline" event carries the whole item list; the feed is rebuilt from it,
// keeping the elements of items that did not change.
import { invoke, listen, say } from '../common/journal.js';
import { askToOpen, hostOf, opensAtOnce } from '../common/ask_link.js';
import { clean, linkify, linkOf } from '../common/clean.js';
import { node } from '../common/dom.js';

// Drawing modules of other features plug in here; until they do, a plain stand-in is drawn.
export const hooks = {
  todo: null,      // (m) -> element: an in-chat list
  article: null,   // (doc, m) -> element
  voice: null,     // (m) -> element
  circle: null,    // (m) -> { el, len }
  ring: null,      // (host, fraction, on a picture)
  photos: null,    // (m) -> element: the photo or album
  files: null,     // (m) -> element: the file rows
  menu: null,      // (event, m, index)
  picking: null,   // () -> whether messages are being selected: a click then toggles one
  pickClick: null, // (id)
  mention: null,   // (event, address, link text) -> true when it took a click on a person's link
  outbox: null,    // (room) -> nodes of attachments still on their way
  tick: null,      // (room, tick) for the chat list's row
  toast: null,     // (text)
  reset: null,     // () when a chat is opened or closed: viewers, players, menus, editors
  articleOf: null, // (body) -> the document this page sent with that body, for own articles
  form: null,      // () -> the message form, hidden while the user may not write
  after: null,     // () after every drawing and scroll of the feed
  closeSheet: null, // () hides the chat sheet, before the media shelf jumps to a message
};

const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября',
  'октября', 'ноября', 'декабря'];
const BOTTOM_PX = 40;
const OLDER_PX = 300;
const FEW_ITEMS = 25;

export const state = { open: null, el: null };

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

// --- dates -------------------------------------------------------------------------------------------

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayOf(ms, now = new Date()) {
  const d = new Date(ms);
  if (sameDay(d, now)) return 'Сегодня';
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, y)) return 'Вчера';
  const text = d.getDate() + ' ' + MONTHS[d.getMonth()];
  return d.getFullYear() === now.getFullYear() ? text : text + ' ' + d.getFullYear();
}

export function time(ms) {
  const d = new Date(ms);
  return d.getHours() + ':' + String(d.getMinutes()).padStart(2, '0');
}

// --- faces -------------------------------------------------------------------------------------------

const faces = new Map();

// One request per user for the page's life; a failed one is forgotten so the next drawing asks again.
export function userFace(user) {
  if (!faces.has(user)) {
    faces.set(user, invoke('face', { user }).then((url) => url || null, () => {
      faces.delete(user);
      return null;
    }));
  }
  return faces.get(user);
}

// --- one bubble ----------------------------------------------------------------------------------------

export function chip(m, r) {
  const el = node('button', 'chip', r.key);
  el.type = 'button';
  if (r.count > 1) {
    el.classList.add('many');
    el.appendChild(node('span', 'count', String(r.count)));
    for (const who of r.who || []) {
      userFace(who).then((url) => {
        if (!url || !url.startsWith('data:image/')) return;
        const img = node('img', 'face');
        img.alt = '';
        img.src = url;
        el.appendChild(img);
      });
    }
  }
  if (r.mine) el.classList.add('mine');
  el.addEventListener('click', (e) => {
    e.stopPropagation();
    invoke('react', { id: m.id, key: r.key }).catch((err) => toast(String(err)));
  });
  return el;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
const PIN_PATH = 'M9 3h6l-1 6 3 3v2h-4v6l-1 1-1-1v-6H7v-2l3-3z';
const CLOCK_PATH = 'M12 4a8 8 0 1 0 0 16 8 8 0 0 0 0-16zM12 8v4l3 2';
const DOUBT_PATH = 'M12 3l8 3v5c0 5-3.5 8.5-8 10-4.5-1.5-8-5-8-10V6zM12 8v4M12 16v.01';
export const DOUBT_TEXT = 'Не удалось подтвердить отправителя';

// A small line icon; drawn, not a character, so it looks the same whatever fonts the system has.
function icon(cls, path) {
  const el = node('span', cls);
  const svg = doc().createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  const p = doc().createElementNS(SVG_NS, 'path');
  p.setAttribute('d', path);
  svg.appendChild(p);
  el.appendChild(svg);
  return el;
}

function toast(text) {
  if (hooks.toast) hooks.toast(text);
}

function dim(text) {
  return node('div', 'dim', text);
}

// The article blocks of an item: its own document, or for an own article not yet echoed the one sent.
export function art(m) {
  let d = m.doc;
  if (!d && m.own && hooks.articleOf) d = hooks.articleOf(m.body);
  return d && Array.isArray(d.b) ? d : null;
}

function textOf(m) {
  const el = node('div', m.html ? 'text html' : 'text');
  if (m.kind === 'emote') el.appendChild(node('b', 'emoteName', m.name + ' '));
  el.appendChild(m.html ? clean(m.html) : linkify(m.body));
  return el;
}

function replyBlock(m) {
  const r = m.reply;
  const el = node('div', 'quote');
  if (r.name) el.appendChild(node('div', 'qName', r.name));
  if (r.quote) el.appendChild(node('div', 'qText part', r.quote));
  else el.appendChild(node('div', 'qText', r.body || '…'));
  if (r.event) {
    el.addEventListener('click', (e) => {
      e.stopPropagation();
      jumpTo(r.event, r.quote ? { t: r.quote, at: r.at } : undefined);
    });
  }
  return el;
}

function fileRows(m) {
  if (hooks.files) return hooks.files(m);
  const box = node('div', 'files');
  for (const f of m.files) box.appendChild(node('div', 'file', f.name || 'Файл'));
  return box;
}

function photos(m) {
  if (hooks.photos) return hooks.photos(m);
  return node('div', 'photo');
}

function uploading(m) {
  return m.state === 'sending' && typeof m.upload === 'number' &&
    Boolean((m.media && m.media.length) || (m.files && m.files.length) || m.video);
}

function timeLine(m, lead) {
  const line = node('div', 'meta');
  if (m.pinned || (m.reacts && m.reacts.length) || lead) {
    const group = node('span', 'metaLead');
    if (lead) group.appendChild(lead);
    if (m.pinned) group.appendChild(icon('pinMark', PIN_PATH));
    for (const r of m.reacts || []) group.appendChild(chip(m, r));
    line.appendChild(group);
  }
  if (m.warn) {
    // The encryption could not tie this message to a device its sender vouches for.
    const doubt = icon('doubtMark', DOUBT_PATH);
    doubt.title = DOUBT_TEXT;
    line.appendChild(doubt);
  }
  const up = uploading(m);
  line.appendChild(node('span', 'stamp', up ? '' : (m.edited ? 'изменено · ' : '') + time(m.ts)));
  if (m.own) {
    // The mark keeps its place while empty, so the bubble does not narrow when the message goes out.
    const mark = node('span', 'sendMark');
    if (m.state === 'sending') {
      mark.appendChild(icon('clock', CLOCK_PATH));
      mark.title = 'Отправляю…';
    } else if (m.state === 'sent') {
      mark.textContent = m.read ? '✓✓' : '✓';
      mark.title = m.read ? 'Прочитано' : 'Доставлено';
      if (m.read) mark.classList.add('read');
    }
    line.appendChild(mark);
  }
  if (m.state === 'failed') line.appendChild(node('span', 'failed', ' · не отправлено'));
  return line;
}

// The content of a bubble by kind; answers the flags that shape the bubble.
function content(m, box) {
  const texts = ['text', 'notice', 'emote'];
  if (texts.includes(m.kind)) {
    const d = m.todo ? null : art(m);
    if (m.todo && hooks.todo) box.appendChild(hooks.todo(m));
    else if (d && hooks.article) box.appendChild(hooks.article(d, m));
    else box.appendChild(textOf(m));
    return {};
  }
  if (m.kind === 'locked') {
    box.appendChild(dim('Не расшифровано: ключа этого сообщения нет'));
    return {};
  }
  if (m.kind === 'image') {
    if (!m.media || !m.media.length) {
      box.appendChild(dim('Фото ' + (m.body || '')));
      return {};
    }
    const pic = photos(m);
    box.appendChild(pic);
    if (uploading(m) && hooks.ring) hooks.ring(pic, m.upload, true);
    if (m.files && m.files.length) box.appendChild(fileRows(m));
    return { picture: true, caption: true };
  }
  if (m.kind === 'file') {
    if (!m.files || !m.files.length) {
      box.appendChild(dim('Файл ' + (m.body || '')));
      return {};
    }
    const rows = fileRows(m);
    box.appendChild(rows);
    if (uploading(m) && hooks.ring) hooks.ring(rows, m.upload, false);
    return { caption: true };
  }
  if (m.kind === 'audio') {
    box.appendChild(m.audio && hooks.voice ? hooks.voice(m) : dim('Голосовое'));
    return {};
  }
  if (m.kind === 'circle') {
    const view = hooks.circle ? hooks.circle(m) : { el: node('div', 'circleVideo'), len: null };
    box.appendChild(view.el);
    if (uploading(m) && hooks.ring) hooks.ring(view.el, m.upload, true);
    return { circle: true, lead: view.len };
  }
  box.appendChild(dim(m.body || 'Сообщение этого вида пока не показываю'));
  return {};
}

export function bubble(m, withName) {
  const row = node('div', 'msgRow' + (m.own ? ' own' : ''));
  row.dataset.id = m.id;
  if (m.event) row.dataset.event = m.event;
  const box = node('div', 'bubble');
  row.appendChild(box);
  if (withName) box.appendChild(node('div', 'who', m.name));
  if (m.reply) box.appendChild(replyBlock(m));
  const shape = content(m, box);
  if (shape.picture) box.classList.add('pic');
  if (shape.circle) box.classList.add('circle');
  const tail = shape.picture ? node('div', 'under') : box;
  if (shape.caption) {
    const caption = textOf(m);
    if (caption.textContent || !shape.picture) tail.appendChild(caption);
  }
  tail.appendChild(timeLine(m, shape.lead));
  if (tail !== box) box.appendChild(tail);
  row.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    if (hooks.menu) hooks.menu(e, m, Number(row.dataset.photo || 0));
  });
  return row;
}

// --- the whole feed ---------------------------------------------------------------------------------------

function fromBottom(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight;
}

export function drawFeed() {
  const open = state.open;
  const el = state.el;
  if (!open || !el) return;
  const gap = fromBottom(el);
  const atBottom = gap < BOTTOM_PX || Boolean(open.endAfter);
  const nodes = [];
  let day = null;
  let prev = null;
  for (const m of open.items) {
    const d = dayOf(m.ts);
    if (d !== day) {
      nodes.push(node('div', 'day', d));
      day = d;
      prev = null;
    }
    const first = !prev || prev.sender !== m.sender;
    prev = m;
    const key = m.id + (first ? '|1' : '');
    const sig = JSON.stringify(m) + first;
    let kept = open.cache.get(key);
    if (!kept || kept.sig !== sig) {
      kept = { el: bubble(m, first && !m.own && !open.room.dm), sig };
      open.cache.set(key, kept);
    }
    nodes.push(kept.el);
  }
  if (hooks.outbox) nodes.push(...hooks.outbox(open.room.id));
  el.replaceChildren(...nodes);
  el.scrollTop = atBottom ? el.scrollHeight : el.scrollHeight - el.clientHeight - gap;
  const last = open.items[open.items.length - 1];
  if (open.endAfter && last && last.own && last.id !== open.endAfter) open.endAfter = '';
  markRead();
  if (hooks.after) hooks.after();
}

// Keeps the feed at its end until an own message newer than the current last one is drawn; answers the
// release, which stops holding unless a newer hold took over.
export function holdEnd() {
  const open = state.open;
  if (!open) return () => {};
  const last = open.items[open.items.length - 1];
  const token = last ? last.id : '\u0000';
  open.endAfter = token;
  if (state.el) state.el.scrollTop = state.el.scrollHeight;
  return () => {
    if (open.endAfter === token) open.endAfter = '';
  };
}

export function markRead() {
  const open = state.open;
  if (!open || !state.el || doc().visibilityState === 'hidden' || !open.items.length) return;
  if (fromBottom(state.el) >= BOTTOM_PX) return;
  const last = open.items[open.items.length - 1].id;
  if (last === open.lastSeen) return;
  open.lastSeen = last;
  invoke('read').catch(() => {
    if (state.open === open) open.lastSeen = '';
  });
}

// The open chat's row tick follows the feed's last item: none, 1 delivered, 2 read.
export function tickOf(open) {
  if (!open || open.room.saved) return 0;
  const last = open.items[open.items.length - 1];
  if (!last || !last.own || last.state !== 'sent') return 0;
  return last.read ? 2 : 1;
}

export function paintListTick(room) {
  if (hooks.tick && state.open && state.open.room.id === room) hooks.tick(room, tickOf(state.open));
}

export function onTimeline(payload) {
  const open = state.open;
  if (!open || !payload || payload.room !== open.room.id) return;
  open.items = Array.isArray(payload.items) ? payload.items : [];
  drawFeed();
  paintListTick(open.room.id);
  if (open.items.length < FEW_ITEMS && !open.start) older();
}

// The open chat's rights: kept whole for the message menu; they hide the form and lock selection.
export function onRights(payload) {
  const open = state.open;
  if (!open || !payload || payload.room !== open.room.id) return;
  open.rights = payload;
  if (state.el) state.el.classList.toggle('secure', payload.secure === true);
  const form = hooks.form ? hooks.form() : null;
  if (form) form.classList.toggle('mute', payload.write === false);
}

// --- paging back and jumping -----------------------------------------------------------------------------

export async function older() {
  const open = state.open;
  if (!open || open.loading || open.start) return;
  open.loading = true;
  try {
    const start = await invoke('older');
    if (state.open === open) open.start = start === true;
  } catch {
    // The next trigger tries again.
  }
  if (state.open === open) open.loading = false;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The wait after each page while looking for a message; tests shorten it.
export const jumpPause = { ms: 250 };

// Where the quoted fragment stands in the row's text: the occurrence nearest its offset, as a range over
// the text nodes; none when the message no longer holds it.
export function quoteRange(row, quote) {
  const text = row.querySelector('.bubble .text');
  if (!text || !quote || !quote.t) return null;
  const all = text.textContent;
  const at = Number(quote.at) || 0;
  let best = -1;
  for (let i = all.indexOf(quote.t); i >= 0; i = all.indexOf(quote.t, i + 1)) {
    if (best < 0 || Math.abs(i - at) < Math.abs(best - at)) best = i;
  }
  if (best < 0) {
    say('цитата: фразы в сообщении нет');
    return null;
  }
  const end = best + quote.t.length;
  const range = doc().createRange();
  const walk = doc().createTreeWalker(text, 4 /* text nodes */);
  let seen = 0;
  let started = false;
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const len = n.nodeValue.length;
    if (!started && best < seen + len) {
      range.setStart(n, best - seen);
      started = true;
    }
    if (started && end <= seen + len) {
      range.setEnd(n, end - seen);
      return range;
    }
    seen += len;
  }
  return null;
}

// Brings the fragment, else the row, into view: centred when it fits, else its top just under the feed's.
export function place(row, range) {
  const el = state.el;
  if (!el) return;
  const box = (range || row).getBoundingClientRect();
  const feed = el.getBoundingClientRect();
  const room = el.clientHeight - 24;
  const offset = box.top - feed.top;
  el.scrollTop += box.height <= room ? offset - (el.clientHeight - box.height) / 2 : offset - 12;
}

let quoteTimer = 0;

export function markQuote(range) {
  const highlights = globalThis.CSS && globalThis.CSS.highlights;
  if (!highlights || typeof globalThis.Highlight !== 'function') return;
  clearTimeout(quoteTimer);
  highlights.set('quote', new globalThis.Highlight(range));
  quoteTimer = setTimeout(() => highlights.delete('quote'), 3000);
}

export async function jumpTo(event, quote) {
  const open = state.open;
  for (let i = 0; i < 40 && state.open === open; i++) {
    const row = state.el && Array.from(state.el.querySelectorAll('.msgRow')).find((r) => r.dataset.event === event);
    if (row) {
      const range = quote ? quoteRange(row, quote) : null;
      place(row, range);
      row.classList.remove('flash');
      void row.offsetWidth;
      row.classList.add('flash');
      if (range) markQuote(range);
      return true;
    }
    if (open.start) break;
    await older();
    await sleep(jumpPause.ms);
  }
  if (state.open === open) toast('Сообщение не нашлось в истории чата.');
  return false;
}

// --- opening and closing ----------------------------------------------------------------------------------

export function mount(el) {
  state.el = el;
  el.addEventListener('scroll', () => {
    if (el.scrollTop < OLDER_PX) older();
    markRead();
    if (hooks.after) hooks.after();
  });
  // While messages are being selected a click on one toggles it instead of its usual action.
  el.addEventListener('click', (e) => {
    if (!hooks.picking || !hooks.picking()) return;
    const row = e.target.closest && e.target.closest('.msgRow');
    if (!row || !el.contains(row)) return;
    e.preventDefault();
    e.stopPropagation();
    if (hooks.pickClick) hooks.pickClick(row.dataset.id);
  }, true);
  el.addEventListener('click', (e) => {
    const url = linkOf(e.target);
    if (!url) return;
    e.preventDefault();
    e.stopPropagation();
    const a = e.target.closest('a');
    if (hooks.mention && !a.closest('[contenteditable="true"]') && hooks.mention(e, url, a.textContent)) return;
    const go = () => invoke('open_link', { url }).catch(() => {});
    if (opensAtOnce(url, a.textContent)) return go();
    // Its text shows another address, or none: it says where the click would really go.
    const host = /^mailto:/i.test(url) ? url.slice(7) : hostOf(url) || url;
    askToOpen(e, url, host, go);
  });
}

function resetOthers() {
  if (hooks.reset) hooks.reset();
}

export async function openChat(row) {
  resetOthers();
  const open = { room: row, items: [], start: false, loading: false, cache: new Map(), lastSeen: '', rights: null,
    endAfter: '' };
  state.open = open;
  if (state.el) {
    state.el.classList.remove('secure');
    state.el.textContent = '';
  }
  const form = hooks.form ? hooks.form() : null;
  if (form) form.classList.remove('mute');
  try {
    await invoke('open_chat', { id: row.id });
  } catch (e) {
    if (state.open !== open || !state.el) return;
    state.el.replaceChildren(node('p', 'note', String(e)));
  }
}

export function closeChat() {
  resetOthers();
  state.open = null;
  if (state.el) state.el.textContent = '';
  return invoke('close_chat').catch(() => {});
}

export function start(el = $('feed')) {
  // The page's module and the panel both start it; the second start of the same feed does nothing.
  if (!el || state.el === el) return;
  mount(el);
  listen('timeline', (e) => onTimeline(e.payload));
  listen('rights', (e) => onRights(e.payload));
  say('лента готова');
}

// The page loads this module beside the shell; tests import it without the bridge and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
