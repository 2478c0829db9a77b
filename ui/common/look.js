// The page's look on this computer: theme, accent, panel and bubble colours, the panel-wide wallpaper and a
// chat's own one. Kept in the preferences ("look", "walls"), never sent to the account.

export const PHOTO = 'photo';
export const ACCENTS = [
  ['D97757', 'Оранжевый'], ['4F8EF7', 'Синий'], ['2BB3A3', 'Бирюзовый'], ['5DB565', 'Зелёный'],
  ['9B7BEA', 'Фиолетовый'], ['E06C9F', 'Розовый'], ['E5534B', 'Красный'], ['E3B341', 'Жёлтый'],
];
export const BASES = [
  ['141820', 'Графит'], ['0B0B0D', 'Чёрный'], ['101A2E', 'Тёмно-синий'], ['0F1D17', 'Тёмно-зелёный'],
  ['1A1426', 'Фиолетовый'], ['1F1812', 'Коричневый'], ['1E1F22', 'Серый'],
];
export const BUBBLES = [
  ['2B5278', 'Серо-синий'], ['3B414D', 'Графит'], ['2E5E46', 'Зелёный'], ['4A3A6E', 'Фиолетовый'],
  ['1F5C5C', 'Бирюзовый'], ['5E2B3A', 'Бордовый'], ['6B4A1E', 'Янтарный'],
];
export const LIGHT = {
  bases: [['FFFFFF', 'Белый'], ['F3F4F6', 'Светло-серый'], ['EEF3FA', 'Голубой'], ['EEF6F0', 'Мятный'],
    ['F3EFFA', 'Лавандовый'], ['F8F3EA', 'Песочный'], ['E6E7EA', 'Серый']],
  bubbles: [['CFE3FA', 'Голубой'], ['E2E5EA', 'Серый'], ['D2EDDA', 'Зелёный'], ['E2DAF6', 'Фиолетовый'],
    ['CCEBE8', 'Бирюзовый'], ['F4D8DE', 'Розовый'], ['F5E2C4', 'Янтарный']],
  minBrightness: 0xD0 / 255,
  maxSaturation: 0.14,
};
export const WALLS = [
  ['', 'Без обоев'], ['dusk', 'Сумерки'], ['stars', 'Звёзды'], ['waves', 'Волны'], ['dots', 'Точки'], ['lattice', 'Сетка'],
];
export const BASE_MAX = 0x50;

const DEFAULTS = { accent: 'D97757', base: '141820', bubble: '8C2B5278', baseL: 'FFFFFF', bubbleL: 'FFCFE3FA' };
const SHIFT = [-3, -5, -5];
const PAGE_BG = [17, 19, 27];
const SURFACES = {
  '--surface': [28, 31, 42], '--raise': [42, 46, 59], '--down-rgb': [35, 42, 54], '--down-hover': [43, 51, 66],
  '--cfirst': [38, 43, 53],
};
const DARK_INK = [27, 30, 37];
const LIGHT_INK = [236, 238, 243];
const PHOTO_COVER = 0xB8 / 255;

// --- colours --------------------------------------------------------------------------------------------------

export function rgb(hex) {
  const h = String(hex).slice(-6);
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) || 0);
}
export function hexOf(c) {
  return c.map((v) => Math.max(0, Math.min(255, Math.round(v))).toString(16).padStart(2, '0')).join('').toUpperCase();
}
function alphaOf(hex) {
  const h = String(hex);
  return h.length >= 8 ? parseInt(h.slice(0, 2), 16) / 255 : 1;
}
export function luminance(c) {
  const [r, g, b] = c.map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
export function mix(a, b, t) {
  return a.map((v, i) => Math.round(v * (1 - t) + b[i] * t));
}
// The accent made legible on the background: mixed towards black or white until the contrast reaches 3.
export function legible(colour, bg) {
  if (contrast(colour, bg) >= 3) return colour;
  const to = luminance(bg) > 0.4 ? [0, 0, 0] : [255, 255, 255];
  for (let i = 0; i <= 25; i++) {
    const m = mix(colour, to, Math.min(1, i * 0.04));
    if (contrast(m, bg) >= 3) return m;
  }
  return to;
}
export function textOn(c) {
  return contrast(c, [255, 255, 255]) >= 2.2 ? [255, 255, 255] : DARK_INK;
}
const clamp = (c) => c.map((v) => Math.max(0, Math.min(255, v)));

// --- the stars' numbers -------------------------------------------------------------------------------------

const MASK = (1n << 48n) - 1n;
const MULT = 0x5DEECE66Dn;
export class Lcg {
  constructor(seed) { this.s = (BigInt(seed) ^ MULT) & MASK; }
  next(bits) {
    this.s = (this.s * MULT + 11n) & MASK;
    return Number(this.s >> BigInt(48 - bits));
  }
  float() { return this.next(24) / 2 ** 24; }
  int(n) {
    if ((n & -n) === n) return Number((BigInt(n) * BigInt(this.next(31))) >> 31n);
    for (;;) {
      const bits = this.next(31);
      const val = bits % n;
      if (bits - val + (n - 1) <= 2 ** 31 - 1) return val;
    }
  }
}
// The stars of a w x h picture: the same places at every drawing.
export function stars(w, h) {
  const rnd = new Lcg(7);
  const count = Math.max(12, Math.round((w * h) / 420));
  const out = [];
  for (let i = 0; i < count; i++) {
    const x = rnd.float() * w;
    const y = rnd.float() * h;
    const r = 0.5 + rnd.float() * rnd.float() * 1.3;
    const a = (0x16 + rnd.int(0x30)) / 255;
    out.push({ x, y, r, a, accent: i % 9 === 0 });
  }
  return out;
}

// --- the state ----------------------------------------------------------------------------------------------

const st = { look: {}, walls: {}, photo: null, photoNo: 0, rooms: {}, drawn: '', drawing: 0, wallUrl: null, roomUrl: null };
let deps = null;

export const light = () => st.look.theme === 'light';
export const accent = () => st.look.accent || DEFAULTS.accent;
export const base = () => (light() ? st.look.baseL || DEFAULTS.baseL : st.look.base || DEFAULTS.base);
export const bubble = () => (light() ? st.look.bubbleL || DEFAULTS.bubbleL : st.look.bubble || DEFAULTS.bubble);
export const wall = () => st.look.wall || '';
export const bases = () => (light() ? LIGHT.bases : BASES);
export const bubbles = () => (light() ? LIGHT.bubbles : BUBBLES);

// The panel colour: the chosen light one as it is, the dark one shifted.
export function panelColour(look = st.look) {
  if (look.theme === 'light') return rgb(look.baseL || DEFAULTS.baseL);
  return clamp(rgb(look.base || DEFAULTS.base).map((v, i) => v + SHIFT[i]));
}

// The page's colour properties for a look; null removes one.
export function colourProps(look) {
  const isLight = look.theme === 'light';
  const panel = panelColour(look);
  const props = {};
  const setPanel = isLight || !!look.base;
  props['--bg-rgb'] = setPanel ? panel.join(', ') : null;
  props['--base'] = setPanel ? '#' + hexOf(panel) : null;
  for (const [name, def] of Object.entries(SURFACES)) {
    let v = null;
    if (isLight) {
      const d = def.reduce((s, x, i) => s + (x - PAGE_BG[i]), 0) / 3;
      v = clamp(panel.map((x) => Math.round(x - d / 2)));
    } else if (look.base) {
      v = clamp(def.map((x, i) => x + (panel[i] - PAGE_BG[i])));
    }
    props[name] = v === null ? null : name.endsWith('-rgb') ? v.join(', ') : 'rgb(' + v.join(', ') + ')';
  }
  if (isLight || look.accent || look.base) {
    const a = legible(rgb(look.accent || DEFAULTS.accent), panel);
    props['--accent'] = '#' + hexOf(a);
    props['--accent-rgb'] = a.join(', ');
    props['--on-accent'] = 'rgb(' + textOn(a).join(', ') + ')';
  } else {
    props['--accent'] = props['--accent-rgb'] = props['--on-accent'] = null;
  }
  const bubbleKey = isLight ? 'bubbleL' : 'bubble';
  if (isLight || look[bubbleKey]) {
    const hex = look[bubbleKey] || DEFAULTS[bubbleKey];
    const c = rgb(hex);
    const alpha = Math.round(alphaOf(hex) * 100) / 100;
    props['--bubble'] = 'rgba(' + c.join(', ') + ', ' + alpha + ')';
    const over = mix(panel, c, alphaOf(hex));
    const dark = luminance(over) > 0.4;
    props['--on-bubble-rgb'] = (dark ? DARK_INK : LIGHT_INK).join(', ');
    props['--on-bubble-ink'] = dark ? '0, 0, 0' : '255, 255, 255';
  } else {
    props['--bubble'] = props['--on-bubble-rgb'] = props['--on-bubble-ink'] = null;
  }
  return props;
}

function doc() {
  return deps?.doc ?? document;
}

function paintColours() {
  const root = doc().documentElement;
  if (light()) root.dataset.theme = 'light';
  else delete root.dataset.theme;
  for (const [name, v] of Object.entries(colourProps(st.look))) {
    if (v === null) root.style.removeProperty(name);
    else root.style.setProperty(name, v);
  }
}

// --- patterns --------------------------------------------------------------------------------------------------

function rgba(c, a) {
  return 'rgba(' + c.join(', ') + ', ' + a + ')';
}

// Draws a pattern on a 2D context of w x h page pixels.
export function drawPattern(g, kind, w, h, look = st.look, ratio = 1) {
  const isLight = look.theme === 'light';
  const ink = isLight ? [0, 0, 0] : [255, 255, 255];
  const acc = rgb(look.accent || DEFAULTS.accent);
  const panel = panelColour(look);
  if (kind === 'dusk') {
    const grad = g.createLinearGradient(0, 0, 0, h);
    grad.addColorStop(0, rgba(panel, 0));
    grad.addColorStop(1, rgba(mix(panel, acc, 0.6), Math.round((0x38 / 255) * 1000) / 1000));
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
  } else if (kind === 'stars') {
    for (const s of stars(w, h)) {
      g.fillStyle = rgba(s.accent ? acc : ink, s.a);
      g.beginPath();
      g.arc(s.x, s.y, s.r, 0, Math.PI * 2);
      g.fill();
    }
  } else if (kind === 'waves') {
    g.lineWidth = 1;
    for (let row = 0, y = 13; y < h + 5; row++, y += 26) {
      g.strokeStyle = row % 4 === 0 ? rgba(acc, 0x1A / 255) : rgba(ink, 0x10 / 255);
      const shift = row % 2 ? 70 : 0;
      g.beginPath();
      for (let x = 0; x <= w + 4; x += 4) {
        const py = y + 5 * Math.sin((2 * Math.PI * (x + shift)) / 140);
        if (x === 0) g.moveTo(x, py);
        else g.lineTo(x, py);
      }
      g.stroke();
    }
  } else if (kind === 'dots') {
    g.fillStyle = rgba(ink, 0x1C / 255);
    for (let row = 0, y = 9; y < h + 18; row++, y += 18)
      for (let x = row % 2 ? 9 : 0; x < w + 18; x += 18) {
        g.beginPath();
        g.arc(x, y, 1.1, 0, Math.PI * 2);
        g.fill();
      }
  } else if (kind === 'lattice') {
    g.strokeStyle = rgba(ink, 0x14 / 255);
    g.lineWidth = 1 / ratio;
    g.beginPath();
    for (let x = -h; x < w; x += 30) {
      g.moveTo(x, 0);
      g.lineTo(x + h, h);
      g.moveTo(x + h, 0);
      g.lineTo(x, h);
    }
    g.stroke();
  }
}

function coverPhoto(g, img, w, h, look) {
  const s = Math.max(w / img.width, h / img.height);
  const dw = img.width * s, dh = img.height * s;
  g.drawImage(img, (w - dw) / 2, (h - dh) / 2, dw, dh);
  g.fillStyle = rgba(panelColour(look), PHOTO_COVER);
  g.fillRect(0, 0, w, h);
}

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new (doc().defaultView.Image)();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('картинка не прочиталась'));
    img.src = url;
  });
}

// --- the panel-wide wallpaper ------------------------------------------------------------------------------------

// The picture as a short blob address: a data URL this large in a property every element inherits would
// slow each style pass of the page.
async function pictureUrl(canvas, type) {
  const win = doc().defaultView;
  if (canvas.toBlob && win.URL?.createObjectURL) {
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, type, 0.9));
    if (blob) return win.URL.createObjectURL(blob);
  }
  return canvas.toDataURL(type, 0.9);
}
function forget(url) {
  if (url && url.startsWith('blob:')) doc().defaultView.URL.revokeObjectURL(url);
}

async function paintWall() {
  const d = doc();
  const win = d.defaultView;
  const page = d.documentElement;
  const kind = wall() === PHOTO && !st.photo ? '' : wall();
  const ratio = win.devicePixelRatio || 1;
  const w = Math.max(win.screen?.width || 0, page.clientWidth || win.innerWidth || 0);
  const h = page.clientHeight || win.innerHeight || 0;
  const key = [kind, w, h, ratio, accent(), base(), light(), kind === PHOTO ? st.photoNo : 0].join('|');
  if (key === st.drawn) return;
  if (!kind || !w || !h) {
    page.classList.remove('walled');
    st.drawn = key;
    return;
  }
  const no = ++st.drawing;
  try {
    const canvas = d.createElement('canvas');
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    const g = canvas.getContext('2d');
    if (!g) throw new Error('нет холста');
    g.scale(ratio, ratio);
    if (kind === PHOTO) coverPhoto(g, await loadImage(st.photo), w, h, st.look);
    else drawPattern(g, kind, w, h, st.look, ratio);
    const url = await pictureUrl(canvas, kind === PHOTO ? 'image/jpeg' : 'image/png');
    if (no !== st.drawing) {
      forget(url);
      return;
    }
    forget(st.wallUrl);
    st.wallUrl = url;
    page.style.setProperty('--wall', 'url("' + url + '")');
    page.style.setProperty('--wall-size', w + 'px ' + h + 'px');
    page.classList.add('walled');
    st.drawn = key;
    place();
    deps?.say('обои панели: ' + kind + ', ' + w + '×' + h);
  } catch (e) {
    deps?.say('обои панели не нарисовались: ' + String(e?.message ?? e));
  }
}

// Each visible block's offset to the picture, so the wallpaper looks like one piece behind them.
export function place() {
  const d = doc();
  const page = d.documentElement;
  if (!page.classList.contains('walled')) return;
  const panel = d.getElementById('panel');
  const right = panel?.classList.contains('right');
  const size = page.style.getPropertyValue('--wall-size');
  const w = parseFloat(size) || 0;
  const left = right ? (page.clientWidth || 0) - w : 0;
  for (const el of d.querySelectorAll('.block')) {
    if (el.hidden) continue;
    let x = 0, y = 0;
    for (let n = el; n && n !== d.body; n = n.offsetParent) {
      x += n.offsetLeft || 0;
      y += n.offsetTop || 0;
    }
    el.style.setProperty('--wx', left - x + 'px');
    el.style.setProperty('--wy', -y + 'px');
  }
}

// --- a chat's own wallpaper ------------------------------------------------------------------------------------

export const roomWall = (id) => (Object.prototype.hasOwnProperty.call(st.walls, id) ? st.walls[id] : null);
export const hasRoomPhoto = (id) => !!st.rooms[id];
export const hasPhoto = () => !!st.photo;

export async function loadRoomPhoto(id) {
  try {
    const url = await deps.invoke('wall_photo', { path: null, room: id });
    st.rooms[id] = url || null;
  } catch {
    st.rooms[id] = null;
  }
  return st.rooms[id];
}

async function paintRoom() {
  const d = doc();
  const card = d.getElementById('card');
  const id = deps?.openRoom?.();
  if (!card) return;
  const entry = id ? roomWall(id) : null;
  if (entry === PHOTO && !(id in st.rooms)) {
    loadRoomPhoto(id).then(() => paintRoom());
    return;
  }
  if (entry === null || (entry === PHOTO && !st.rooms[id])) {
    card.classList.remove('ownWall', 'noWall');
    card.style.removeProperty('--own-wall');
    return;
  }
  card.classList.toggle('noWall', entry === '');
  card.classList.toggle('ownWall', entry !== '');
  if (entry === '') return;
  const w = card.clientWidth, h = card.clientHeight;
  if (!w || !h) return;
  const canvas = d.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d');
  if (!g) return;
  if (entry === PHOTO) coverPhoto(g, await loadImage(st.rooms[id]), w, h, st.look);
  else drawPattern(g, entry, w, h, st.look);
  const url = await pictureUrl(canvas, 'image/png');
  forget(st.roomUrl);
  st.roomUrl = url;
  card.style.setProperty('--own-wall', 'url("' + url + '")');
}

export function paint() {
  paintColours();
  paintWall();
  paintRoom();
}

// --- changes ------------------------------------------------------------------------------------------------------

function stored(look) {
  const out = {};
  for (const [k, v] of Object.entries(look)) if (v) out[k] = v;
  return Object.keys(out).length ? out : null;
}

export async function set(key, value, keep = true) {
  const prev = { ...st.look };
  const k = light() && (key === 'base' || key === 'bubble') ? key + 'L' : key;
  const v = value === DEFAULTS[k] || (k === 'wall' && !value) ? '' : value;
  st.look = { ...st.look, [k]: v };
  if (!v) delete st.look[k];
  paint();
  if (!keep) return;
  try {
    await deps.invoke('set_pref', { key: 'look', value: stored(st.look) });
  } catch (e) {
    st.look = prev;
    paint();
    throw e;
  }
}

export async function theme(t) {
  await set('theme', t === 'light' ? 'light' : '');
  deps?.say('вид: тема ' + (t === 'light' ? 'светлая' : 'тёмная'));
}

export async function loadPhoto() {
  try {
    const url = await deps.invoke('wall_photo', { path: null });
    if (url) {
      st.photo = url;
      st.photoNo++;
    }
  } catch {
    st.photo = null;
  }
  return st.photo;
}

async function pickFile() {
  let picked;
  try {
    picked = await deps.invoke('pick', { many: false });
  } catch (e) {
    deps.alert('Фото не выбралось', String(e));
    return null;
  }
  return Array.isArray(picked) ? picked[0] ?? null : picked || null;
}

export async function pickPhoto() {
  const path = await pickFile();
  if (!path) return false;
  try {
    st.photo = await deps.invoke('wall_photo', { path });
    st.photoNo++;
  } catch (e) {
    deps.alert('Фото не встало', String(e));
    return false;
  }
  await set('wall', PHOTO);
  deps.say('обои: своё фото');
  return true;
}

async function saveWalls(prev) {
  paint();
  try {
    await deps.invoke('set_pref', { key: 'walls', value: Object.keys(st.walls).length ? st.walls : null });
  } catch (e) {
    st.walls = prev;
    paint();
    throw e;
  }
}

export async function setRoomWall(id, kind) {
  const prev = { ...st.walls };
  if (kind === null || kind === undefined) {
    delete st.walls[id];
    delete st.rooms[id];
    deps.invoke('wall_drop', { room: id }).catch(() => {});
  } else {
    st.walls = { ...st.walls, [id]: kind };
  }
  await saveWalls(prev);
  deps.say('обои чата: ' + (kind === null || kind === undefined ? 'как везде' : kind === '' ? 'нет' : kind));
}

export async function pickRoomPhoto(id) {
  const path = await pickFile();
  if (!path) return false;
  try {
    st.rooms[id] = await deps.invoke('wall_photo', { path, room: id });
  } catch (e) {
    deps.alert('Фото не встало', String(e));
    return false;
  }
  const prev = { ...st.walls };
  st.walls = { ...st.walls, [id]: PHOTO };
  await saveWalls(prev);
  deps.say('обои чата: своё фото');
  return true;
}

// A preview tile for the choice lists.
export function tile(kind, box, size, room) {
  const d = doc();
  const canvas = d.createElement('canvas');
  canvas.width = canvas.height = size;
  const g = canvas.getContext('2d');
  if (!g) return;
  g.fillStyle = '#' + hexOf(panelColour());
  g.fillRect(0, 0, size, size);
  const photo = kind === PHOTO ? (room ? st.rooms[room] : st.photo) : null;
  if (photo) loadImage(photo).then((img) => { coverPhoto(g, img, size, size, st.look); box.style.backgroundImage = 'url("' + canvas.toDataURL() + '")'; }, () => {});
  else if (kind) drawPattern(g, kind, size, size);
  box.style.backgroundImage = 'url("' + canvas.toDataURL() + '")';
}

// Start: the stored look painted. deps: {invoke, say, alert, openRoom, doc}.
export async function start(d) {
  deps = d;
  let prefs = null;
  try {
    prefs = await deps.invoke('prefs');
  } catch {
    return;
  }
  if (prefs && typeof prefs.look === 'object' && prefs.look) st.look = { ...prefs.look };
  if (prefs && typeof prefs.walls === 'object' && prefs.walls) st.walls = { ...prefs.walls };
  if (wall() === PHOTO) await loadPhoto();
  paint();
  const own = ['accent', 'base', 'bubble', 'baseL', 'bubbleL'].some((k) => st.look[k]);
  deps.say('вид: тема ' + (light() ? 'светлая' : 'тёмная') + ', ' + (own ? 'свои цвета' : 'цвета по умолчанию') +
    ', обои ' + (wall() || 'нет') + ', своих у чатов ' + Object.keys(st.walls).length);
  const win = doc().defaultView;
  let timer = 0;
  let queued = false;
  // Placing once a frame, whatever moved: a block, the page's classes, something shown or hidden.
  const soon = () => {
    if (queued || !win.requestAnimationFrame) return;
    queued = true;
    win.requestAnimationFrame(() => {
      queued = false;
      place();
    });
  };
  win.addEventListener('resize', () => {
    soon();
    clearTimeout(timer);
    timer = setTimeout(paint, 60);
  });
  if (win.ResizeObserver) {
    const seen = new win.ResizeObserver(soon);
    for (const el of doc().querySelectorAll('.block')) seen.observe(el);
  }
  if (win.MutationObserver)
    new win.MutationObserver(soon).observe(doc().documentElement, {
      attributes: true, attributeFilter: ['class', 'hidden'], subtree: true,
    });
}

// Tests start from a clean slate.
export function reset() {
  Object.assign(st, { look: {}, walls: {}, photo: null, photoNo: 0, rooms: {}, drawn: '', drawing: 0, wallUrl: null, roomUrl: null });
  deps = null;
}
