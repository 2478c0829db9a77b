// The chat folders and the archive under the chat list: the views, the folder bar with its sheet, the
// chat row's menu and the folder menus. Both live in the account data shared with the phone; a change
// shows at once and is held for a while against older snapshots until the core has it.
import { Menu } from '../common/menu.js';
import { node, button, svgIcon } from '../common/dom.js';
import { onSignedOut } from '../common/session.js';
import { FOLDER_ICONS, folderIconAuto, folderIconPaths } from './folder-icons.js';

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

export const timing = { holdMs: 3000, noteMs: 4000, openMs: 150, closeMs: 300, guardMs: 500 };

// What the panel hands over (Folders.init and the page's wiring).
export const hooks = {
  invoke: () => Promise.reject(new Error('no bridge')),
  snap: () => null,
  open: () => null,
  closeChat: () => {},
  redraw: () => {},
  ask: null,
};

const NAME_MAX = 40;
const ICON = {
  all: ['M4 8h6l2 2h8v9H4z', 'M6 5h5l2 2h7'],
  arch: ['M3 5h18v4H3z', 'M5 9v10h14V9', 'M10 13h4'],
  add: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z', 'M12 10v6M9 13h6'],
  chevron: ['M6 15l6-6 6 6'],
  block: ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M5.6 5.6l12.8 12.8'],
  rename: ['M4 20h4L19 9l-4-4L4 16z', 'M13 7l4 4'],
  bin: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13'],
  palette: ['M12 3a9 9 0 0 0 0 18c1.5 0 2-1 2-2s-1-1.5-1-2.5S14 15 15 15h2a4 4 0 0 0 4-4c0-4.5-4-8-9-8z',
    'M7.5 11h.01M10 7.5h.01M14.5 7.5h.01'],
};

const state = {
  raw: {},
  list: [],
  of: {},
  arch: new Set(),
  rooms: [],
  loaded: false,
  cur: 'all',
  editing: null,  // {id} renaming, {fresh: true, room} naming a new folder
  pending: { folders: null, archive: null },
  note: null,  // {text, until}
  sheet: false,
  openedAt: 0,
  built: '',
  shown: false,
};

// --- values ----------------------------------------------------------------------------------------

// The value as JSON text with every object's keys sorted, arrays in order.
export function signature(value) {
  const sorted = (v) => {
    if (Array.isArray(v)) return v.map(sorted);
    if (v && typeof v === 'object') return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]));
    return v;
  };
  return JSON.stringify(sorted(value ?? null));
}

function hold(kind, value) {
  state.pending[kind] = { value, sig: signature(value), at: Date.now() };
  return state.pending[kind];
}

// The snapshot's value, unless a change of ours is younger than the hold and the core has not got it.
function through(kind, value) {
  const p = state.pending[kind];
  if (p && Date.now() - p.at < timing.holdMs && signature(value) !== p.sig) return p.value;
  state.pending[kind] = null;
  return value;
}

const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

function take(folders) {
  state.raw = folders;
  state.list = (Array.isArray(folders.folders) ? folders.folders : [])
    .filter((f) => isObject(f) && typeof f.id === 'string' && f.id && typeof f.name === 'string' && f.name);
  state.of = isObject(folders.rooms) ? folders.rooms : {};
  state.loaded = true;
}

export function folderOf(id) {
  const f = state.of[id];
  return typeof f === 'string' && state.list.some((x) => x.id === f) ? f : null;
}

export function inside(row, k) {
  if (row.saved) return k !== 'arch';
  const archived = state.arch.has(row.id);
  if (k === 'arch' || archived) return k === 'arch' && archived;
  if (k === 'all') return true;
  if (k === 'none') return !folderOf(row.id);
  return folderOf(row.id) === k;
}

function stillThere(k) {
  if (k === 'none' || k === 'arch') return state.rooms.some((r) => inside(r, k));
  return state.list.some((f) => f.id === k);
}

export function filter(snap) {
  state.rooms = ((snap && snap.rooms) || []).filter((r) => !r.admin);
  const folders = through('folders', snap ? snap.folders : null);
  if (isObject(folders)) take(folders);
  const arch = through('archive', (snap && snap.archive) || []);
  state.arch = new Set(Array.isArray(arch) ? arch : []);
  if (state.loaded && state.rooms.length && state.cur !== 'all' && !stillThere(state.cur)) setCur('all');
  return state.rooms.filter((r) => inside(r, state.cur));
}

// --- writing ---------------------------------------------------------------------------------------

export function notice(text) {
  state.note = { text: String(text), until: Date.now() + timing.noteMs };
}

export function note() {
  if (!state.note || Date.now() >= state.note.until) return '';
  return state.note.text;
}

function failed(kind, held, e) {
  if (state.pending[kind] === held) state.pending[kind] = null;
  notice(String(e && e.message ? e.message : e));
  hooks.redraw();
}

export function save(folders, map) {
  const value = { ...state.raw, folders, rooms: map };
  const held = hold('folders', value);
  take(value);
  hooks.redraw();
  return hooks.invoke('save_folders', { json: value }).catch((e) => failed('folders', held, e));
}

function saveArchive(set) {
  const rooms = [...set];
  const held = hold('archive', rooms);
  state.arch = new Set(rooms);
  hooks.redraw();
  return hooks.invoke('save_archive', { rooms }).catch((e) => failed('archive', held, e));
}

const without = (map, pred) => Object.fromEntries(Object.entries(map).filter(([k, v]) => !pred(k, v)));

function moveTo(room, folder) {
  const map = without(state.of, (k) => k === room);
  if (folder) map[room] = folder;
  return save(state.list, map);
}

// Blanks collapsed and trimmed, at most the input's length.
export function cleanName(text) {
  return [...String(text).replace(/\s+/gu, ' ').trim()].slice(0, NAME_MAX).join('');
}

function commitName(text) {
  const name = cleanName(text);
  if (!name) return false;
  const ed = state.editing;
  state.editing = null;
  if (ed.fresh) {
    const id = 'f' + Date.now().toString(36);
    const map = { ...state.of };
    if (ed.room) map[ed.room] = id;
    save([...state.list, { id, name }], map);
  } else {
    save(state.list.map((f) => (f.id === ed.id ? { ...f, name } : f)), state.of);
  }
  rebuild(true);
  return true;
}

function deleteFolder(f) {
  if (state.cur === f.id) setCur('all');
  save(state.list.filter((x) => x.id !== f.id), without(state.of, (k, v) => v === f.id));
}

function setIcon(f, icon) {
  save(state.list.map((x) => {
    if (x.id !== f.id) return x;
    const { icon: _old, ...rest } = x;
    return icon ? { ...rest, icon } : rest;
  }), state.of);
}

// --- views -----------------------------------------------------------------------------------------

function setCur(k) {
  state.cur = k;
  try {
    globalThis.localStorage.setItem('folder', k);
  } catch {
    // not remembered
  }
}

function pick(k) {
  setCur(k);
  const rooms = $('rooms');
  if (rooms) rooms.scrollTop = 0;
  closeSheet();
  hooks.redraw();
}

export const iconOf = (f) => f.icon || folderIconAuto(f.name);

function viewName(k) {
  if (k === 'none') return 'Без папки';
  if (k === 'arch') return 'Архив';
  const f = state.list.find((x) => x.id === k);
  return f ? f.name : 'Все чаты';
}

function viewIcon(k) {
  if (k === 'arch') return ICON.arch;
  const f = state.list.find((x) => x.id === k);
  return f ? folderIconPaths(iconOf(f)) : k === 'none' ? folderIconPaths('folder') : ICON.all;
}

const unreadIn = (k) => state.rooms.some((r) => r.unread > 0 && inside(r, k));

// --- the bar and the sheet -------------------------------------------------------------------------

function host() {
  let box = $('folders');
  if (box) return box;
  box = node('div', 'folders');
  box.id = 'folders';
  const sheet = node('div', 'fSheet');
  sheet.id = 'fSheet';
  sheet.hidden = true;
  const bar = button('fBar', 'Папки');
  bar.id = 'fBar';
  box.append(sheet, bar);
  const list = $('list');
  (list || doc().body).appendChild(box);
  wire(box, bar, sheet);
  return box;
}

function wire(box, bar, sheet) {
  let openTimer = 0;
  let closeTimer = 0;
  box.addEventListener('pointerenter', (e) => {
    if (e.pointerType && e.pointerType !== 'mouse') return;
    clearTimeout(closeTimer);
    if (!state.sheet) openTimer = setTimeout(openSheet, timing.openMs);
  });
  box.addEventListener('pointerleave', (e) => {
    if (e.pointerType && e.pointerType !== 'mouse') return;
    clearTimeout(openTimer);
    closeTimer = setTimeout(() => {
      if (!state.editing && !Menu.shown()) closeSheet();
    }, timing.closeMs);
  });
  bar.addEventListener('click', (e) => {
    e.stopPropagation();
    clearTimeout(openTimer);
    if (!state.sheet) return openSheet();
    if (Date.now() - state.openedAt < timing.guardMs) return;
    closeSheet();
  });
  // Any click elsewhere in the page closes the sheet, also one that a chat row keeps to itself; a click in
  // a menu or a dialog opened from the sheet does not.
  doc().addEventListener('click', (e) => {
    const t = e.target;
    if (box.contains(t) || t.closest?.('#menu, .askBox')) return;
    Menu.close();
    closeSheet();
  }, true);
}

function openSheet() {
  if (state.sheet) return;
  state.sheet = true;
  state.openedAt = Date.now();
  rebuild(true);
}

function closeSheet() {
  if (!state.sheet) return false;
  state.sheet = false;
  state.editing = null;
  rebuild(true);
  return true;
}

function sheetSignature() {
  return JSON.stringify([state.list, state.cur, [...state.arch].sort(), state.editing, state.sheet, state.shown,
    state.rooms.map((r) => [r.id, r.unread > 0, folderOf(r.id)])]);
}

export function draw(shown) {
  state.shown = Boolean(shown);
  rebuild(false);
}

function rebuild(force) {
  const box = host();
  box.hidden = !state.shown;
  const sig = sheetSignature();
  if (!force && sig === state.built) return;
  // A name being typed keeps its input.
  if (!force && state.editing && box.querySelector('.fName')) return;
  state.built = sig;
  drawBar($('fBar'));
  drawSheet($('fSheet'));
}

function drawBar(bar) {
  const news = state.rooms.some((r) => r.unread > 0 && !inside(r, state.cur));
  const first = svgIcon(viewIcon(state.cur), news ? 'news' : '');
  const chevron = svgIcon(ICON.chevron, 'fChevron' + (state.sheet ? ' up' : ''));
  bar.replaceChildren(first, node('span', 'fBarName', viewName(state.cur)), chevron);
  bar.classList.toggle('news', news);
}

function sheetRow(k, icon, label, extra) {
  const b = button('fRow' + (state.cur === k ? ' on' : ''), '', '');
  b.dataset.view = k;
  b.append(svgIcon(icon), node('span', 'fLabel', label));
  if (extra) b.appendChild(extra);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    pick(k);
  });
  return b;
}

function nameInput(value, onCommit) {
  const row = node('div', 'fRow fEdit');
  const input = node('input', 'fName');
  input.type = 'text';
  input.maxLength = NAME_MAX;
  input.placeholder = 'Название папки';
  input.value = value;
  input.spellcheck = false;
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      onCommit(input.value);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      state.editing = null;
      rebuild(true);
    }
  });
  input.addEventListener('focusout', (e) => {
    if (e.relatedTarget && input.contains(e.relatedTarget)) return;
    if (!state.editing || !input.isConnected) return;
    state.editing = null;
    rebuild(true);
  });
  row.appendChild(input);
  setTimeout(() => {
    if (!input.isConnected) return;
    input.focus();
    input.select();
  }, 0);
  return row;
}

function drawSheet(sheet) {
  sheet.hidden = !(state.sheet && state.shown);
  if (sheet.hidden) return sheet.replaceChildren();
  const rows = [sheetRow('all', ICON.all, 'Все чаты')];
  for (const f of state.list) {
    if (state.editing && state.editing.id === f.id) {
      rows.push(nameInput(f.name, commitName));
      continue;
    }
    const r = sheetRow(f.id, folderIconPaths(iconOf(f)), f.name, unreadIn(f.id) ? node('span', 'fDot') : null);
    r.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      folderMenu(e, f);
    });
    rows.push(r);
  }
  if (state.list.length && state.rooms.some((r) => inside(r, 'none') && !state.arch.has(r.id)))
    rows.push(sheetRow('none', folderIconPaths('folder'), 'Без папки', unreadIn('none') ? node('span', 'fDot') : null));
  const archived = state.rooms.filter((r) => inside(r, 'arch'));
  if (archived.some((r) => state.arch.has(r.id))) {
    const n = archived.filter((r) => r.unread > 0).length;
    rows.push(sheetRow('arch', ICON.arch, 'Архив', n ? node('span', 'fBadge', String(n)) : null));
  }
  if (state.editing && state.editing.fresh) {
    rows.push(nameInput('', commitName));
  } else {
    const add = button('fRow fAdd', '', '');
    add.append(svgIcon(ICON.add), node('span', 'fLabel', 'Новая папка'));
    add.addEventListener('click', (e) => {
      e.stopPropagation();
      startNaming(null);
    });
    rows.push(add);
  }
  sheet.replaceChildren(...rows);
}

function startNaming(room) {
  state.editing = { fresh: true, room };
  if (!state.sheet) {
    state.sheet = true;
    state.openedAt = Date.now();
  }
  rebuild(true);
}

// --- menus -----------------------------------------------------------------------------------------

const title = (text) => node('div', 'menuTitle', text);
const sep = () => node('div', 'menuSep');

function folderMenu(e, f) {
  Menu.show(e, [
    Menu.act(svgIcon(ICON.rename), 'Переименовать', () => {
      state.editing = { id: f.id };
      rebuild(true);
    }),
    Menu.act(svgIcon(ICON.palette), 'Значок', () => iconMenu(e, f)),
    Menu.act(svgIcon(ICON.bin), 'Удалить папку', () => confirm('Удалить папку «' + f.name + '»?',
      'Чаты из неё не пропадут — перейдут в «Без папки».', [['Отмена', '', null], ['Удалить', 'danger', () => deleteFolder(f)]]),
    false, 'danger'),
  ]);
}

function iconMenu(e, f) {
  const current = iconOf(f);
  const grid = node('div', 'fIcons');
  for (const icon of FOLDER_ICONS) {
    const b = button('fIcon' + (icon.id === current ? ' on' : ''), icon.label);
    b.title = icon.label;
    b.dataset.icon = icon.id;
    b.appendChild(svgIcon(folderIconPaths(icon.id)));
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      Menu.close();
      setIcon(f, icon.id);
    });
    grid.appendChild(b);
  }
  Menu.show(e, [title('Значок папки'), grid, sep(), Menu.act(null, 'По названию', () => setIcon(f, null), !f.icon)]);
}

function confirm(head, text, buttons) {
  if (hooks.ask) return hooks.ask(head, text, buttons);
  return null;
}

export function roomMenu(e, row) {
  if (e && e.preventDefault) e.preventDefault();
  if (!row || row.saved) return null;
  const items = [];
  const archived = state.arch.has(row.id);
  if (!archived) {
    items.push(title('В папку'));
    const mine = folderOf(row.id);
    for (const f of state.list)
      items.push(Menu.act(svgIcon(folderIconPaths(iconOf(f))), f.name, () => moveTo(row.id, f.id), mine === f.id));
    if (state.list.length) items.push(Menu.act(svgIcon(folderIconPaths('folder')), 'Без папки', () => moveTo(row.id, null), !mine));
    items.push(Menu.act(svgIcon(ICON.add), 'Новая папка', () => startNaming(row.id)));
    items.push(sep());
  }
  items.push(Menu.act(svgIcon(ICON.arch), archived ? 'Вернуть из архива' : 'В архив', () => {
    const set = new Set(state.arch);
    if (archived) set.delete(row.id);
    else set.add(row.id);
    saveArchive(set);
  }));
  if (row.dm && row.peer) {
    const snap = hooks.snap() || {};
    const blocked = (snap.blocked || []).includes(row.peer);
    items.push(Menu.act(svgIcon(ICON.block), blocked ? 'Разблокировать' : 'Заблокировать', () => {
      hooks.invoke('block', { user: row.peer, on: !blocked }).then(
        () => notice(blocked ? 'Разблокирован.' : 'Заблокирован: его сообщения больше не придут.'),
        (err) => notice(String(err)));
    }));
  }
  items.push(Menu.act(svgIcon(ICON.bin), 'Удалить чат', () => askRemove(row), false, 'danger'));
  return Menu.show(e, items);
}

function askRemove(row) {
  const remove = (all) => () => {
    const open = hooks.open();
    if (open && open.room && open.room.id === row.id) hooks.closeChat();
    return hooks.invoke('remove_chat', { room: row.id, all }).then(() => notice('Чат удалён.'), (err) => notice(String(err)));
  };
  const head = 'Удалить чат «' + row.name + '»?';
  if (row.dm) {
    return confirm(head, 'У себя — чат пропадёт только у тебя, у собеседника останется. ' +
      'У обоих — сообщения сотрутся у обоих, чат исчезнет и у него.',
    [['Отмена', '', null], ['У себя', '', remove(false)], ['У обоих', 'danger', remove(true)]]);
  }
  return confirm(head, 'Выйдешь из чата, переписка у остальных останется.',
    [['Отмена', '', null], ['Удалить', 'danger', remove(false)]]);
}

export function escape() {
  if (Menu.close()) return true;
  return closeSheet();
}

// Signed out: the folders, archive, writes and view of the account that left go, so the next one neither
// sees them nor writes them into its own account data; its list starts at all chats.
export function signedOut() {
  Menu.close();
  closeSheet();
  Object.assign(state, { raw: {}, list: [], of: {}, arch: new Set(), rooms: [], loaded: false, editing: null,
    pending: { folders: null, archive: null }, note: null, built: '' });
  setCur('all');
}
onSignedOut(signedOut);

export function init(redraw) {
  if (redraw) hooks.redraw = redraw;
  try {
    const k = globalThis.localStorage.getItem('folder');
    if (k) state.cur = k;
  } catch {
    state.cur = 'all';
  }
}

// The menu builder the other modules' menus use.
export const menu = { show: Menu.show, act: Menu.act, el: node, svg: Menu.svg, close: Menu.close };

export const Folders = { filter, draw, roomMenu, menu, init, note, notice, escape, signedOut, hooks, state, timing };
