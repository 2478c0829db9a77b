// File rows inside a message bubble: the icon by extension, the name with its extension kept in view, the
// size; a click opens the file through the core with its progress ("fetching") and the antivirus result.
import { invoke, listen } from '../common/journal.js';
import { hooks } from './feed.js';
import { DANGER, errorText, keyOf, danger as showDanger } from '../common/alert.js';
import { Ring } from './ring.js';
import { node, button } from '../common/dom.js';

function toast(text, ms) {
  if (hooks.toast) hooks.toast(text, ms);
}

const threats = new Map();  // source key -> threat name
const busy = new Map();     // source key -> fraction 0..1, or null while the length is unknown
const shownRows = new Map(); // source key -> row elements drawn for it

const KINDS = [
  ['pdf', ['pdf']],
  ['text', ['doc', 'docx', 'odt', 'rtf', 'txt', 'md']],
  ['table', ['xls', 'xlsx', 'ods', 'csv']],
  ['slides', ['ppt', 'pptx', 'odp']],
  ['zip', ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz']],
  ['sound', ['mp3', 'm4a', 'ogg', 'oga', 'opus', 'flac', 'wav', 'aac']],
  ['video', ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v', '3gp']],
  ['photo', ['jpg', 'jpeg', 'png', 'webp', 'gif', 'heic', 'bmp', 'svg', 'tif', 'tiff']],
];
const GLYPHS = { pdf: 'PDF', text: 'TXT', table: 'XLS', slides: 'PPT', zip: 'ZIP', sound: '♪', video: '▶', photo: '▣',
  file: '•' };

function extOf(name) {
  const dot = (name || '').lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1) : '';
}

export function iconKind(name) {
  const ext = extOf(name).toLowerCase();
  for (const [kind, list] of KINDS) if (list.includes(ext)) return kind;
  return 'file';
}

function sizeLine(f) {
  const size = Files.size(f.size);
  const ext = extOf(f.name).toUpperCase();
  return size && ext ? size + ' · ' + ext : size || ext;
}

function paint(key) {
  const rows = (shownRows.get(key) || []).filter((r) => r.isConnected);
  shownRows.set(key, rows);
  for (const row of rows) paintRow(row, key);
}

function paintRow(row, key) {
  const icon = row.querySelector('.fileIcon');
  const meta = row.querySelector('.fileMeta');
  const threat = threats.get(key);
  if (threat !== undefined) row.classList.add('refused');
  const warn = row.querySelector('.fileDanger');
  if (threat !== undefined && !warn) row.querySelector('.fileText').appendChild(node('div', 'fileDanger', 'Опасный файл: ' + threat));
  if (!busy.has(key)) {
    Ring.put(icon, undefined);
    meta.textContent = row.dataset.meta;
    return;
  }
  const frac = busy.get(key);
  if (frac === null || frac >= 1) Ring.put(icon, null);
  else Ring.put(icon, frac);
  meta.textContent = frac !== null && frac >= 1 ? 'проверяю антивирусом' : row.dataset.meta;
}

function openFile(f, key) {
  if (threats.has(key)) {
    showDanger(threats.get(key));
    return;
  }
  if (busy.has(key)) return;
  busy.set(key, null);
  paint(key);
  toast('Открываю «' + f.name + '»…');
  invoke('open_file', { src: f.src, name: f.name, key, size: typeof f.size === 'number' && f.size > 0 ? f.size : null })
    .catch((err) => {
      const text = errorText(err);
      const m = DANGER.exec(text);
      if (m) {
        threats.set(key, m[1]);
        showDanger(m[1]);
      } else {
        toast(text, 4000);
      }
    })
    .finally(() => {
      busy.delete(key);
      paint(key);
    });
}

function fileRow(f, active) {
  const row = node('div', 'fileRow' + (active ? '' : ' plain'));
  const kind = iconKind(f.name);
  const icon = node('div', 'fileIcon ' + kind);
  icon.appendChild(node('span', 'fileGlyph', GLYPHS[kind]));
  row.appendChild(icon);
  const text = node('div', 'fileText');
  const name = node('div', 'fileName');
  const ext = extOf(f.name || '');
  const base = ext ? f.name.slice(0, f.name.length - ext.length - 1) : (f.name || 'Файл');
  name.appendChild(node('span', 'fileBase', base));
  if (ext) name.appendChild(node('span', 'fileExt', '.' + ext));
  name.title = f.name || '';
  text.appendChild(name);
  row.dataset.meta = sizeLine(f);
  text.appendChild(node('div', 'fileMeta', row.dataset.meta));
  row.appendChild(text);
  return row;
}

export const Files = {
  rows(m) {
    const box = node('div', 'files');
    for (const f of m.files || []) {
      const key = keyOf(f.src);
      const row = fileRow(f, true);
      row.addEventListener('click', (e) => {
        e.stopPropagation();
        openFile(f, key);
      });
      // The message menu at the click, as a right click on the bubble opens it.
      const more = button('fileMore', 'Ещё', '⋯');
      more.title = 'Ещё';
      more.addEventListener('click', (e) => {
        e.stopPropagation();
        if (hooks.menu) hooks.menu(e, m, 0);
      });
      row.appendChild(more);
      if (!shownRows.has(key)) shownRows.set(key, []);
      shownRows.get(key).push(row);
      box.appendChild(row);
      paintRow(row, key);
    }
    return box;
  },
  plain(f) {
    return fileRow(f, false);
  },
  size(bytes) {
    if (!bytes) return '';
    if (bytes < 1024) return bytes + ' Б';
    if (bytes < 1048576) return Math.max(1, Math.round(bytes / 1024)) + ' КБ';
    return (bytes / 1048576).toFixed(1).replace('.', ',') + ' МБ';
  },
  danger(m) {
    return Boolean(m.files && m.files.some((f) => threats.has(keyOf(f.src))));
  },
  onFetching(payload) {
    if (!payload || !busy.has(payload.key)) return;
    busy.set(payload.key, payload.frac === null || payload.frac === undefined ? null : Number(payload.frac));
    paint(payload.key);
  },
};

export function start() {
  hooks.files = (m) => Files.rows(m);
  listen('fetching', (e) => Files.onFetching(e.payload));
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
