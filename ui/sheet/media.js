// The chat sheet's media shelf: what is loaded in the open chat, by category and month. Nothing is asked of
// the server; previews load only when they scroll into view.
import { say } from '../common/journal.js';
import { hooks, state, jumpTo } from '../feed/feed.js';
import { node, button } from '../common/dom.js';
import { Photos } from '../chat/photos.js';

export const CATEGORIES = [
  ['photo', 'Фото'], ['video', 'Видео'], ['file', 'Файлы'], ['sound', 'Аудио'], ['link', 'Ссылки'],
  ['voice', 'Голосовые'], ['gif', 'GIF'],
];
const VIDEO = ['.mp4', '.webm', '.mov', '.mkv', '.avi', '.m4v'];
const SOUND = ['.mp3', '.m4a', '.ogg', '.wav', '.flac', '.aac', '.opus', '.oga'];
const PICTURE = ['.jpg', '.jpeg', '.png', '.webp', '.heic', '.heif', '.bmp'];
const MONTHS = ['Январь', 'Февраль', 'Март', 'Апрель', 'Май', 'Июнь', 'Июль', 'Август', 'Сентябрь', 'Октябрь',
  'Ноябрь', 'Декабрь'];
const SHORT = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];

const ext = (name) => {
  const n = String(name || '').toLowerCase();
  const dot = n.lastIndexOf('.');
  return dot > 0 ? n.slice(dot) : '';
};
const length = (ms) => {
  const s = Math.round((ms || 0) / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
};

// Where a picture of `media` (asPicture) or a file of `files` goes by its name.
export function categoryOf(name, asPicture) {
  const e = ext(name);
  if (e === '.gif') return 'gif';
  if (VIDEO.includes(e)) return 'video';
  if (SOUND.includes(e)) return 'sound';
  if (asPicture || PICTURE.includes(e)) return 'photo';
  return 'file';
}

// The http and https addresses of a message: the html's href values and the body's bare links.
export function linksOf(m) {
  const found = [];
  const take = (raw) => {
    let url = raw.replace(/&amp;/g, '&').replace(/[.,);\]>'"}]+$/, '');
    if (!/^https?:\/\//i.test(url) || /^https?:\/\/matrix\.to\//i.test(url)) return;
    found.push(url);
  };
  for (const h of String(m.html || '').matchAll(/href\s*=\s*"([^"]*)"/gi)) take(h[1]);
  for (const b of String(m.body || '').matchAll(/https?:\/\/[^\s<]+/gi)) take(b[0]);
  return found;
}

// The shelf's entries by category, each newest first.
export function collect(items) {
  const out = Object.fromEntries(CATEGORIES.map(([k]) => [k, []]));
  const seenLinks = new Set();
  for (const m of items || []) {
    const add = (cat, extra) => out[cat].push({ m, ts: m.ts || 0, ...extra });
    for (const p of m.media || []) add(categoryOf(p.name, true), { src: p.src, title: p.name || '' });
    for (const f of m.files || []) add(categoryOf(f.name, false), { src: f.src, title: f.name || '' });
    if (m.video) add('video', { src: m.video.thumb, title: 'Видеосообщение' });
    if (m.audio) {
      const a = m.audio;
      if (a.voice && !a.rec) add('voice', { title: 'Голосовое ' + length(a.ms) });
      else if (a.rec) add('sound', { title: 'Запись звонка' });
      else add('sound', { title: a.ms ? 'Аудио ' + length(a.ms) : 'Аудио' });
    }
    if (m.kind !== 'locked') {
      for (const url of linksOf(m)) {
        const key = url.toLowerCase();
        if (seenLinks.has(key)) continue;
        seenLinks.add(key);
        add('link', { title: url, href: url });
      }
    }
  }
  for (const list of Object.values(out)) list.sort((a, b) => b.ts - a.ts);
  return out;
}

let body = null;
let saved = false;
let observer = null;

function release() {
  if (observer) observer.disconnect();
  observer = null;
}

function lazy(img, src) {
  const load = () =>
    Photos.load(src).then((r) => {
      if (r && r.url) img.src = r.url;
    });
  if (!globalThis.IntersectionObserver) return void load();
  if (!observer)
    observer = new globalThis.IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        observer.unobserve(e.target);
        e.target.__load();
      }
    });
  img.__load = load;
  observer.observe(img);
}

async function go(entry) {
  if (hooks.closeSheet) hooks.closeSheet();
  if (entry.m.event) return void (await jumpTo(entry.m.event));
  const row = state.el && Array.from(state.el.querySelectorAll('.msgRow')).find((r) => r.dataset.id === entry.m.id);
  if (!row) {
    if (hooks.toast) hooks.toast('Ещё не отправлено.');
    return;
  }
  row.scrollIntoView({ block: 'center' });
  row.classList.remove('flash');
  void row.offsetWidth;
  row.classList.add('flash');
}

function category(key, title, list) {
  release();
  body.replaceChildren();
  const back = button('mediaBack', 'Назад', '‹ ' + title);
  back.addEventListener('click', () => Media.reset());
  body.append(back);
  if (!list.length) return void body.append(node('div', 'mediaEmpty', 'В загруженной переписке этого нет.'));
  let month = null;
  let grid = null;
  for (const entry of list) {
    const d = new Date(entry.ts);
    const label = MONTHS[d.getMonth()] + ' ' + d.getFullYear();
    if (label !== month) {
      month = label;
      body.append(node('div', 'mediaMonth', label));
      grid = null;
    }
    const day = d.getDate() + ' ' + SHORT[d.getMonth()];
    let el;
    if ((key === 'photo' || key === 'video') && entry.src) {
      if (!grid) body.append((grid = node('div', 'mediaGrid')));
      el = node('div', 'mediaCell');
      const img = node('img');
      img.alt = entry.title;
      lazy(img, entry.src);
      el.append(img, node('span', 'mediaDay', day));
      grid.append(el);
    } else {
      el = node('div', 'mediaRow');
      el.append(node('span', 'mediaTitle', entry.title), node('span', 'mediaDay', day));
      body.append(el);
    }
    el.addEventListener('click', () => go(entry));
  }
}

export const Media = {
  // Fills the sheet's body with the category list of what the open chat has loaded.
  render(el, isSaved) {
    body = el;
    saved = !!isSaved;
    release();
    const open = state.open;
    const shelf = collect(open ? open.items : []);
    const total = Object.values(shelf).reduce((n, l) => n + l.length, 0);
    say('медиа чата, вложений ' + total);
    el.replaceChildren(node('div', 'mediaHead', saved ? 'Галерея' : 'Медиа'));
    for (const [key, title] of CATEGORIES) {
      const row = button('mediaCat', title);
      row.append(node('span', 'mediaTitle', title), node('span', 'mediaCount', String(shelf[key].length)));
      row.addEventListener('click', () => category(key, title, shelf[key]));
      el.append(row);
    }
    if (total && open && !open.start)
      el.append(node('div', 'mediaHint', 'Показаны вложения из загруженной переписки.'));
  },
  reset() {
    if (body) Media.render(body, saved);
  },
  release,
};
