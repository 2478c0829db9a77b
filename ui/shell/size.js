// Sizes of the column and the card: the user drags their edges, the sizes live in the computer's
// preferences, the shell gets the window widths they need and, for shortened blocks, the parts of the
// window that take the mouse.
import { invoke, say } from '../common/journal.js';

export const NORMAL = { colW: 320, cardW: 440 };
export const PAD = 8;
export const GAP = 6;
export const LIMITS = { colW: [280, 480], cardW: [360, 900], colH: [360, Infinity], cardH: [360, Infinity] };
const KEYS = Object.keys(LIMITS);
const CARDS = ['card', 'newsCard', 'playerCard', 'krugCard', 'setCard', 'aiCard', 'listCard'];

// Only positive finite numbers of the four keys are taken from what was stored.
export function takeSize(stored) {
  const out = {};
  if (!stored || typeof stored !== 'object') return out;
  for (const k of KEYS) {
    const v = stored[k];
    if (typeof v === 'number' && Number.isFinite(v) && v > 0) out[k] = v;
  }
  return out;
}

export function widthsOf(size) {
  const col = size.colW ?? NORMAL.colW;
  const card = size.cardW ?? NORMAL.cardW;
  return { narrow: col + 2 * PAD, wide: col + GAP + card + 2 * PAD };
}

export function sizeLine(size) {
  const own = KEYS.filter((k) => k in size).map((k) => k + ' ' + size[k]);
  return own.length ? own.join(', ') : 'обычные';
}

// A dragged height: near the bottom it fills the window again (undefined), else at least the minimum.
export function clampHeight(key, value, fullHeight) {
  if (value >= fullHeight - 12) return undefined;
  return Math.max(LIMITS[key][0], Math.round(value));
}

// A dragged width within its limits and the room left on the screen; the normal width counts as unset.
export function clampWidth(key, value, { screenWidth, colW, cardW, cardVisible }) {
  const screen = screenWidth || 4000;
  const taken = key === 'cardW' ? colW + GAP + 2 * PAD : 2 * PAD + (cardVisible ? GAP + cardW : 0);
  const [min, max] = LIMITS[key];
  const v = Math.max(min, Math.min(Math.round(value), max, screen - 40 - taken));
  return v === NORMAL[key] ? undefined : v;
}

// One input rectangle around a block's layout box.
export function rectOf(box) {
  return [Math.max(0, Math.floor(box.x) - 4), Math.max(0, Math.floor(box.y) - 4), Math.ceil(box.width) + 8,
    Math.ceil(box.height) + 8];
}

let size = {};
export let narrow = widthsOf(size).narrow;
export let wide = widthsOf(size).wide;

// While a width edge is dragged the window holds still at the widest it may need: a window that moves under
// the pointer (it grows towards it at the right edge) would have the pointer's place in it run away.
let held = null;

// The window widths held for a drag of `key`, never narrower than now.
export function heldWidths(key, size) {
  const now = widthsOf(size);
  const most = widthsOf({ ...size, [key]: LIMITS[key][1] });
  return { narrow: Math.max(now.narrow, most.narrow), wide: Math.max(now.wide, most.wide) };
}

// Widths go out one request at a time; the last change always arrives.
let sentWidths = '';
let sending = false;
function sendWidths() {
  const w = widthsOf(size);
  narrow = w.narrow;
  wide = w.wide;
  const text = JSON.stringify(held || w);
  if (sending || text === sentWidths) return;
  sending = true;
  sentWidths = text;
  invoke('panel_widths', held || w).catch(() => {}).finally(() => {
    sending = false;
    sendWidths();
  });
}

const $ = (id) => document.getElementById(id);

function apply() {
  const root = document.documentElement.style;
  for (const k of KEYS) {
    if (k in size) root.setProperty('--' + k, size[k] + 'px');
    else root.removeProperty('--' + k);
  }
}

// The layout box of a block without any running slide.
function layoutBox(el) {
  let x = 0;
  let y = 0;
  for (let n = el; n; n = n.offsetParent) {
    x += n.offsetLeft;
    y += n.offsetTop;
  }
  return { x, y, width: el.offsetWidth, height: el.offsetHeight };
}

let sentRects = null;
let rectsQueued = false;
function recomputeRects() {
  if (rectsQueued) return;
  rectsQueued = true;
  setTimeout(() => {
    rectsQueued = false;
    let rects = null;
    if ('colH' in size || 'cardH' in size) {
      rects = [rectOf(layoutBox($('column')))];
      for (const id of CARDS) {
        const el = $(id);
        if (el && !el.hidden && !el.classList.contains('away')) rects.push(rectOf(layoutBox(el)));
      }
      const menu = $('menu');
      if (menu && !menu.hidden) {
        const b = menu.getBoundingClientRect();
        if (b.width > 0) rects.push(rectOf(b));
      }
    }
    const text = JSON.stringify(rects);
    if (text === sentRects) return;
    sentRects = text;
    invoke('panel_input', { rects }).catch(() => {});
  }, 0);
}

function changed() {
  apply();
  sendWidths();
  recomputeRects();
}

async function save(key) {
  try {
    await invoke('set_pref', { key: 'size', value: Object.keys(size).length ? size : null });
    return true;
  } catch (e) {
    say('размер не записался: ' + String(e));
    return false;
  }
}

function cardVisible() {
  return CARDS.some((id) => {
    const el = $(id);
    return el && !el.hidden && !el.classList.contains('away');
  });
}

function addEdge(block, key) {
  const edge = document.createElement('div');
  const width = key.endsWith('W');
  edge.className = 'edge ' + (width ? 'w' : 'h');
  block.appendChild(edge);
  let offset = 0;
  let dragging = false;
  let settled = true;  // the held window has reached its width
  let pressWidth = 0;
  const settle = () => { settled = true; };
  const measure = (e) => {
    const panelRight = document.getElementById('panel').classList.contains('right');
    if (!width) return e.clientY - block.getBoundingClientRect().top;
    // Measured from the screen edge the panel stands at.
    const fromEdge = panelRight ? window.innerWidth - e.clientX : e.clientX;
    const col = size.colW ?? NORMAL.colW;
    return fromEdge - PAD - (key === 'cardW' ? col + GAP : 0);
  };
  const current = () => (width ? block.offsetWidth : block.offsetHeight);
  edge.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    edge.setPointerCapture(e.pointerId);
    dragging = true;
    offset = current() - measure(e);
    document.body.classList.add(width ? 'sizing-w' : 'sizing-h');
    if (!width) return;
    held = heldWidths(key, size);
    const target = cardVisible() ? held.wide : held.narrow;
    pressWidth = window.innerWidth;
    settled = pressWidth >= target;
    if (!settled) {
      // Pointer places are read again once the page has its new width (or the shell kept the old one).
      window.addEventListener('resize', settle, { once: true });
      setTimeout(settle, 250);
    }
    sendWidths();
  });
  edge.addEventListener('pointermove', (e) => {
    if (!settled && window.innerWidth !== pressWidth) settle();
    if (!dragging || !settled) return;
    const value = measure(e) + offset;
    const next = width
      ? clampWidth(key, value, { screenWidth: screen.width, colW: size.colW ?? NORMAL.colW,
        cardW: size.cardW ?? NORMAL.cardW, cardVisible: cardVisible() })
      : clampHeight(key, value, window.innerHeight - 2 * PAD);
    if (next === size[key]) return;
    if (next === undefined) delete size[key];
    else size[key] = next;
    changed();
  });
  const release = async () => {
    if (!dragging) return;
    dragging = false;
    held = null;
    settled = true;
    window.removeEventListener('resize', settle);
    sendWidths();
    document.body.classList.remove('sizing-w', 'sizing-h');
    if (await save(key)) say('размер: ' + key + ' ' + (key in size ? size[key] : 'обычный'));
  };
  edge.addEventListener('pointerup', release);
  edge.addEventListener('pointercancel', release);
  edge.addEventListener('dblclick', async () => {
    if (!(key in size)) return;
    delete size[key];
    changed();
    if (await save(key)) say('размер: ' + key + ' как было');
  });
}

async function start() {
  try {
    size = takeSize(((await invoke('prefs')) || {}).size);
  } catch {
    size = {};
  }
  addEdge($('list'), 'colW');
  addEdge($('list'), 'colH');
  for (const id of CARDS) {
    addEdge($(id), 'cardW');
    addEdge($(id), 'cardH');
  }
  const watch = new MutationObserver(recomputeRects);
  for (const id of [...CARDS, 'menu'])
    watch.observe($(id), { attributes: true, attributeFilter: ['class', 'hidden', 'style'] });
  window.addEventListener('resize', recomputeRects);
  changed();
  say('размеры: ' + sizeLine(size));
}

if (typeof document !== 'undefined' && globalThis.__DRELT__) start();
