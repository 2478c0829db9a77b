// Picture marks over the viewer's picture, in jsdom: the picture and the view get fixed boxes (jsdom lays
// nothing out) and a context that records what is drawn (jsdom has no canvas).
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body></body></html>', { url: 'https://app.test/', pretendToBeVisual: true });
const { window } = dom;
globalThis.window = window;
globalThis.document = window.document;
globalThis.__DRELT__ = { invoke: async () => null, listen: () => () => {} };
const strokes = [];
window.HTMLCanvasElement.prototype.getContext = function getContext() {
  const path = [];
  return new Proxy({}, {
    get(_, k) {
      if (k === 'stroke') return () => strokes.push(path.splice(0));
      if (['moveTo', 'lineTo', 'quadraticCurveTo', 'rect', 'ellipse'].includes(k)) return (...a) => path.push([k, ...a]);
      return () => {};
    },
    set: () => true,
  });
};

const S = await import('../../ui/chat/sketch.js');
const { Sketch } = S;

// A 800 × 600 picture shown at 400 × 300 at (100, 50) of a 600 × 400 view.
function viewer() {
  document.body.textContent = '';
  const host = document.createElement('div');
  const img = document.createElement('img');
  host.appendChild(img);
  document.body.appendChild(host);
  Object.defineProperty(img, 'naturalWidth', { value: 800 });
  Object.defineProperty(img, 'naturalHeight', { value: 600 });
  Object.defineProperty(img, 'complete', { value: true });
  host.getBoundingClientRect = () => ({ left: 0, top: 0, width: 600, height: 400 });
  // The picture's box follows the zoom and the shift as the browser would draw them.
  img.getBoundingClientRect = () => {
    const { z, tx, ty } = Sketch.state;
    return { left: 100 + tx, top: 50 + ty, width: 400 * z, height: 300 * z };
  };
  Sketch.attach(img, 0, host);
  return { host, img, canvas: document.getElementById('vMarks') };
}

const tool = (title) => [...document.querySelectorAll('.skTool')].find((b) => b.title === title).click();
const pointer = (canvas, type, x, y) => canvas.dispatchEvent(new window.MouseEvent(type, { bubbles: true, button: 0,
  clientX: x, clientY: y }));
function drag(canvas, [x0, y0], [x1, y1]) {
  pointer(canvas, 'pointerdown', x0, y0);
  if (x1 !== x0 || y1 !== y0) pointer(canvas, 'pointermove', x1, y1);
  pointer(canvas, 'pointerup', x1, y1);
}
const marks = () => Sketch.state.sheets.get(Sketch.state.index).marks;

beforeEach(() => {
  Sketch.reset();
  strokes.length = 0;
});

test('a pencil click leaves a dot, in picture pixels', () => {
  const { canvas } = viewer();
  tool('Карандаш');
  drag(canvas, [300, 200], [300, 200]);
  assert.equal(marks().length, 1);
  assert.deepEqual(marks()[0].pts, [[400, 300]]);
  assert.equal(marks()[0].w, 6, '3 screen pixels at half size');
  const dot = strokes[strokes.length - 1];
  assert.deepEqual(dot, [['moveTo', 400, 300], ['lineTo', 400.01, 300]]);
});

test('a rectangle of 5 screen pixels is a click, one of 20 is kept', () => {
  const { canvas } = viewer();
  tool('Прямоугольник');
  drag(canvas, [200, 100], [205, 105]);
  assert.equal(marks().length, 0);
  drag(canvas, [200, 100], [220, 120]);
  assert.deepEqual(marks().map((m) => m.box), [[200, 100, 240, 140]]);
});

test('the eraser takes a rectangle only near its outline, and undo puts it back in its place', () => {
  const { canvas } = viewer();
  tool('Прямоугольник');
  drag(canvas, [120, 70], [480, 330]);
  tool('Карандаш');
  drag(canvas, [150, 300], [160, 310]);
  drag(canvas, [400, 300], [410, 310]);
  const [big, first, second] = marks();
  tool('Ластик');
  drag(canvas, [300, 200], [300, 200]);
  assert.equal(marks().length, 3, 'a click inside the large rectangle, away from its outline');
  drag(canvas, [121, 200], [121, 200]);
  assert.deepEqual(marks(), [first, second]);
  tool('Ластик');
  const undo = [...document.querySelectorAll('.skAct')].find((b) => b.textContent === 'Отменить');
  undo.click();
  assert.deepEqual(marks(), [big, first, second]);
  undo.click();
  undo.click();
  assert.deepEqual(marks(), [big]);
});

test('an oval and a stroke are hit along their line', () => {
  const oval = { tool: S.OVAL, w: 2, box: [0, 0, 200, 100] };
  const stroke = { tool: S.PENCIL, w: 2, pts: [[0, 0], [100, 0]] };
  for (const [mark, p, want] of [[oval, [100, 0], true], [oval, [100, 50], false], [oval, [200, 50], true],
    [stroke, [50, 5], true], [stroke, [50, 20], false], [stroke, [108, 0], true], [stroke, [130, 0], false]]) {
    assert.equal(S.hit(mark, p, 8), want, JSON.stringify([mark.tool, p]));
  }
});

test('the wheel zooms up to five times and back to the fitted view with no shift', () => {
  const { canvas } = viewer();
  const wheel = (dy) => canvas.dispatchEvent(new window.WheelEvent('wheel', { bubbles: true, cancelable: true,
    deltaY: dy, clientX: 200, clientY: 120 }));
  for (let i = 0; i < 20; i++) wheel(-300);
  assert.equal(Sketch.state.z, 5);
  assert.ok(canvas.classList.contains('zoomed'));
  for (let i = 0; i < 20; i++) wheel(300);
  assert.deepEqual([Sketch.state.z, Sketch.state.tx, Sketch.state.ty], [1, 0, 0]);
});

test('marks drawn zoomed keep their place in the picture when the view zooms out', () => {
  const { canvas } = viewer();
  canvas.dispatchEvent(new window.WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: -347,
    clientX: 300, clientY: 200 }));
  const z = Sketch.state.z;
  assert.ok(z > 1.9 && z < 2.1, String(z));
  tool('Карандаш');
  drag(canvas, [300, 200], [300, 200]);
  const [p] = marks()[0].pts;
  assert.ok(Math.abs(p[0] - 400) < 1e-6 && Math.abs(p[1] - 300) < 1e-6, 'the point under the pointer stayed put');
  for (let i = 0; i < 10; i++) canvas.dispatchEvent(new window.WheelEvent('wheel', { bubbles: true, deltaY: 500 }));
  assert.deepEqual(marks()[0].pts, [p]);
});
