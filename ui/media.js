// Media of the open chat: photos and albums in bubbles with the large viewer, file rows that open with
// their progress and the antivirus result, the voice player, the upload ring and the round "down" button.
// The feed calls these through its hooks; the core is reached only through commands and "fetching".
import { invoke, listen, say } from './journal.js';
import { hooks, state } from './feed.js';

const doc = () => globalThis.document;
const SVG = 'http://www.w3.org/2000/svg';
const DANGER = /^danger:([\s\S]*)$/;

function node(tag, cls, text) {
  const el = doc().createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}

function button(cls, label, text) {
  const b = node('button', cls, text);
  b.type = 'button';
  if (label) b.setAttribute('aria-label', label);
  return b;
}

function toast(text, ms) {
  if (hooks.toast) hooks.toast(text, ms);
}

export const keyOf = (src) => JSON.stringify(src);

// --- the danger notice ----------------------------------------------------------------------------------

export const Attach = {
  danger(threat) {
    const old = doc().getElementById('dangerBox');
    if (old) old.remove();
    const box = node('div', 'dangerBox');
    box.id = 'dangerBox';
    box.setAttribute('role', 'alertdialog');
    const card = node('div', 'dangerCard');
    card.appendChild(node('h3', '', 'Опасный файл'));
    card.appendChild(node('p', '', 'Антивирус нашёл угрозу: ' + threat + '. Открыть и скачать его нельзя.'));
    const ok = button('primary', '', 'Понятно');
    ok.addEventListener('click', () => box.remove());
    card.appendChild(ok);
    box.appendChild(card);
    box.addEventListener('click', (e) => { if (e.target === box) box.remove(); });
    doc().body.appendChild(box);
  },
  open() {
    return Boolean(doc().getElementById('dangerBox'));
  },
};

// --- the upload and download ring -------------------------------------------------------------------------

export const Ring = {
  // fraction 0..1: filled to that share (at least 2 %); null: running; undefined: removed.
  put(host, frac, centred) {
    if (host.classList.contains('files')) {
      // An upload of file rows shows on each row's icon.
      for (const icon of host.querySelectorAll('.fileIcon')) Ring.put(icon, frac, false);
      return;
    }
    let ring = host.querySelector(':scope > .ring');
    if (frac === undefined) {
      if (ring) ring.remove();
      return;
    }
    if (!ring) {
      ring = doc().createElementNS(SVG, 'svg');
      ring.setAttribute('class', 'ring' + (centred ? ' centred' : ''));
      ring.setAttribute('viewBox', '0 0 36 36');
      const back = doc().createElementNS(SVG, 'circle');
      back.setAttribute('class', 'ringBack');
      const fill = doc().createElementNS(SVG, 'circle');
      fill.setAttribute('class', 'ringFill');
      for (const c of [back, fill]) {
        c.setAttribute('cx', '18');
        c.setAttribute('cy', '18');
        c.setAttribute('r', '15');
        c.setAttribute('pathLength', '100');
        ring.appendChild(c);
      }
      host.appendChild(ring);
    }
    const fill = ring.querySelector('.ringFill');
    if (frac === null) {
      ring.classList.add('running');
      fill.setAttribute('stroke-dasharray', '25 75');
    } else {
      ring.classList.remove('running');
      const share = Math.max(2, Math.min(100, Math.round(frac * 100)));
      fill.setAttribute('stroke-dasharray', share + ' ' + (100 - share));
    }
  },
};

// --- photos -------------------------------------------------------------------------------------------------

const photoLoads = new Map();   // source key -> promise of {url} | {danger} | null
const refusedPhotos = new Set();
let viewer = null;

const STEP_MS = 250;

function frameRatio(media) {
  let ratio = 0;
  for (const p of media) if (p.w > 0 && p.h > 0) ratio = Math.max(ratio, p.h / p.w);
  if (!ratio) ratio = 0.75;
  ratio = Math.min(ratio, 1.25);
  if (media.length === 1) ratio = Math.max(ratio, 0.4);
  return ratio;
}

function photoAt(m, i, into, onImage) {
  const src = m.media[i].src;
  into.replaceChildren(node('div', 'photoWait'));
  return Photos.load(src).then((r) => {
    if (into.dataset.shown !== String(i)) return;  // stepped on meanwhile
    if (r && r.url) {
      const img = node('img', 'photoImg');
      img.alt = m.media[i].name || 'Фото';
      img.src = r.url;
      into.replaceChildren(img);
      if (onImage) onImage(img);
    } else if (r && r.danger !== undefined) {
      const warn = node('button', 'photoDanger', 'Опасный файл: ' + r.danger);
      warn.type = 'button';
      warn.addEventListener('click', (e) => {
        e.stopPropagation();
        Attach.danger(r.danger);
      });
      into.replaceChildren(warn);
    } else {
      into.replaceChildren(node('div', 'photoFailed', 'Фото не загрузилось'));
    }
  });
}

function stepper(count, get, set) {
  let last = 0;
  return (e) => {
    const sideways = Math.abs(e.deltaX) > Math.abs(e.deltaY);
    if (!(e.shiftKey || sideways) || count < 2) return;
    e.preventDefault();
    const now = Date.now();
    if (now - last < STEP_MS) return;
    last = now;
    const d = (sideways ? e.deltaX : e.deltaY) > 0 ? 1 : -1;
    const i = get() + d;
    if (i >= 0 && i < count) set(i);
  };
}

export const Photos = {
  load(src) {
    const key = keyOf(src);
    if (photoLoads.has(key)) return photoLoads.get(key);
    const p = invoke('chat_photo', { src }).then(
      (url) => ({ url }),
      (err) => {
        const text = String(err);
        const m = DANGER.exec(text);
        if (m) {
          refusedPhotos.add(key);
          return { danger: m[1] };
        }
        photoLoads.delete(key);  // the next showing asks again
        say('фото из ленты не показано: ' + text);
        return null;
      });
    photoLoads.set(key, p);
    return p;
  },

  danger(m) {
    return Boolean(m.media && m.media.some((p) => refusedPhotos.has(keyOf(p.src))));
  },

  box(m) {
    const media = m.media || [];
    const box = node('div', 'album');
    box.style.setProperty('--ratio', String(frameRatio(media)));
    const frame = node('div', 'photoFrame');
    box.appendChild(frame);
    let cur = 0;
    const counter = node('div', 'albumCount');
    const back = button('albumStep back', 'Назад', '‹');
    const next = button('albumStep next', 'Дальше', '›');
    const show = (i) => {
      cur = i;
      frame.dataset.shown = String(i);
      const row = box.closest('.msgRow');
      if (row) row.dataset.photo = String(i);
      counter.textContent = (i + 1) + ' / ' + media.length;
      back.hidden = i === 0;
      next.hidden = i === media.length - 1;
      photoAt(m, i, frame);
    };
    if (media.length > 1) {
      box.appendChild(counter);
      box.appendChild(back);
      box.appendChild(next);
      back.addEventListener('click', (e) => { e.stopPropagation(); if (cur > 0) show(cur - 1); });
      next.addEventListener('click', (e) => { e.stopPropagation(); if (cur < media.length - 1) show(cur + 1); });
      box.addEventListener('wheel', stepper(media.length, () => cur, show), { passive: false });
    }
    const more = button('albumMore', 'Ещё', '⋯');
    more.addEventListener('click', (e) => {
      e.stopPropagation();
      const r = more.getBoundingClientRect();
      if (hooks.menu) hooks.menu({ clientX: r.left, clientY: r.bottom + 4 }, m, cur);
    });
    box.appendChild(more);
    frame.addEventListener('click', () => {
      if (frame.querySelector('img')) Photos.open(m, cur);
    });
    show(0);
    return box;
  },

  open(m, index) {
    Photos.close();
    const media = m.media || [];
    const shade = node('div', 'viewer');
    const stage = node('div', 'viewerStage');
    const counter = node('div', 'viewerCount');
    counter.hidden = media.length < 2;
    shade.appendChild(stage);
    shade.appendChild(counter);
    let cur = index;
    let panels = true;
    const show = (i) => {
      cur = i;
      stage.dataset.shown = String(i);
      counter.textContent = (i + 1) + ' / ' + media.length;
      photoAt(m, i, stage, (img) => {
        img.addEventListener('click', (e) => {
          e.stopPropagation();
          panels = !panels;
          counter.hidden = !panels || media.length < 2;
          say('картинка: панели редактора ' + (panels ? 'показаны' : 'спрятаны'));
        });
      });
    };
    shade.addEventListener('click', (e) => { if (e.target === shade) Photos.close(); });
    const keys = (e) => {
      if (Attach.open()) return;
      if (e.key === 'ArrowLeft' && cur > 0) show(cur - 1);
      if (e.key === 'ArrowRight' && cur < media.length - 1) show(cur + 1);
    };
    doc().addEventListener('keydown', keys);
    viewer = { el: shade, keys };
    (doc().getElementById('card') || doc().body).appendChild(shade);
    show(cur);
  },

  close() {
    if (!viewer) return false;
    viewer.el.remove();
    doc().removeEventListener('keydown', viewer.keys);
    viewer = null;
    return true;
  },

  escape() {
    return Photos.close();
  },
};

// --- files --------------------------------------------------------------------------------------------------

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
    Attach.danger(threats.get(key));
    return;
  }
  if (busy.has(key)) return;
  busy.set(key, null);
  paint(key);
  toast('Открываю «' + f.name + '»…');
  invoke('open_file', { src: f.src, name: f.name, key, size: typeof f.size === 'number' && f.size > 0 ? f.size : null })
    .catch((err) => {
      const text = String(err);
      const m = DANGER.exec(text);
      if (m) {
        threats.set(key, m[1]);
        Attach.danger(m[1]);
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

// --- voice notes --------------------------------------------------------------------------------------------

let playing = null;

function length(ms) {
  const s = Math.round((ms || 0) / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

export const Voice = {
  player(m) {
    const a = m.audio || {};
    const box = node('div', 'voice');
    const play = button('voicePlay', 'Слушать', '▶');
    const wave = node('div', 'voiceWave');
    const bars = a.wave && a.wave.length ? a.wave : Array.from({ length: 28 }, (_, i) => 0.3 + 0.5 * Math.abs(Math.sin(i)));
    for (const v of bars.slice(0, 48)) {
      const bar = node('span', 'voiceBar');
      bar.style.height = Math.round(12 + 88 * Math.max(0, Math.min(1, v))) + '%';
      wave.appendChild(bar);
    }
    const len = node('span', 'voiceLen', length(a.ms));
    box.append(play, wave, len);
    play.addEventListener('click', async (e) => {
      e.stopPropagation();
      if (playing && playing.box === box) {
        Voice.reset();
        return;
      }
      Voice.reset();
      try {
        const url = await invoke('voice_file', { src: a.src });
        const audio = new Audio(url);
        playing = { box, audio };
        play.textContent = '❚❚';
        audio.addEventListener('ended', () => Voice.reset());
        await audio.play();
      } catch (err) {
        const text = String(err);
        const d = DANGER.exec(text);
        if (d) Attach.danger(d[1]);
        else toast(text, 4000);
        Voice.reset();
      }
    });
    return box;
  },
  reset() {
    if (!playing) return;
    playing.audio.pause();
    const play = playing.box.querySelector('.voicePlay');
    if (play) play.textContent = '▶';
    playing = null;
  },
};

// --- the "down" button ----------------------------------------------------------------------------------------

let lastSeen = null;
let downBtn = null;

function downButton() {
  if (downBtn && downBtn.isConnected) return downBtn;
  downBtn = button('downBtn', 'Вниз');
  downBtn.appendChild(node('span', 'downArrow', '↓'));
  downBtn.appendChild(node('span', 'downBadge'));
  downBtn.hidden = true;
  downBtn.addEventListener('click', () => {
    if (state.el) state.el.scrollTo({ top: state.el.scrollHeight, behavior: 'smooth' });
  });
  const host = state.el && state.el.parentElement ? state.el.parentElement : doc().body;
  host.appendChild(downBtn);
  return downBtn;
}

export const Down = {
  update() {
    const open = state.open;
    const el = state.el;
    if (!open || !el) return;
    const items = open.items;
    const btn = downButton();
    if (!items.length) {
      btn.hidden = true;
      return;
    }
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    let lastIndex = items.length - 1;
    if (gap >= 24) {
      const bottom = el.getBoundingClientRect().bottom;
      const index = new Map(items.map((m, i) => [m.id, i]));
      lastIndex = -1;
      for (const row of el.querySelectorAll('.msgRow')) {
        if (row.getBoundingClientRect().top < bottom && index.has(row.dataset.id))
          lastIndex = Math.max(lastIndex, index.get(row.dataset.id));
      }
    }
    if (lastSeen === null) lastSeen = items[items.length - 1].ts;
    if (lastIndex >= 0) lastSeen = Math.max(lastSeen, items[lastIndex].ts);
    const below = items.slice(lastIndex + 1);
    const fresh = below.filter((m) => !m.own && m.ts > lastSeen).length;
    btn.hidden = !(below.length > 3 || fresh > 0);
    const badge = btn.querySelector('.downBadge');
    badge.textContent = fresh > 99 ? '99+' : String(fresh);
    badge.hidden = fresh === 0;
    const r = el.getBoundingClientRect();
    const host = btn.offsetParent ? btn.offsetParent.getBoundingClientRect() : { left: 0, top: 0 };
    btn.style.left = (r.right - host.left - 52) + 'px';
    btn.style.top = (r.bottom - host.top - 12 - 40) + 'px';
  },
  reset() {
    lastSeen = null;
    if (downBtn) downBtn.hidden = true;
  },
};

// --- wiring into the feed -------------------------------------------------------------------------------------

export function start() {
  hooks.photos = (m) => Photos.box(m);
  hooks.files = (m) => Files.rows(m);
  hooks.ring = (host, frac, centred) => Ring.put(host, frac, centred);
  hooks.voice = (m) => Voice.player(m);
  const reset = hooks.reset;
  hooks.reset = () => {
    if (reset) reset();
    Photos.close();
    Voice.reset();
    Down.reset();
  };
  const after = hooks.after;
  hooks.after = () => {
    if (after) after();
    Down.update();
  };
  listen('fetching', (e) => Files.onFetching(e.payload));
}

if (typeof window !== 'undefined' && window.__DRELT__) start();
