// Marks drawn over the picture of the photo viewer: pencil, marker, oval, rectangle and eraser in six
// colours, undo, zoom with the wheel and dragging of a zoomed picture; the marked picture goes to the open
// chat or to the clipboard. Marks are kept in the picture's own pixels, widths taken in screen pixels when
// drawn, so the window's size does not move them; closing the viewer forgets them.
import { invoke, say } from '../common/journal.js';
import { node, button, svgIcon } from '../common/dom.js';
import { Attach, errorText } from './attach.js';

const doc = () => globalThis.document;

export const NONE = 0;
export const PENCIL = 1;
export const MARKER = 2;
export const OVAL = 3;
export const RECT = 4;
export const ERASER = 5;
export const TITLES = ['', 'Карандаш', 'Маркер', 'Круг', 'Прямоугольник', 'Ластик'];
export const COLORS = ['#E53935', '#FDD835', '#43A047', '#1E88E5', '#FFFFFF', '#000000'];
export const MAX = 5;
export const SLOP = 4;
const WIDTHS = { [PENCIL]: 3, [MARKER]: 18, [OVAL]: 3, [RECT]: 3 };
const TOLERANCE = 16;
const TAP_MS = 500;
const MARGIN = 12;
const MIN_SHAPE = 8;
const ZOOM_SAY_MS = 600;
const ICONS = {
  [PENCIL]: ['M4 20h4L18.5 9.5a2.8 2.8 0 0 0-4-4L4 16z', 'M13.5 6.5l4 4'],
  [MARKER]: ['M9 15l-5 5h5l2-2', 'M9 15l6-11 5 5-11 6z'],
  [OVAL]: ['M12 5c4.4 0 8 3.1 8 7s-3.6 7-8 7-8-3.1-8-7 3.6-7 8-7z'],
  [RECT]: ['M4 6h16v12H4z'],
  [ERASER]: ['M19 20H8.5l-4.2-4.3a1 1 0 0 1 0-1.4l10-10a1 1 0 0 1 1.4 0l5 5a1 1 0 0 1 0 1.4L13 19', 'M18 13.3L11.7 7'],
};

// --- marks: pure geometry ------------------------------------------------------------------------------------

function segmentDistance(p, a, b) {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len = dx * dx + dy * dy;
  const t = len ? Math.max(0, Math.min(1, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len)) : 0;
  return Math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy);
}

// Whether a point (picture pixels) touches a mark within `tol` picture pixels beyond half its stroke.
export function hit(mark, p, tol) {
  const w = tol + mark.w / 2;
  if (mark.tool === RECT) {
    const [l, t, r, b] = mark.box;
    const outer = p[0] >= l - w && p[0] <= r + w && p[1] >= t - w && p[1] <= b + w;
    const inner = p[0] > l + w && p[0] < r - w && p[1] > t + w && p[1] < b - w;
    return outer && !inner;
  }
  if (mark.tool === OVAL) {
    const [l, t, r, b] = mark.box;
    const rx = Math.max(1, (r - l) / 2);
    const ry = Math.max(1, (b - t) / 2);
    const d = Math.hypot((p[0] - (l + r) / 2) / rx, (p[1] - (t + b) / 2) / ry);
    return Math.abs(d - 1) * Math.min(rx, ry) <= w;
  }
  const pts = mark.pts || [];
  if (pts.length === 1) return Math.hypot(p[0] - pts[0][0], p[1] - pts[0][1]) <= w;
  for (let i = 1; i < pts.length; i++) if (segmentDistance(p, pts[i - 1], pts[i]) <= w) return true;
  return false;
}

// Per picture: its marks in drawing order and the undo list.
export function sheet() {
  return { marks: [], done: [] };
}

export function addMark(s, mark) {
  s.marks.push(mark);
  s.done.push({ mark, at: -1 });
}

// The newest mark under the point goes; undo remembers where it was.
export function eraseAt(s, p, tol) {
  for (let i = s.marks.length - 1; i >= 0; i--) {
    if (!hit(s.marks[i], p, tol)) continue;
    const [mark] = s.marks.splice(i, 1);
    s.done.push({ mark, at: i });
    return mark;
  }
  return null;
}

export function undo(s) {
  const last = s.done.pop();
  if (!last) return false;
  if (last.at < 0) {
    const i = s.marks.lastIndexOf(last.mark);
    if (i >= 0) s.marks.splice(i, 1);
  } else s.marks.splice(Math.min(last.at, s.marks.length), 0, last.mark);
  return true;
}

export function zoomed(z, delta) {
  return Math.max(1, Math.min(MAX, z * Math.exp(-delta * 0.002)));
}

// One axis of the shift: none at the fitted size; a zoomed picture that fits is centred, a larger one
// keeps its edges within the margins.
export function clampAxis(shift, base, size, z, view) {
  if (z <= 1) return 0;
  const room = view - 2 * MARGIN;
  const big = size * z;
  if (big <= room) return MARGIN + (room - big) / 2 - base;
  return Math.min(MARGIN - base, Math.max(view - MARGIN - big - base, shift));
}

// A shape smaller than the smallest kept one (screen pixels) was a click.
export function tooSmall(box, screenPerPicture) {
  return Math.abs(box[2] - box[0]) * screenPerPicture < MIN_SHAPE &&
    Math.abs(box[3] - box[1]) * screenPerPicture < MIN_SHAPE;
}

// --- drawing ----------------------------------------------------------------------------------------------

export function draw(g, mark) {
  g.lineCap = 'round';
  g.lineJoin = 'round';
  g.lineWidth = mark.w;
  g.strokeStyle = mark.tool === MARKER ? mark.color + '66' : mark.color;
  g.beginPath();
  if (mark.tool === RECT || mark.tool === OVAL) {
    const [l, t, r, b] = mark.box;
    if (mark.tool === RECT) g.rect(Math.min(l, r), Math.min(t, b), Math.abs(r - l), Math.abs(b - t));
    else g.ellipse((l + r) / 2, (t + b) / 2, Math.abs(r - l) / 2, Math.abs(b - t) / 2, 0, 0, 2 * Math.PI);
  } else {
    const pts = mark.pts;
    g.moveTo(pts[0][0], pts[0][1]);
    if (pts.length === 1) g.lineTo(pts[0][0] + 0.01, pts[0][1]);
    for (let i = 1; i < pts.length - 1; i++) {
      const mid = [(pts[i][0] + pts[i + 1][0]) / 2, (pts[i][1] + pts[i + 1][1]) / 2];
      g.quadraticCurveTo(pts[i][0], pts[i][1], mid[0], mid[1]);
    }
    if (pts.length > 1) g.lineTo(pts[pts.length - 1][0], pts[pts.length - 1][1]);
  }
  g.stroke();
}

const ordered = (box) => [Math.min(box[0], box[2]), Math.min(box[1], box[3]), Math.max(box[0], box[2]),
  Math.max(box[1], box[3])];

// --- the viewer's sketch ----------------------------------------------------------------------------------

const st = { img: null, host: null, index: 0, sheets: new Map(), z: 1, tx: 0, ty: 0, left: 0, top: 0, tool: NONE,
  color: COLORS[0], canvas: null, panel: null, press: null, mark: null, observer: null, sayTimer: 0, undoBtn: null };

function current() {
  if (!st.sheets.has(st.index)) st.sheets.set(st.index, sheet());
  return st.sheets.get(st.index);
}

const natural = () => (st.img && st.img.naturalWidth) || 0;
const view = () => st.host;
// The picture's fitted box within the view, untouched by the zoom.
function base() {
  const v = view();
  if (!st.img || !v) return { left: 0, top: 0, width: 0, height: 0 };
  const vb = v.getBoundingClientRect();
  const ib = st.img.getBoundingClientRect();
  return { left: ib.left - vb.left - st.tx, top: ib.top - vb.top - st.ty, width: ib.width / st.z,
    height: ib.height / st.z };
}
const perScreen = () => natural() / ((base().width || 1) * st.z);

function toPicture(e) {
  const v = view().getBoundingClientRect();
  const b = base();
  const k = perScreen();
  return [(e.clientX - v.left - b.left - st.tx) * k, (e.clientY - v.top - b.top - st.ty) * k];
}

function transform() {
  if (!st.img) return;
  st.img.style.transformOrigin = '0 0';
  st.img.style.transform = st.z > 1 || st.tx || st.ty ? 'translate(' + st.tx + 'px, ' + st.ty + 'px) scale(' + st.z + ')'
    : '';
}

export function fit() {
  const v = view();
  if (!v || !st.img) return;
  const vb = v.getBoundingClientRect();
  const b = base();
  const left = Math.max(0, b.left + st.tx);
  const top = Math.max(0, b.top + st.ty);
  const width = Math.max(1, Math.min(b.left + st.tx + b.width * st.z, vb.width) - left);
  const height = Math.max(1, Math.min(b.top + st.ty + b.height * st.z, vb.height) - top);
  const ratio = globalThis.devicePixelRatio || 1;
  Object.assign(st, { left, top });
  Object.assign(st.canvas.style, { left: left + 'px', top: top + 'px', width: width + 'px', height: height + 'px' });
  st.canvas.width = Math.max(1, Math.round(width * ratio));
  st.canvas.height = Math.max(1, Math.round(height * ratio));
  st.canvas.classList.toggle('zoomed', st.z > 1);
  paint();
}

function paint() {
  const g = st.canvas && st.canvas.getContext ? st.canvas.getContext('2d') : null;
  if (!g || !natural()) return;
  const ratio = globalThis.devicePixelRatio || 1;
  const b = base();
  const s = (b.width * st.z) / natural();
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, st.canvas.width, st.canvas.height);
  g.setTransform(s * ratio, 0, 0, s * ratio, (b.left + st.tx - st.left) * ratio, (b.top + st.ty - st.top) * ratio);
  for (const m of current().marks) draw(g, m);
  if (st.mark) draw(g, st.mark);
}

function clampShift() {
  const v = view();
  if (!v) return;
  const vb = v.getBoundingClientRect();
  const b = base();
  st.tx = clampAxis(st.tx, b.left, b.width, st.z, vb.width);
  st.ty = clampAxis(st.ty, b.top, b.height, st.z, vb.height);
}

function paintPanel() {
  if (!st.panel) return;
  for (const b of st.panel.querySelectorAll('.skTool')) b.classList.toggle('on', Number(b.dataset.tool) === st.tool);
  for (const b of st.panel.querySelectorAll('.skColor')) b.classList.toggle('on', b.dataset.color === st.color);
  st.undoBtn.disabled = !current().done.length;
  if (st.canvas) st.canvas.dataset.tool = String(st.tool);
}

function pickTool(t) {
  st.tool = st.tool === t ? NONE : t;
  say('картинка: инструмент ' + (st.tool ? TITLES[st.tool].toLowerCase() : 'снят'));
  paintPanel();
}

function onDown(e) {
  if (e.button !== 0) return;
  e.stopPropagation();
  if (st.canvas.setPointerCapture) st.canvas.setPointerCapture(e.pointerId);
  const p = toPicture(e);
  st.press = { x: e.clientX, y: e.clientY, at: Date.now(), moved: false, p, tx: st.tx, ty: st.ty };
  if ([PENCIL, MARKER, OVAL, RECT].includes(st.tool)) {
    const w = WIDTHS[st.tool] * perScreen();
    st.mark = st.tool === OVAL || st.tool === RECT ? { tool: st.tool, color: st.color, w, box: [p[0], p[1], p[0], p[1]] }
      : { tool: st.tool, color: st.color, w, pts: [p] };
  }
}

function onMove(e) {
  const pr = st.press;
  if (!pr) return;
  if (Math.hypot(e.clientX - pr.x, e.clientY - pr.y) >= SLOP) pr.moved = true;
  if (!pr.moved) return;
  if (st.tool === NONE && st.z > 1) {
    st.tx = pr.tx + e.clientX - pr.x;
    st.ty = pr.ty + e.clientY - pr.y;
    clampShift();
    transform();
    fit();
    return;
  }
  if (!st.mark) return;
  const p = toPicture(e);
  if (st.mark.box) st.mark.box = [pr.p[0], pr.p[1], p[0], p[1]];
  else st.mark.pts.push(p);
  paint();
}

function onUp(e) {
  const pr = st.press;
  st.press = null;
  if (!pr) return;
  const s = current();
  if (st.tool === NONE) {
    if (!pr.moved && Date.now() - pr.at < TAP_MS && Sketch.onTap) Sketch.onTap();
    return;
  }
  if (st.tool === ERASER) {
    if (pr.moved) return;
    if (eraseAt(s, toPicture(e), TOLERANCE * perScreen())) say('картинка: пометка стёрта, осталось ' + s.marks.length);
    paint();
    paintPanel();
    return;
  }
  const mark = st.mark;
  st.mark = null;
  if (!mark) return;
  if (mark.box) {
    if (tooSmall(mark.box, 1 / perScreen())) return paint();
    mark.box = ordered(mark.box);
  } else if (pr.moved) mark.pts.push(toPicture(e));
  addMark(s, mark);
  say('картинка: пометка (' + TITLES[mark.tool].toLowerCase() + '), всего ' + s.marks.length);
  paint();
  paintPanel();
}

function onWheel(e) {
  if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
  e.preventDefault();
  e.stopPropagation();
  const delta = e.deltaMode === 1 ? e.deltaY * 40 : e.deltaY;
  const z = zoomed(st.z, delta);
  if (z === st.z) return;
  const v = view().getBoundingClientRect();
  const b = base();
  // The point under the pointer stays where it is.
  const px = e.clientX - v.left - b.left;
  const py = e.clientY - v.top - b.top;
  st.tx = px - ((px - st.tx) * z) / st.z;
  st.ty = py - ((py - st.ty) * z) / st.z;
  st.z = z;
  clampShift();
  transform();
  fit();
  clearTimeout(st.sayTimer);
  st.sayTimer = setTimeout(() => say('картинка: приближение ×' + st.z.toFixed(1)), ZOOM_SAY_MS);
}

export function flatten() {
  if (!st.img || !natural()) return null;
  const c = doc().createElement('canvas');
  c.width = natural();
  c.height = st.img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(st.img, 0, 0);
  for (const m of current().marks) draw(g, m);
  return c;
}

const bytesOf = (canvas, type, quality) => new Promise((resolve) => canvas.toBlob(resolve, type, quality))
  .then((blob) => (blob ? blob.arrayBuffer() : null)).then((b) => (b ? new Uint8Array(b) : null));

async function toChat() {
  const c = flatten();
  if (!c) return say('картинка в чат не ушла: нет картинки');
  const count = current().marks.length;
  const bytes = await bytesOf(c, 'image/jpeg', 0.92);
  if (!bytes) return say('картинка в чат не ушла: нет картинки');
  say('картинка: в этот чат, пометок ' + count);
  if (Sketch.onLeave) Sketch.onLeave();
  try {
    await Attach.image(bytes, 'Картинка.jpg');
  } catch (e) {
    if (Sketch.toast) Sketch.toast('Картинка не добавилась: ' + errorText(e));
  }
}

async function copy() {
  const c = flatten();
  if (!c) return;
  const bytes = await bytesOf(c, 'image/png');
  let text = 'Скопировано.';
  try {
    await invoke('copy_image', bytes);
  } catch (e) {
    text = errorText(e);
  }
  if (Sketch.toast) Sketch.toast(text, Sketch.panelsShown ? 104 : 0);
}

function buildPanel() {
  const panel = node('div', 'skPanel');
  for (const c of COLORS) {
    const b = button('skColor', 'Цвет');
    b.title = 'Цвет';
    b.dataset.color = c;
    b.style.background = c;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      st.color = c;
      paintPanel();
    });
    panel.appendChild(b);
  }
  for (const t of [PENCIL, MARKER, OVAL, RECT, ERASER]) {
    const b = button('skTool', TITLES[t]);
    b.title = TITLES[t];
    b.dataset.tool = String(t);
    b.appendChild(svgIcon(ICONS[t]));
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      pickTool(t);
    });
    panel.appendChild(b);
  }
  const act = (label, run) => {
    const b = button('skAct', '', label);
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      run();
    });
    panel.appendChild(b);
    return b;
  };
  st.undoBtn = act('Отменить', () => {
    const s = current();
    if (!undo(s)) return;
    say('картинка: отмена, пометок ' + s.marks.length);
    paint();
    paintPanel();
  });
  act('В этот чат', toChat);
  act('Копировать', copy);
  panel.addEventListener('click', (e) => e.stopPropagation());
  return panel;
}

export const Sketch = {
  onTap: null,
  onLeave: null,
  toast: null,
  panelsShown: true,
  // The viewer shows picture `index` in `img`; its panel goes into `host`.
  attach(img, index, host) {
    if (!st.canvas) {
      const c = doc().createElement('canvas');
      c.id = 'vMarks';
      c.className = 'vMarks';
      c.addEventListener('pointerdown', onDown);
      c.addEventListener('pointermove', onMove);
      c.addEventListener('pointerup', onUp);
      c.addEventListener('pointercancel', () => {
        st.press = null;
        st.mark = null;
        paint();
      });
      c.addEventListener('click', (e) => e.stopPropagation());
      c.addEventListener('wheel', onWheel, { passive: false });
      st.canvas = c;
    }
    if (st.observer) st.observer.disconnect();
    if (st.img && st.img !== img) st.img.style.transform = '';
    Object.assign(st, { img, host, index, z: 1, tx: 0, ty: 0, press: null, mark: null });
    host.appendChild(st.canvas);
    if (host && (!st.panel || !st.panel.isConnected)) {
      st.panel = buildPanel();
      host.appendChild(st.panel);
    }
    paintPanel();
    const ready = () => fit();
    if (img.complete && img.naturalWidth) ready();
    else img.addEventListener('load', ready, { once: true });
    if (globalThis.ResizeObserver) {
      st.observer = new ResizeObserver(() => fit());
      st.observer.observe(img);
    }
  },
  reset() {
    if (st.observer) st.observer.disconnect();
    if (st.canvas) st.canvas.remove();
    if (st.panel) st.panel.remove();
    clearTimeout(st.sayTimer);
    Object.assign(st, { img: null, host: null, index: 0, z: 1, tx: 0, ty: 0, tool: NONE, color: COLORS[0], press: null, mark: null,
      observer: null, panel: null });
    st.sheets.clear();
  },
  flatten,
  marked: () => Boolean(st.img && current().marks.length),
  state: st,
};
