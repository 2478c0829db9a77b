// The news feed tab: the posts of the channels the owner's AI server collects. The column lists the
// channels (of the chosen theme) with their post counts and the "Темы" bar; the card shows the posts, the
// oldest on top, keeps the reading place of every view and offers "N новых" at its bottom. Posts, titles
// and names are the server's texts: they reach the page as text, entities as elements built here, links
// as `data-href` pieces for the page's handler, and only http and https targets are links at all.
import { invoke, say } from '../common/journal.js';
import { askToOpen, hostOf } from '../common/ask_link.js';
import { Menu } from '../common/menu.js';
import { entry } from '../common/dom.js';
import { onSignedOut } from '../common/session.js';

export const timings = { refreshMs: 5 * 60 * 1000, pauseMs: 60000, seenMs: 250, placeMs: 400, noteMs: 4000,
  againMs: 8000, sheetInMs: 150, sheetOutMs: 300, hoverClickMs: 500 };
export const limits = { page: 30, cutChars: 400, cutLines: 8, coverPx: 320, nearPx: 600, seenPx: 48, themeName: 40 };

// The messenger's own link hosts: its links open without asking.
export const OWN_HOSTS = ['t.me', 'telegram.me', 'telegram.dog'];
export const LINK_FORM = 't.me';

export const hooks = {
  showCard: () => {},
  hideCard: () => {},
  header: () => {},
  now: () => Date.now(),
  channelHost: 'https://t.me',
  // The message menu's share sheet, link copying and question window, wired by the panel.
  share: () => {},
  copyLink: () => {},
  ask: () => {},
};

const errText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

// --- pure rules -------------------------------------------------------------------------------------------

// канал, канала, каналов.
export function channels(n) {
  const t = n % 100;
  const u = n % 10;
  if (u === 1 && t !== 11) return n + ' канал';
  if (u >= 2 && u <= 4 && (t < 12 || t > 14)) return n + ' канала';
  return n + ' каналов';
}

// The fold point of a post's text, or -1 when it shows whole.
export function foldAt(text) {
  const s = String(text ?? '');
  let at = Math.min(s.length, limits.cutChars);
  let breaks = 0;
  for (let i = 0; i < s.length; i++) {
    if (s[i] !== '\n') continue;
    if (++breaks === limits.cutLines) {
      at = Math.min(at, i);
      break;
    }
  }
  if (s.length <= at) return -1;
  const space = s.lastIndexOf(' ', at - 1);
  if (space > at * 0.7) at = space;
  return at;
}

// An address as a link target: "http://" before one without a scheme; only http and https are links.
export function target(url) {
  let u = String(url ?? '').trim();
  if (!u) return null;
  if (!/^[a-z][a-z0-9+.-]*:/i.test(u)) u = 'http://' + u;
  return /^https?:\/\//i.test(u) ? u : null;
}

// The host of a link in lower case, a leading www label dropped; null when it does not parse.
export { hostOf };

// A post's address: the messenger's private-post form turns public when the channel has a user name.
export function postAddress(post, chan) {
  const link = String(post?.link ?? '');
  const m = /^(?:https?:\/\/)?(?:www\.)?(?:t\.me|telegram\.me|telegram\.dog)\/c\/\d+\/(\d+)(?:[?#].*)?$/i.exec(link);
  const user = String(chan?.user ?? '');
  if (m && /^[A-Za-z0-9_]+$/.test(user)) return hooks.channelHost + '/' + user + '/' + m[1];
  return link;
}

// The address the card's source button opens for a channel, or ''.
export function sourceOf(chan, posts) {
  if (!chan) return '';
  if (chan.site || chan.rss) return String(chan.site || chan.rss);
  if (/^[A-Za-z0-9_]+$/.test(String(chan.user ?? ''))) return hooks.channelHost + '/' + chan.user;
  const newest = posts.find((p) => p.chan === chan.id && p.link);
  return newest ? String(newest.link) : '';
}

const OWN_LINK = /^(?:https?:\/\/)?(?:www\.)?(?:t\.me|telegram\.me|telegram\.dog)\/\S+$/i;
const AT_NAME = /^@[A-Za-z][A-Za-z0-9_]{3,31}$/;
const BARE_NAME = /^[A-Za-z][A-Za-z0-9_]{3,31}$/;
const DOMAIN = /^[\p{L}\p{N}-]+(?:\.[\p{L}\p{N}-]+)+(?:\/\S*)?$/u;

// The channel links in a text, in the order they first appear, each once.
export function links(text) {
  const out = [];
  for (const line of String(text ?? '').split(/\r\n|\r|\n/)) {
    const words = line.split(/[\s,;]+/).map((w) => w.replace(/^[([<«"'“„‘]+/, '').replace(/[)\]>»"'”’.]+$/, ''))
      .filter(Boolean);
    for (const w of words) {
      let taken = null;
      const web = /^https?:\/\/([^/\s?#]+)/i.exec(w);
      if (OWN_LINK.test(w) || AT_NAME.test(w) || (web && web[1].includes('.'))) taken = w;
      else if (words.length === 1 && BARE_NAME.test(w)) taken = '@' + w;
      else if (words.length === 1 && DOMAIN.test(w)) taken = 'https://' + w;
      if (taken && !out.includes(taken)) out.push(taken);
    }
  }
  return out;
}

// Failures that mean nobody can answer the rest: the loop stops there.
const STOPS = ['Мозг не ответил', 'Служба Дрелта не ответила', 'ещё не вошли'];

// Adds the links one by one; `step(i, count)` before each.
export async function addLinks(list, kind, step = () => {}) {
  const batch = { added: 0, had: 0, changed: 0, title: '', failed: [], reasons: [], stop: '' };
  for (let i = 0; i < list.length; i++) {
    const link = list[i];
    if (batch.stop) {
      batch.failed.push(link);
      continue;
    }
    step(i, list.length);
    try {
      const a = await invoke('brain', { path: '/feed/channels/add', body: { link, kind } });
      const was = a && a.was !== undefined ? a.was : null;
      if (was === null) batch.added++;
      else if (was === kind) batch.had++;
      else batch.changed++;
      if (a && a.channel && a.channel.title) batch.title = String(a.channel.title);
    } catch (e) {
      const why = errText(e);
      batch.failed.push(link);
      if (STOPS.some((s) => why.startsWith(s))) batch.stop = why;
      else batch.reasons.push({ link, why });
    }
  }
  say('лента: ' + kind + ', добавлено ' + batch.added + ', были ' + batch.had + ', сменили вид ' + batch.changed +
    ', не вышло ' + batch.failed.length);
  stale();
  return batch;
}

export function summary(batch, asked, kind) {
  const place = kind === 'audio' ? 'в плеере' : 'в ленте';
  const lines = [];
  if (asked === 1 && !batch.failed.length) {
    const tail = batch.had ? ' (уже был).' : batch.changed ? ' (вид сменён).' : '.';
    lines.push('«' + (batch.title || 'Канал') + '» — ' + place + tail);
  } else if (batch.added || batch.had || batch.changed) {
    let t = place[0].toUpperCase() + place.slice(1) + ': новых ' + batch.added;
    if (batch.had) t += ', уже были ' + batch.had;
    if (batch.changed) t += ', сменили вид ' + batch.changed;
    lines.push(t + '.');
  }
  for (const r of batch.reasons) lines.push(r.link + ' — ' + r.why);
  if (batch.stop) lines.push('Прервалось: ' + batch.stop + '. Что не добавилось, осталось в поле.');
  return lines.join('\n');
}

// The HTML a formatted copy carries: no buttons, icons, pictures, covers or "ещё" links; link pieces as real
// links (http and https only); no class, style or picture-name attribute; line breaks as <br>.
export function copyHtml(frag, doc = globalThis.document) {
  const box = doc.createElement('div');
  box.appendChild(frag);
  for (const e of box.querySelectorAll('button, svg, img, .cover, .more, script, style')) e.remove();
  for (const e of box.querySelectorAll('*')) {
    if (e.tagName === 'A') {
      const href = target(e.getAttribute('data-href'));
      for (const a of [...e.attributes]) e.removeAttribute(a.name);
      if (href) e.setAttribute('href', href);
      continue;
    }
    for (const a of [...e.attributes]) e.removeAttribute(a.name);
  }
  const walker = doc.createTreeWalker(box, 4);
  const texts = [];
  while (walker.nextNode()) texts.push(walker.currentNode);
  for (const t of texts) {
    if (!t.data.includes('\n')) continue;
    const parts = t.data.split('\n');
    const frag2 = doc.createDocumentFragment();
    parts.forEach((part, i) => {
      if (i) frag2.appendChild(doc.createElement('br'));
      if (part) frag2.appendChild(doc.createTextNode(part));
    });
    t.replaceWith(frag2);
  }
  return box.innerHTML;
}

const TAGS = { b: 'b', i: 'i', u: 'u', s: 's', c: 'code' };

// The text cut at every start and end of an entity (UTF-16 offsets), each piece wrapped in the elements of
// the entities covering it, the first entity innermost.
export function formatted(text, ents, doc = globalThis.document) {
  const s = String(text ?? '');
  const out = doc.createDocumentFragment();
  const list = (Array.isArray(ents) ? ents : []).filter((e) => e && Number.isInteger(e.o) && Number.isInteger(e.l) &&
    e.l > 0 && e.o >= 0 && e.o < s.length).map((e) => ({ ...e, end: Math.min(s.length, e.o + e.l) }));
  const cuts = new Set([0, s.length]);
  for (const e of list) {
    cuts.add(e.o);
    cuts.add(e.end);
  }
  const points = [...cuts].sort((a, b) => a - b);
  for (let k = 0; k + 1 < points.length; k++) {
    const [a, b] = [points[k], points[k + 1]];
    let piece = doc.createTextNode(s.slice(a, b));
    for (const e of list) {
      if (e.o > a || e.end < b) continue;
      let wrap = null;
      if (TAGS[e.t]) wrap = doc.createElement(TAGS[e.t]);
      else if (e.t === 'a') {
        wrap = doc.createElement('a');
        const href = target(e.url || s.slice(e.o, e.end));
        if (href) wrap.setAttribute('data-href', href);
      }
      if (!wrap) continue;
      wrap.appendChild(piece);
      piece = wrap;
    }
    out.appendChild(piece);
  }
  return out;
}

// A post is new when it is later than its channel's mark, or than the overall one while its channel has none.
export function isNew(post, seen, seenBy) {
  const mark = seenBy && Object.prototype.hasOwnProperty.call(seenBy, post.chan) ? seenBy[post.chan] : seen;
  return Number(post.date) > Number(mark || 0);
}

const MONTHS = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];

export function postTime(date, now = new Date(hooks.now())) {
  const d = new Date(Number(date) * 1000);
  const hm = d.getHours() + ':' + String(d.getMinutes()).padStart(2, '0');
  const day = (x) => x.getFullYear() + '-' + x.getMonth() + '-' + x.getDate();
  if (day(d) === day(now)) return hm;
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  if (day(d) === day(y)) return 'вчера, ' + hm;
  return d.getDate() + ' ' + MONTHS[d.getMonth()] + ', ' + hm;
}

// `shown` grown by pages of 30 until it holds the post at `index`.
export function pageFor(index, shown) {
  let n = shown;
  while (index >= n) n += limits.page;
  return n;
}

// --- state ------------------------------------------------------------------------------------------------

const store = {
  get(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    } catch {
      // a storage failure is ignored
    }
  },
};

function readJson(key, fallback) {
  try {
    const v = JSON.parse(store.get(key) ?? 'null');
    return v && typeof v === 'object' ? v : fallback;
  } catch {
    return fallback;
  }
}

export const state = {
  on: false,
  me: null,
  posts: [],
  chans: [],
  themes: [],
  collector: '',
  error: '',
  loading: false,
  loadedAt: 0,
  chan: null,
  theme: 'all',
  seen: 0,
  seenBy: {},
  shown: limits.page,
  opened: new Set(),
  places: new Map(),
  key: null,
  signature: '',
  placing: false,
  note: null,
  sheet: false,
  naming: null,
  viewer: null,
};
const pictures = new Map();
const avatars = new Map();
let timer = 0;

export function restore() {
  state.chan = store.get('newsChan');
  state.theme = store.get('newsTheme') || 'all';
  state.seen = Number(store.get('newsSeen') || 0);
  state.seenBy = readJson('newsSeenBy', {});
}

const $ = (id) => document.getElementById(id);
const allowed = () => Boolean(state.me && state.me.owner === true && state.me.port);
const news = () => state.chans.filter((c) => c && c.kind !== 'audio');
const themeOf = (c) => (state.themes.some((t) => t.id === c.folder) ? c.folder : null);
const chanOf = (id) => state.chans.find((c) => c.id === id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A status note for the header, for 4 s.
export function setNote(text) {
  state.note = { text: String(text), until: hooks.now() + timings.noteMs };
  hooks.header();
  setTimeout(() => hooks.header(), timings.noteMs + 100);
}

// --- loading ----------------------------------------------------------------------------------------------

function takeChannels(list) {
  if (Array.isArray(list?.items)) state.chans = list.items;
  if (Array.isArray(list?.folders)) state.themes = list.folders;
  if (state.chan && !news().some((c) => c.id === state.chan)) setChan(null);
  if (!['all', 'none'].includes(state.theme) && !state.themes.some((t) => t.id === state.theme)) setTheme('all');
  if (state.theme === 'none' && !news().some((c) => !themeOf(c))) setTheme('all');
}

export async function refresh(force = false) {
  if (state.loading) return;
  if (!force && hooks.now() - state.loadedAt < timings.pauseMs) return;
  state.loading = true;
  hooks.header();
  try {
    state.me = await invoke('who');
    if (allowed()) {
      const newest = state.posts.length ? Math.max(...state.posts.map((p) => Number(p.date) || 0)) : 0;
      const feedArgs = newest ? { path: '/feed', query: { after: String(newest) } } : { path: '/feed' };
      const [list, feed] = await Promise.all([invoke('brain', { path: '/feed/channels' }), invoke('brain', feedArgs)]);
      takeChannels(list);
      const alive = new Set(Array.isArray(feed?.ids) ? feed.ids : []);
      const byId = new Map(state.posts.filter((p) => alive.has(p.id)).map((p) => [p.id, p]));
      const came = (Array.isArray(feed?.posts) ? feed.posts : []).filter((p) => p && typeof p === 'object');
      for (const p of came) byId.set(p.id, p);
      const audio = new Set(state.chans.filter((c) => c.kind === 'audio').map((c) => c.id));
      state.posts = [...byId.values()].filter((p) => !audio.has(p.chan)).sort((a, b) => b.date - a.date);
      state.collector = feed?.state || list?.state || '';
      state.error = '';
      state.loadedAt = hooks.now();
      say('лента: постов ' + state.posts.length + ', каналов ' + news().length + ', тем ' + state.themes.length +
        ', пришло ' + came.length);
    }
  } catch (e) {
    state.error = String(e);
  }
  state.loading = false;
  draw();
}

// --- the column -----------------------------------------------------------------------------------------

function setChan(id) {
  state.chan = id;
  store.set('newsChan', id);
}

function setTheme(t) {
  state.theme = t;
  store.set('newsTheme', t);
}

function avatarOf(c, box) {
  const user = String(c.user || '');
  if (!/^[A-Za-z0-9_]{4,32}$/.test(user)) return;
  if (!avatars.has(user)) avatars.set(user, invoke('feed_avatar', { user }).catch(() => null));
  avatars.get(user).then((url) => {
    if (typeof url !== 'string' || !url.startsWith('data:')) return;
    box.textContent = '';
    const img = el('img');
    img.alt = '';
    img.src = url;
    box.appendChild(img);
  });
}

let drawingColumn = false;

function drawColumn() {
  drawingColumn = true;
  try {
    fillColumn();
  } finally {
    drawingColumn = false;
  }
  // A redraw while a theme is being named keeps the field and its focus.
  const input = state.naming ? document.querySelector('#chans .themeName') : null;
  if (input && document.activeElement !== input) input.focus();
}

function fillColumn() {
  const list = $('chans');
  const plus = addButton();
  if (plus) plus.hidden = !(state.on && allowed());
  if (!list) return;
  list.hidden = !state.on;
  list.textContent = '';
  if (!state.on || !allowed()) return;
  const rows = news().filter((c) => state.theme === 'all' || (state.theme === 'none' ? !themeOf(c) : themeOf(c) === state.theme));
  for (const c of rows) {
    const r = el('button', 'row chan');
    r.type = 'button';
    r.dataset.chan = String(c.id);
    if (c.id === state.chan) r.classList.add('open');
    const name = String(c.title || c.user || c.id || '');
    const ava = el('span', 'ava', ([...String(c.title || '').trim()][0] || '?').toUpperCase());
    avatarOf(c, ava);
    const count = state.posts.filter((p) => p.chan === c.id).length;
    r.append(ava, el('span', 'name', name), el('span', 'count', count ? String(count) : ''));
    r.addEventListener('click', () => {
      setChan(state.chan === c.id ? null : c.id);
      state.shown = limits.page;
      draw();
      hooks.showCard('newsCard');
    });
    r.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      moveMenu(e, c);
    });
    list.appendChild(r);
  }
  if (!rows.length && news().length) {
    list.appendChild(el('div', 'hint', 'Здесь пока пусто. Правой кнопкой по каналу в «Все каналы» — переложить сюда.'));
  }
  if (news().length) list.appendChild(themesBar());
}

function pickTheme(t) {
  setTheme(t);
  setChan(null);
  state.shown = limits.page;
  state.sheet = false;
  draw();
  hooks.showCard('newsCard');
}

let sheetTimer = 0;
let hoverOpened = 0;

function openSheet(on) {
  clearTimeout(sheetTimer);
  if (state.sheet === on) return;
  state.sheet = on;
  const sheet = document.querySelector('#chans .themeSheet');
  if (sheet) sheet.hidden = !on;
}

// The "Темы" bar and the sheet above it.
function themesBar() {
  const bar = el('div', 'themes');
  const sheet = el('div', 'themeSheet');
  sheet.hidden = !state.sheet;
  const line = (label, n, t) => {
    const b = el('button', 'themeRow' + (state.theme === t ? ' on' : ''));
    b.type = 'button';
    b.dataset.theme = t;
    b.append(el('span', 'name', label), el('span', 'count', channels(n)));
    b.addEventListener('click', () => pickTheme(t));
    sheet.appendChild(b);
    return b;
  };
  line('Все каналы', news().length, 'all');
  for (const t of state.themes) {
    const row = line(String(t.name ?? ''), news().filter((c) => themeOf(c) === t.id).length, t.id);
    row.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      themeMenu(e, t);
    });
  }
  const loose = news().filter((c) => !themeOf(c)).length;
  if (loose) line('Без темы', loose, 'none');
  sheet.appendChild(state.naming ? nameInput() : newThemeRow());
  const current = state.theme === 'all' ? 'Все каналы' : state.theme === 'none' ? 'Без темы'
    : String(state.themes.find((t) => t.id === state.theme)?.name ?? 'Все каналы');
  const head = el('button', 'themeBar');
  head.type = 'button';
  head.append(el('span', 'themeIcon', '🗀'), el('span', 'name', current), el('span', 'themeUp', '▴'));
  head.addEventListener('click', () => {
    if (state.sheet && hooks.now() - hoverOpened < timings.hoverClickMs) return;
    openSheet(!state.sheet);
  });
  // Only the mouse opens and closes the sheet by hovering.
  bar.addEventListener('pointerenter', (e) => {
    if (e.pointerType && e.pointerType !== 'mouse') return;
    clearTimeout(sheetTimer);
    if (state.sheet) return;
    sheetTimer = setTimeout(() => {
      hoverOpened = hooks.now();
      openSheet(true);
    }, timings.sheetInMs);
  });
  bar.addEventListener('pointerleave', (e) => {
    if (e.pointerType && e.pointerType !== 'mouse') return;
    clearTimeout(sheetTimer);
    sheetTimer = setTimeout(() => {
      if (state.naming || Menu.shown()) return;
      openSheet(false);
    }, timings.sheetOutMs);
  });
  bar.append(sheet, head);
  return bar;
}

function newThemeRow() {
  const b = el('button', 'themeRow themeNew');
  b.type = 'button';
  b.append(el('span', 'name', 'Новая тема'));
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    startNaming(null, '');
  });
  return b;
}

function startNaming(id, name) {
  state.naming = { id, name };
  state.sheet = true;
  drawColumn();
  const input = document.querySelector('#chans .themeName');
  if (input) input.select();
}

function nameInput() {
  const input = el('input', 'themeName');
  input.maxLength = limits.themeName;
  input.placeholder = 'Название темы';
  input.value = state.naming.name;
  let done = false;
  const finish = (commit) => {
    if (done) return;
    done = true;
    const was = state.naming;
    state.naming = null;
    const name = input.value.replace(/\s+/g, ' ').trim();
    if (commit && name) themeOp(was.id ? { op: 'rename', id: was.id, name } : { op: 'add', name });
    drawColumn();
  };
  input.addEventListener('click', (e) => e.stopPropagation());
  input.addEventListener('input', () => { if (state.naming) state.naming.name = input.value; });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      finish(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      finish(false);
    }
  });
  // A redraw takes the field away without ending the naming.
  input.addEventListener('blur', () => { if (!drawingColumn && input.isConnected) finish(false); });
  return input;
}

// A theme change: the answer is the channel list; a failure is a status note.
function themeOp(body) {
  return invoke('brain', { path: '/feed/folders', body }).then((list) => takeChannels(list), (e) => setNote(errText(e)))
    .then(() => {
      state.signature = '';
      draw();
    });
}

// The context menu: text headings, then rows {label, run, danger}, {heading} or '-' for a separator.
function menu(e, heads, items) {
  const rows = heads.map((h) => el('div', 'menuTitle', h));
  for (const it of items) {
    if (it === '-') rows.push(el('div', 'menuSep'));
    else if (it.heading) rows.push(el('div', 'menuTitle', it.heading));
    else rows.push(Menu.act(null, it.label, it.run, false, it.danger ? 'danger' : ''));
  }
  return Menu.show(e, rows);
}

function moveMenu(e, c) {
  const own = themeOf(c);
  const name = (id) => String(state.themes.find((t) => t.id === id)?.name ?? '');
  const head = String(c.title || c.user || c.id || '') + ' — ' + (own ? 'в теме «' + name(own) + '»' : 'без темы') + '. Переложить в:';
  const items = state.themes.filter((t) => t.id !== own)
    .map((t) => ({ label: String(t.name ?? ''), run: () => themeOp({ op: 'move', chan: c.id, id: t.id }) }));
  if (own) items.push({ label: 'Без темы', run: () => themeOp({ op: 'move', chan: c.id, id: null }) });
  if (!items.length) items.push({ label: 'Новая тема', run: () => startNaming(null, '') });
  menu(e, [head], items);
}

function themeMenu(e, t) {
  const name = String(t.name ?? '');
  menu(e, [], [{ label: 'Переименовать', run: () => startNaming(t.id, name) }, {
    label: 'Удалить тему',
    danger: true,
    run: () => hooks.ask('Удалить тему «' + name + '»?', 'Каналы из неё не пропадут — перейдут в «Без темы».', [
      ['Отмена', '', null],
      ['Удалить', 'danger', () => {
        if (state.theme === t.id) setTheme('all');
        themeOp({ op: 'remove', id: t.id });
      }],
    ]),
  }]);
}

// --- the card -------------------------------------------------------------------------------------------

function viewPosts() {
  if (state.chan) return state.posts.filter((p) => p.chan === state.chan);
  return state.posts.filter((p) => {
    const c = chanOf(p.chan);
    if (!c) return true;
    if (c.kind === 'audio') return false;
    return state.theme === 'all' || (state.theme === 'none' ? !themeOf(c) : themeOf(c) === state.theme);
  });
}

export function emptyText(posts) {
  if (state.me && !allowed()) return 'Лента пока есть только на телефоне.';
  if (!state.me) return state.error || 'Забираю ленту…';
  if (state.collector === 'nologin' && !state.posts.length) return 'Бот ещё не вошёл в Telegram: вход на сервере — drelt-brain tg-login.';
  if (state.loadedAt && !news().length) return 'Каналов пока нет. «+» вверху — добавить.';
  if (!posts.length && state.error) return state.error;
  if (!posts.length && !state.loadedAt) return 'Забираю ленту…';
  if (!posts.length) return 'За две недели постов нет.';
  return '';
}

function coverFrame(post) {
  const first = Array.isArray(post.imgs) && post.imgs[0] ? post.imgs[0] : null;
  const name = post.img || first?.name;
  if (!name) return null;
  const w = Number(post.imgW || first?.w) || 16;
  const h = Number(post.imgH || first?.h) || 9;
  const css = globalThis.getComputedStyle ? getComputedStyle(document.documentElement).getPropertyValue('--cardW') : '';
  const width = (parseFloat(css) || 440) - 26;
  const frame = el('div', 'cover');
  frame.style.height = Math.min(limits.coverPx, Math.round((width * h) / w)) + 'px';
  frame.dataset.name = String(name);
  const count = Array.isArray(post.imgs) ? post.imgs.length : 0;
  if (count > 1) frame.appendChild(el('span', 'badge', '1 / ' + count));
  return frame;
}

// Covers whose frame lies within 600 px of the visible part are asked, once per name; a failed one is
// forgotten, so the next drawing asks again.
export function askCovers(box = $('newsPosts')) {
  if (!box) return;
  const view = box.getBoundingClientRect();
  for (const frame of box.querySelectorAll('.cover:not(.done)')) {
    const r = frame.getBoundingClientRect();
    if (r.bottom < view.top - limits.nearPx || r.top > view.bottom + limits.nearPx) continue;
    const name = frame.dataset.name;
    frame.classList.add('done');
    picture(name).then((url) => {
      const img = el('img');
      img.alt = '';
      img.src = url;
      frame.appendChild(img);
    }).catch(() => frame.classList.add('gone'));
  }
}

function textButton(cls, title, glyph, run) {
  const b = el('button', cls, glyph);
  b.type = 'button';
  b.title = title;
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    run(e);
  });
  return b;
}

// What the card does not show of a post, as a line that opens it at its source; null when not wanted.
export function elsewhere(p, hasCover) {
  if (!p.link) return null;
  const came = Array.isArray(p.imgs) && p.imgs.length ? p.imgs.length : p.img ? 1 : 0;
  const bits = [];
  if (Number(p.photos) > 1 && came < 2) bits.push('ещё ' + (Number(p.photos) - 1) + ' фото');
  if (p.video) bits.push('видео');
  const audio = Array.isArray(p.audio) ? p.audio.length : 0;
  if (audio === 1) bits.push('аудио');
  else if (audio > 1) bits.push('аудио: ' + audio);
  if (p.doc) bits.push('файл «' + String(p.doc) + '»');
  if (!bits.length && (p.text || hasCover)) return null;
  return bits.length ? bits.join(', ') + ' · в Telegram' : 'в Telegram';
}

function pictureNames(p) {
  const names = (Array.isArray(p.imgs) ? p.imgs : []).map((i) => i && i.name).filter(Boolean).map(String);
  const cover = String(p.img || names[0] || '');
  if (cover && !names.includes(cover)) names.unshift(cover);
  return { names, at: Math.max(0, names.indexOf(cover)) };
}

function postEl(p) {
  const c = chanOf(p.chan);
  const box = el('article', 'post');
  box.dataset.id = String(p.id);
  const head = el('div', 'postHead');
  const title = el('span', 'postTitle', String(p.title || c?.title || ''));
  if (!state.chan && c) {
    title.classList.add('click');
    title.addEventListener('click', () => {
      setChan(c.id);
      state.shown = limits.page;
      draw();
    });
  }
  head.append(title, el('span', 'postTime', postTime(p.date)),
    textButton('postBtn postShare', 'Поделиться', '⤴', () => share(p)));
  if (p.link) head.appendChild(textButton('postBtn postOwn', 'Сам пост', '↗', (e) => openLink(postAddress(p, c), e)));
  box.appendChild(head);
  const cover = coverFrame(p);
  if (cover) {
    cover.addEventListener('click', () => {
      const { names, at } = pictureNames(p);
      openViewer(names, at);
    });
    box.appendChild(cover);
  }
  const text = String(p.text ?? '');
  if (text) {
    const body = el('div', 'postText');
    const fold = state.opened.has(p.id) ? -1 : foldAt(text);
    if (fold < 0) {
      body.appendChild(formatted(text, p.ents));
    } else {
      body.appendChild(formatted(text.slice(0, fold), p.ents));
      body.appendChild(document.createTextNode('… '));
      const more = el('a', 'more', 'ещё');
      more.addEventListener('click', (e) => {
        e.stopPropagation();
        state.opened.add(p.id);
        draw();
      });
      body.appendChild(more);
    }
    box.appendChild(body);
  }
  const rest = elsewhere(p, Boolean(cover));
  if (rest) {
    const line = el('div', 'postRest', rest);
    line.addEventListener('click', (e) => openLink(String(p.link), e));
    box.appendChild(line);
  }
  box.addEventListener('contextmenu', (e) => postMenu(e, p));
  if (isNew(p, state.seen, state.seenBy)) box.classList.add('new');
  return box;
}

// --- sharing, copying and links ------------------------------------------------------------------------

function share(p) {
  const c = chanOf(p.chan);
  const parts = [String(p.title || c?.title || ''), String(p.text ?? '').trim(), postAddress(p, c)].filter(Boolean);
  say('лента: поделиться постом, знаков ' + parts.join('').length);
  hooks.share(parts.join('\n\n'), setNote);
}

// The selection when it lies inside the posts, else null.
function selectionIn(box) {
  const sel = globalThis.getSelection ? globalThis.getSelection() : null;
  if (!box || !sel || sel.isCollapsed || !sel.rangeCount) return null;
  const range = sel.getRangeAt(0);
  if (!box.contains(range.commonAncestorContainer)) return null;
  return { text: sel.toString(), frag: range.cloneContents() };
}

function copyPost(p, picked, rich) {
  const plain = picked ? picked.text : String(p.text ?? '');
  say('лента: скопировано ' + (picked ? 'выделенное' : 'пост') + ', ' + (rich ? 'с оформлением' : 'текстом') + ', знаков ' +
    plain.length);
  const done = rich ? invoke('copy_html', { html: copyHtml(picked ? picked.frag : formatted(p.text, p.ents)), text: plain })
    : invoke('copy_text', { text: plain });
  return Promise.resolve(done).then(() => setNote('Скопировано.'), (e) => setNote(errText(e)));
}

function postMenu(e, p) {
  e.preventDefault();
  const a = e.target && e.target.closest ? e.target.closest('a[data-href]') : null;
  const link = a ? target(a.getAttribute('data-href')) : null;
  const picked = selectionIn($('newsPosts'));
  const items = [];
  if (link) {
    items.push({ label: 'Открыть ссылку', run: () => openLink(link, e) }, { label: 'Скопировать ссылку', run: () => hooks.copyLink(link, setNote) });
  }
  const heads = [];
  if (picked || p.text) {
    if (link) items.push('-');
    const rows = [{ label: 'Скопировать', run: () => copyPost(p, picked, true) },
      { label: 'Скопировать как текст', run: () => copyPost(p, picked, false) }];
    if (items.length) {
      items.push({ heading: picked ? 'Выделенное' : 'Весь пост' }, ...rows);
    } else {
      heads.push(picked ? 'Выделенное' : 'Весь пост');
      items.push(...rows);
    }
  }
  if (items.length) menu(e, heads, items);
}

// Opens an address: the messenger's own hosts at once, any other after asking; only http and https.
export function openLink(url, e) {
  const u = target(url);
  const host = u ? hostOf(u) : null;
  if (!host) return;
  const go = () => Promise.resolve(invoke('open_link', { url: u })).catch((err) => setNote(errText(err)));
  if (OWN_HOSTS.includes(host)) return go();
  askToOpen(e, u, host, go);
}

// --- the photo viewer -----------------------------------------------------------------------------------

function picture(name) {
  if (!pictures.has(name)) {
    const p = Promise.resolve(invoke('feed_img', { name })).then((url) => {
      if (typeof url !== 'string' || !url.startsWith('data:')) throw new Error('no picture');
      return url;
    });
    pictures.set(name, p);
    p.catch(() => pictures.delete(name));
  }
  return pictures.get(name);
}

function openViewer(names, at) {
  if (!names.length) return;
  state.viewer = { names, at };
  drawViewer();
}

function closeViewer() {
  const v = $('newsViewer');
  if (!state.viewer) return false;
  state.viewer = null;
  if (v) v.remove();
  return true;
}

function stepViewer(by) {
  const v = state.viewer;
  if (!v) return;
  const at = v.at + by;
  if (at < 0 || at >= v.names.length) return;
  v.at = at;
  drawViewer();
}

function drawViewer() {
  const v = state.viewer;
  const card = $('newsCard');
  if (!v || !card) return;
  let box = $('newsViewer');
  if (!box) {
    box = el('div', 'newsViewer');
    box.id = 'newsViewer';
    box.addEventListener('click', () => closeViewer());
    card.appendChild(box);
  }
  box.textContent = '';
  const name = v.names[v.at];
  const frame = el('div', 'viewFrame');
  box.appendChild(frame);
  picture(name).then((url) => {
    if (state.viewer !== v || v.names[v.at] !== name) return;
    const img = el('img');
    img.alt = '';
    img.src = url;
    frame.appendChild(img);
  }, () => {
    if (state.viewer === v && v.names[v.at] === name) frame.classList.add('gone');
  });
  if (v.names.length > 1) box.appendChild(el('div', 'viewAt', v.at + 1 + ' / ' + v.names.length));
  const prev = textButton('viewStep viewPrev', 'Назад', '‹', () => stepViewer(-1));
  const next = textButton('viewStep viewNext', 'Дальше', '›', () => stepViewer(1));
  prev.hidden = v.at === 0;
  next.hidden = v.at === v.names.length - 1;
  box.append(prev, next);
}

// --- adding channels ------------------------------------------------------------------------------------

function addButton() {
  let plus = $('newsAdd');
  const head = document.querySelector('#list .head');
  if (!plus && head) {
    plus = el('button', 'aiNew newsAdd', '+');
    plus.id = 'newsAdd';
    plus.type = 'button';
    plus.title = 'Добавить каналы';
    plus.hidden = true;
    plus.addEventListener('click', () => openAdd());
    head.appendChild(plus);
  }
  return plus;
}

function openAdd() {
  const card = $('newsCard');
  if (!card) return;
  hooks.showCard('newsCard');
  let box = $('newsAddBox');
  if (!box) {
    box = el('div', 'newsAddBox');
    box.id = 'newsAddBox';
    const inner = el('div', 'newsAddIn');
    const field = el('textarea', 'newsAddField');
    field.id = 'newsAddField';
    field.rows = 5;
    const note = el('div', 'newsAddNote');
    note.id = 'newsAddNote';
    const bar = el('div', 'askBar');
    const close = el('button', 'askBtn', 'Закрыть');
    close.type = 'button';
    close.addEventListener('click', () => closeAdd());
    const add = el('button', 'askBtn primary', 'Добавить');
    add.id = 'newsAddGo';
    add.type = 'button';
    add.addEventListener('click', () => addFromBox());
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        addFromBox();
      }
    });
    bar.append(close, add);
    inner.append(el('h3', '', 'Каналы в ленту'), field, note, bar);
    box.appendChild(inner);
    card.appendChild(box);
  }
  box.hidden = false;
  $('newsAddNote').textContent = '';
  $('newsAddNote').classList.remove('fail');
  $('newsAddField').focus();
}

function closeAdd() {
  const box = $('newsAddBox');
  if (!box || box.hidden) return false;
  box.hidden = true;
  return true;
}

async function addFromBox() {
  const field = $('newsAddField');
  const note = $('newsAddNote');
  const go = $('newsAddGo');
  if (!field || go.disabled) return;
  const found = links(field.value);
  const tell = (t, failed) => {
    note.textContent = t;
    note.classList.toggle('fail', Boolean(failed));
  };
  if (!found.length) return tell('Не вижу ссылок: вставь ' + LINK_FORM + '/…, @имя или адрес RSS.', true);
  go.disabled = true;
  const batch = await addLinks(found, 'news', (i, n) => tell(n > 1 ? 'Добавляю ' + (i + 1) + ' из ' + n + '…' : 'Добавляю…'));
  go.disabled = false;
  field.value = batch.failed.join('\n');
  tell(summary(batch, found.length, 'news'), batch.failed.length > 0);
  refresh(true);
  setTimeout(() => refresh(true), timings.againMs);
}

function newButton() {
  const btn = $('newsNew');
  const box = $('newsPosts');
  if (!btn || !box) return;
  const gap = box.scrollHeight - box.scrollTop - box.clientHeight;
  const count = viewPosts().slice(0, state.shown).filter((p) => isNew(p, state.seen, state.seenBy)).length;
  btn.hidden = !(state.on && gap > 40 && (count > 0 || gap > box.clientHeight / 2));
  btn.textContent = count ? count + ' ' + (count === 1 ? 'новый' : 'новых') : '↓';
}

function build() {
  const card = $('newsCard');
  if (!card || $('newsPosts')) return;
  const head = el('header', 'cardHead');
  head.appendChild(el('span', 'newsTitle'));
  head.firstChild.id = 'newsTitle';
  const source = textButton('postBtn newsSource', 'Канал в Telegram', '↗', (e) => openLink(source.dataset.url, e));
  source.id = 'newsSource';
  source.hidden = true;
  head.appendChild(source);
  const posts = el('div', 'newsPosts');
  posts.id = 'newsPosts';
  posts.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[data-href]') : null;
    if (!a) return;
    e.preventDefault();
    openLink(a.getAttribute('data-href'), e);
  });
  const btn = el('button', 'newsNew');
  btn.id = 'newsNew';
  btn.type = 'button';
  btn.hidden = true;
  btn.addEventListener('click', () => posts.scrollTo({ top: posts.scrollHeight, behavior: 'smooth' }));
  let settle = 0;
  let seenTimer = 0;
  posts.addEventListener('scroll', () => {
    clearTimeout(settle);
    clearTimeout(seenTimer);
    newButton();
    if (state.placing) return;
    settle = setTimeout(rememberPlace, timings.placeMs);
    seenTimer = setTimeout(markSeen, timings.seenMs);
    askCovers(posts);
  });
  card.append(head, posts, btn);
  document.addEventListener('click', (e) => {
    if (state.sheet && !(e.target && e.target.closest && e.target.closest('#chans .themes'))) openSheet(false);
  });
  document.addEventListener('keydown', (e) => {
    if (!state.viewer) return;
    if (e.key === 'ArrowLeft') stepViewer(-1);
    else if (e.key === 'ArrowRight') stepViewer(1);
  });
}

function rememberPlace() {
  const box = $('newsPosts');
  if (!box || !state.key) return;
  for (const a of box.querySelectorAll('.post')) {
    if (a.offsetTop + a.offsetHeight <= box.scrollTop) continue;
    const p = state.posts.find((x) => String(x.id) === a.dataset.id);
    if (!p) return;
    const place = { id: p.id, off: box.scrollTop - a.offsetTop, date: p.date };
    state.places.set(state.key, place);
    store.set('newsAt:' + state.key, JSON.stringify(place));
    return;
  }
}

export function markSeen() {
  const box = $('newsPosts');
  if (!box) return;
  const bottom = box.scrollTop + box.clientHeight;
  let seen = state.seen;
  const by = { ...state.seenBy };
  for (const a of box.querySelectorAll('.post')) {
    if (a.offsetTop + a.offsetHeight <= box.scrollTop) continue;
    if (a.offsetTop + Math.min(limits.seenPx, a.offsetHeight) > bottom) break;
    const p = state.posts.find((x) => String(x.id) === a.dataset.id);
    if (!p) continue;
    seen = Math.max(seen, p.date);
    by[p.chan] = Math.max(by[p.chan] || 0, p.date);
  }
  state.seen = seen;
  state.seenBy = by;
  store.set('newsSeen', String(seen));
  store.set('newsSeenBy', JSON.stringify(by));
  newButton();
}

// The reading place of a view: its post, or the oldest post of the view not older than it.
export function placeOf(key, posts) {
  const place = state.places.get(key) ?? readJson('newsAt:' + key, null);
  if (!place) return null;
  if (posts.some((p) => p.id === place.id)) return place;
  const later = posts.filter((p) => p.date >= place.date);
  if (!later.length) return null;
  return { id: later[later.length - 1].id, off: 0, date: later[later.length - 1].date };
}

let placed = 0;

export function drawCard() {
  build();
  const box = $('newsPosts');
  if (!box) return;
  const chan = state.chan ? chanOf(state.chan) : null;
  $('newsTitle').textContent = chan ? String(chan.title ?? '') : state.theme === 'all' ? 'Лента'
    : state.theme === 'none' ? 'Без темы' : String(state.themes.find((t) => t.id === state.theme)?.name ?? 'Лента');
  const posts = viewPosts();
  const url = sourceOf(chan, state.posts);
  $('newsSource').hidden = !target(url);
  $('newsSource').dataset.url = url;
  const key = state.chan ? 'c:' + state.chan : 't:' + state.theme;
  let place = null;
  const fresh = key !== state.key;
  if (fresh) {
    place = placeOf(key, posts);
    if (place) state.shown = pageFor(posts.findIndex((p) => p.id === place.id), state.shown);
  }
  const empty = emptyText(posts);
  const signature = JSON.stringify([key, state.shown, posts.slice(0, state.shown).map((p) => p.id), [...state.opened], empty,
    state.chans.length]);
  if (signature === state.signature) return newButton();
  state.signature = signature;
  const top = [...box.querySelectorAll('.post')].find((a) => a.offsetTop + a.offsetHeight > box.scrollTop);
  const keep = !fresh && top ? { id: top.dataset.id, off: box.scrollTop - top.offsetTop } : null;
  box.textContent = '';
  if (empty) {
    box.appendChild(el('div', 'empty', empty));
    state.key = null;
    return newButton();
  }
  state.key = key;
  if (posts.length > state.shown) {
    const earlier = el('button', 'earlier', 'Показать раньше');
    earlier.type = 'button';
    earlier.addEventListener('click', () => {
      state.shown += limits.page;
      draw();
    });
    box.appendChild(earlier);
  }
  for (const p of posts.slice(0, state.shown).reverse()) {
    const el = entry('новости', p && p.id, () => postEl(p), () => String(p.text ?? ''));
    if (el) box.appendChild(el);
  }
  // While placing, scrolling records nothing; the mark on the box tells when the view is the reader's again.
  state.placing = true;
  box.dataset.placing = '1';
  const at = (id) => box.querySelector(`.post[data-id="${CSS.escape(String(id))}"]`);
  if (keep && at(keep.id)) box.scrollTop = at(keep.id).offsetTop + keep.off;
  else if (place && at(place.id)) box.scrollTop = at(place.id).offsetTop + place.off;
  else box.scrollTop = box.scrollHeight;
  clearTimeout(placed);
  placed = setTimeout(() => {
    state.placing = false;
    delete box.dataset.placing;
    markSeen();
    askCovers(box);
  }, 60);
  newButton();
}

export function draw() {
  drawColumn();
  if (state.on) drawCard();
  hooks.header();
}

// --- the panel's calls --------------------------------------------------------------------------------

export function tab(open) {
  if (open === state.on) return;
  state.on = open;
  if (!open) {
    clearInterval(timer);
    timer = 0;
    openSheet(false);
    closeAdd();
    closeViewer();
    const btn = $('newsNew');
    if (btn) btn.hidden = true;
    hooks.hideCard('newsCard');
    draw();
    return;
  }
  state.signature = '';
  state.key = null;
  draw();
  hooks.showCard('newsCard');
  refresh(false);
  timer = setInterval(() => refresh(true), timings.refreshMs);
}

// Signed out: the posts, channels, themes and reading places of the account that left go, here and in the
// page's storage; the next account's feed is asked for afresh.
onSignedOut(() => {
  Object.assign(state, { me: null, posts: [], chans: [], themes: [], collector: '', error: '', loadedAt: 0,
    chan: null, theme: 'all', seen: 0, seenBy: {}, shown: limits.page, opened: new Set(), places: new Map(),
    key: null, signature: '', note: null, naming: null });
  pictures.clear();
  avatars.clear();
  for (const key of ['newsChan', 'newsTheme', 'newsSeen', 'newsSeenBy']) store.set(key, null);
  try {
    for (const key of Object.keys(localStorage)) if (key.startsWith('newsAt:')) store.set(key, null);
  } catch {
    // nothing stored to forget
  }
  if (state.on) draw();
});

export function note() {
  if (state.note && hooks.now() < state.note.until) return state.note.text;
  if (state.loading) return 'обновляю…';
  if (state.error && state.posts.length) return 'мозг не ответил';
  return '';
}

export function escape() {
  if (!state.on) return false;
  if (closeViewer() || closeAdd()) return true;
  if (state.sheet) {
    openSheet(false);
    return true;
  }
  const card = $('newsCard');
  if (card && !card.hidden) {
    hooks.hideCard('newsCard');
    return true;
  }
  return false;
}

export function stale() {
  state.loadedAt = 0;
}

export const News = { tab, note, escape, stale, links, addLinks, summary };
