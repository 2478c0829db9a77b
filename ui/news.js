// The news feed tab: the posts of the channels the owner's AI server collects. The column lists the
// channels (of the chosen theme) with their post counts and the "Темы" bar; the card shows the posts, the
// oldest on top, keeps the reading place of every view and offers "N новых" at its bottom. Posts, titles
// and names are the server's texts: they reach the page as text, entities as elements built here, links
// as `data-href` pieces for the page's handler, and only http and https targets are links at all.
import { invoke, say } from './journal.js';

export const timings = { refreshMs: 5 * 60 * 1000, pauseMs: 60000, seenMs: 250, placeMs: 400, noteMs: 4000 };
export const limits = { page: 30, cutChars: 400, cutLines: 8, coverPx: 320, nearPx: 600, seenPx: 48 };

export const hooks = {
  showCard: () => {},
  hideCard: () => {},
  header: () => {},
  now: () => Date.now(),
  channelHost: 'https://t.me',
};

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

function drawColumn() {
  const list = $('chans');
  if (!list) return;
  list.hidden = !state.on;
  list.textContent = '';
  if (!state.on || !allowed()) return;
  const rows = news().filter((c) => state.theme === 'all' || (state.theme === 'none' ? !themeOf(c) : themeOf(c) === state.theme));
  for (const c of rows) {
    const r = el('button', 'row chan');
    r.type = 'button';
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
    list.appendChild(r);
  }
  if (!rows.length && news().length) {
    list.appendChild(el('div', 'hint', 'Здесь пока пусто. Правой кнопкой по каналу в «Все каналы» — переложить сюда.'));
  }
  const bar = el('div', 'themes');
  const sheet = el('div', 'themeSheet');
  sheet.hidden = true;
  const pickTheme = (t) => {
    setTheme(t);
    setChan(null);
    state.shown = limits.page;
    sheet.hidden = true;
    draw();
    hooks.showCard('newsCard');
  };
  const line = (label, n, t) => {
    const b = el('button', 'themeRow' + (state.theme === t ? ' on' : ''));
    b.type = 'button';
    b.append(el('span', 'name', label), el('span', 'count', channels(n)));
    b.addEventListener('click', () => pickTheme(t));
    sheet.appendChild(b);
  };
  line('Все каналы', news().length, 'all');
  for (const t of state.themes) line(String(t.name ?? ''), news().filter((c) => themeOf(c) === t.id).length, t.id);
  const loose = news().filter((c) => !themeOf(c)).length;
  if (loose) line('Без темы', loose, 'none');
  const current = state.theme === 'all' ? 'Все каналы' : state.theme === 'none' ? 'Без темы'
    : String(state.themes.find((t) => t.id === state.theme)?.name ?? 'Все каналы');
  const head = el('button', 'themeBar', current);
  head.type = 'button';
  head.addEventListener('click', () => { sheet.hidden = !sheet.hidden; });
  bar.append(sheet, head);
  if (news().length) list.appendChild(bar);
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
    if (!pictures.has(name)) {
      const p = invoke('feed_img', { name });
      pictures.set(name, p);
      p.catch(() => pictures.delete(name));
    }
    pictures.get(name).then((url) => {
      if (typeof url !== 'string' || !url.startsWith('data:')) {
        pictures.delete(name);
        throw new Error('no picture');
      }
      const img = el('img');
      img.alt = '';
      img.src = url;
      frame.appendChild(img);
    }).catch(() => frame.classList.add('gone'));
  }
}

function postEl(p) {
  const c = chanOf(p.chan);
  const box = el('article', 'post');
  box.dataset.id = String(p.id);
  const head = el('div', 'postHead');
  head.append(el('span', 'postTitle', String(p.title || c?.title || '')), el('span', 'postTime', postTime(p.date)));
  box.appendChild(head);
  const cover = coverFrame(p);
  if (cover) box.appendChild(cover);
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
  if (isNew(p, state.seen, state.seenBy)) box.classList.add('new');
  return box;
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
  const posts = el('div', 'newsPosts');
  posts.id = 'newsPosts';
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

export function drawCard() {
  build();
  const box = $('newsPosts');
  if (!box) return;
  const chan = state.chan ? chanOf(state.chan) : null;
  $('newsTitle').textContent = chan ? String(chan.title ?? '') : state.theme === 'all' ? 'Лента'
    : state.theme === 'none' ? 'Без темы' : String(state.themes.find((t) => t.id === state.theme)?.name ?? 'Лента');
  const posts = viewPosts();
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
  for (const p of posts.slice(0, state.shown).reverse()) box.appendChild(postEl(p));
  state.placing = true;
  const at = (id) => box.querySelector(`.post[data-id="${CSS.escape(String(id))}"]`);
  if (keep && at(keep.id)) box.scrollTop = at(keep.id).offsetTop + keep.off;
  else if (place && at(place.id)) box.scrollTop = at(place.id).offsetTop + place.off;
  else box.scrollTop = box.scrollHeight;
  setTimeout(() => {
    state.placing = false;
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

export function note() {
  if (state.loading) return 'обновляю…';
  if (state.error && state.posts.length) return 'мозг не ответил';
  return '';
}

export function escape() {
  if (!state.on) return false;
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

export const News = { tab, note, escape, stale };
