// The emoji sheet: recently used emoji, then eight sections in tabs. It shows as a small window over the
// emoji button beside the message field, where a pick is typed at the caret, and inside the message menu,
// where a pick becomes a reaction. The set is the text file at the bundle's root (made by the build),
// loaded on first use.
import { node, button } from '../common/dom.js';
const doc = () => globalThis.document;

export const SECTIONS = ['people', 'nature', 'foods', 'places', 'activity', 'objects', 'symbols', 'flags'];
const TITLES = ['Недавние', 'Смайлики и люди', 'Природа', 'Еда', 'Путешествия', 'Занятия', 'Предметы', 'Символы',
  'Флаги'];
const ICONS = ['🕘', '😀', '🐻', '🍔', '✈️', '⚽', '💡', '🔣', '🏁'];
export const RECENT_MAX = 40;
const RECENT_KEY = 'emoji';
const HOVER_OPEN_MS = 150;
const HOVER_CLOSE_MS = 300;
const CLICK_AFTER_OPEN_MS = 500;

// The file's text → section name → entries, each entry [base, ...variants].
export function parse(text) {
  const set = new Map(SECTIONS.map((s) => [s, []]));
  for (const line of String(text).split('\n')) {
    if (line.startsWith('#')) continue;
    const tab = line.indexOf('\t');
    if (tab < 0) continue;
    const list = set.get(line.slice(0, tab));
    if (!list) continue;
    for (const piece of line.slice(tab + 1).trim().split(' ')) {
      if (piece) list.push(piece.split('|'));
    }
  }
  return set;
}

// --- the shared set and the recent list ------------------------------------------------------------------

export const source = {
  // Where the set comes from; tests hand in their own fetch.
  url: () => new URL('../emoji.txt', import.meta.url).href,
  fetch: (url) => globalThis.fetch(url).then((r) => {
    if (!r.ok) throw new Error('emoji.txt: ' + r.status);
    return r.text();
  }),
};
let loading = null;

// One load for every sheet of the page; a failure is forgotten, so the next showing asks again.
export function load() {
  if (!loading) {
    const p = source.fetch(source.url()).then(parse);
    loading = p;
    p.catch(() => { if (loading === p) loading = null; });
  }
  return loading;
}

export function forget() {
  loading = null;
}

export function recent() {
  try {
    const v = globalThis.localStorage.getItem(RECENT_KEY);
    return v ? v.split(' ').filter(Boolean) : [];
  } catch {
    return [];
  }
}

export function remember(e) {
  const list = [e, ...recent().filter((x) => x !== e)].slice(0, RECENT_MAX);
  try {
    globalThis.localStorage.setItem(RECENT_KEY, list.join(' '));
  } catch {
    // Not kept on this computer: the list stays as it was.
  }
}

// --- one sheet -------------------------------------------------------------------------------------------

// A sheet in `host` over the loaded set; `pick` gets each chosen emoji; `erase` adds the erase button.
function sheet(host, set, pick, erase) {
  const tabs = node('div', 'emoTabs');
  const tones = node('div', 'emoTones');
  tones.hidden = true;
  const grid = node('div', 'emoGrid');
  const s = { tab: null, shown: false, entries: [] };
  const names = ['recent', ...SECTIONS];
  names.forEach((name, i) => {
    const b = button('emoTab', TITLES[i], ICONS[i]);
    b.title = TITLES[i];
    b.dataset.tab = name;
    b.addEventListener('click', () => choose(name));
    tabs.appendChild(b);
  });
  if (erase) {
    const b = button('emoTab emoErase', 'Стереть', '⌫');
    b.title = 'Стереть';
    b.addEventListener('click', erase);
    tabs.appendChild(b);
  }
  const chosen = (e) => {
    tones.hidden = true;
    remember(e);
    pick(e);
  };
  function choose(name) {
    tones.hidden = true;
    s.tab = name;
    for (const b of tabs.children) b.classList.toggle('on', b.dataset.tab === name);
    s.entries = name === 'recent' ? recent().map((e) => [e]) : set.get(name);
    const frag = doc().createDocumentFragment();
    s.entries.forEach((entry, i) => {
      const cell = node('span', 'emoCell', entry[0]);
      cell.dataset.i = String(i);
      frag.appendChild(cell);
    });
    grid.replaceChildren(frag);
    grid.scrollTop = 0;
  }
  const entryOf = (e) => {
    const cell = e.target.closest && e.target.closest('.emoCell');
    return cell && grid.contains(cell) ? s.entries[Number(cell.dataset.i)] : null;
  };
  grid.addEventListener('click', (e) => {
    const entry = entryOf(e);
    if (entry) chosen(entry[0]);
  });
  grid.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const entry = entryOf(e);
    if (!entry || entry.length < 2) return;
    tones.replaceChildren(...entry.map((v) => node('span', 'emoCell', v)));
    tones.hidden = false;
  });
  tones.addEventListener('click', (e) => {
    const cell = e.target.closest && e.target.closest('.emoCell');
    if (cell) chosen(cell.textContent);
  });
  host.replaceChildren(tabs, tones, grid);
  // The first showing opens the recent tab when there is one; later ones keep the tab, the recent one fresh.
  s.show = () => {
    if (!s.shown) {
      s.shown = true;
      choose(recent().length ? 'recent' : 'people');
    } else if (s.tab === 'recent') {
      choose('recent');
    }
  };
  s.tones = tones;
  s.grid = grid;
  return s;
}

// --- the field's window ----------------------------------------------------------------------------------

const win = { el: null, field: null, button: null, sheet: null, open: false, openedAt: 0, timer: 0, try: 0 };

function caretInField() {
  const sel = globalThis.getSelection();
  return Boolean(win.field && sel.rangeCount && win.field.contains(sel.anchorNode));
}

function typeIn(e) {
  if (!caretInField()) {
    win.field.focus();
    const range = doc().createRange();
    range.selectNodeContents(win.field);
    range.collapse(false);
    const sel = globalThis.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }
  // Through the editing command, so the field's undo keeps the emoji.
  doc().execCommand('insertText', false, e);
}

function erase() {
  if (caretInField()) doc().execCommand('delete', false);
}

async function openWindow() {
  if (win.open) return;
  win.open = true;
  win.openedAt = Date.now();
  win.el.hidden = false;
  win.button.setAttribute('aria-expanded', 'true');
  const attempt = ++win.try;
  let set;
  try {
    set = await load();
  } catch {
    if (attempt === win.try) closeWindow();
    return;
  }
  if (attempt !== win.try || !win.open) return;
  if (!win.sheet) win.sheet = sheet(win.el, set, typeIn, erase);
  win.sheet.show();
}

function closeWindow() {
  clearTimeout(win.timer);
  if (!win.open) return false;
  win.open = false;
  win.try++;
  win.el.hidden = true;
  win.button.setAttribute('aria-expanded', 'false');
  if (win.sheet) win.sheet.tones.hidden = true;
  return true;
}

// The button and window by the message field: hover opens and closes it with a mouse, a click toggles it.
export function attach(field, box, btn, el) {
  Object.assign(win, { field, button: btn, el });
  el.hidden = true;
  const later = (fn, ms) => {
    clearTimeout(win.timer);
    win.timer = setTimeout(fn, ms);
  };
  box.addEventListener('pointerenter', (e) => {
    if (e.pointerType !== 'mouse') return;
    if (win.open) clearTimeout(win.timer);
    else later(openWindow, HOVER_OPEN_MS);
  });
  box.addEventListener('pointerleave', (e) => {
    if (e.pointerType !== 'mouse') return;
    if (win.open) later(closeWindow, HOVER_CLOSE_MS);
    else clearTimeout(win.timer);
  });
  btn.addEventListener('click', () => {
    clearTimeout(win.timer);
    if (!win.open) openWindow();
    else if (Date.now() - win.openedAt >= CLICK_AFTER_OPEN_MS) closeWindow();
  });
  // The caret stays where it was in the field.
  for (const target of [btn, el]) target.addEventListener('pointerdown', (e) => e.preventDefault());
  for (const target of [btn, el]) target.addEventListener('mousedown', (e) => e.preventDefault());
}

export const Emoji = {
  // A reaction sheet inside the host: true once it shows, false when the set cannot be loaded.
  async into(host, pick) {
    let set;
    try {
      set = await load();
    } catch {
      return false;
    }
    const s = sheet(host, set, pick, null);
    s.show();
    return true;
  },
  close: closeWindow,
  escape: closeWindow,
  attach, parse, load, forget, recent, remember, source, win,
};

export function start() {
  const $ = (id) => doc().getElementById(id);
  if ($('emo') && $('field')) attach($('field'), $('emoBox'), $('emo'), $('emoji'));
}

// The page loads this module beside the composer; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
