// The bridge script the call page gets, in jsdom: which widget messages it relays, the window's edges and
// drags, the minimise button, the toast and the fullscreen class.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const source = readFileSync(new URL('../bridge/bridge.js', import.meta.url), 'utf8');

// A page of 1024 by 768 with the bridge run in it; sent collects what it posts to the window.
function page({ body = '<button id="b">b</button><div id="d">d</div>', runTwice = false } = {}) {
  const dom = new JSDOM(`<!doctype html><html><head></head><body>${body}</body></html>`,
    { runScripts: 'outside-only', url: 'https://drelt-call.call/element-call/index.html' });
  const w = dom.window;
  const sent = [];
  const timers = [];
  w.setTimeout = (fn, ms) => timers.push({ fn, ms }) - 1;
  w.clearTimeout = (id) => { if (timers[id]) timers[id].fn = () => {}; };
  w.ipc = { postMessage: (s) => sent.push(s) };
  const before = new Set(Object.keys(w));
  w.eval(source);
  if (runTwice) w.eval(source);
  const added = Object.keys(w).filter((k) => !before.has(k));
  return { w, d: w.document, sent, timers, added };
}

function message(p, data, source = p.w) {
  p.w.dispatchEvent(new p.w.MessageEvent('message', { data, source }));
}

test('relays the page requests and its answers, never the host own traffic', () => {
  const p = page();
  const frame = p.d.createElement('iframe');
  p.d.body.appendChild(frame);
  const cases = [
    [{ api: 'fromWidget', action: 'send_event', requestId: 'w-1', data: {} }, true],
    [{ api: 'fromWidget', action: 'send_event', response: 0 }, true], // a falsy response is no answer
    [{ api: 'fromWidget', action: 'capabilities', response: { ok: 1 } }, false], // the host's answer
    [{ api: 'toWidget', action: 'capabilities', requestId: 'host-1' }, false], // the host's request
    [{ api: 'toWidget', action: 'capabilities', requestId: 'widgetapi-17', response: {} }, true],
    [{ api: 'toWidget', action: 'im.vector.hangup', requestId: 'drelt-3', response: {} }, false],
    [{ api: 'toWidget', action: 'x', response: { a: 1 } }, true], // no requestId counts as ""
    [{ api: 'toWidget', action: 'x', requestId: 17, response: {} }, true],
    [{ api: 'other', action: 'x' }, false],
    [null, false],
    ['P {"api":"fromWidget"}', false],
  ];
  for (const [data, relayed] of cases) {
    p.sent.length = 0;
    message(p, data);
    assert.deepEqual(p.sent, relayed ? ['P ' + JSON.stringify(data)] : [], JSON.stringify(data));
  }
  // A frame inside the page cannot speak for it.
  p.sent.length = 0;
  message(p, { api: 'fromWidget', action: 'send_event' }, frame.contentWindow);
  assert.deepEqual(p.sent, []);
  // Nor does a message that cannot be written as JSON break the relay.
  const cyclic = { api: 'fromWidget' };
  cyclic.self = cyclic;
  message(p, cyclic);
  message(p, { api: 'fromWidget', action: 'after' });
  assert.deepEqual(p.sent, ['P {"api":"fromWidget","action":"after"}']);
});

test('a press on an edge starts a move or a resize, elsewhere nothing', () => {
  const p = page();
  const cases = [
    [500, 3, 'G'], [20, 3, 'G'], [3, 3, 'Z nw'], [15, 7, 'Z nw'], [1010, 2, 'Z ne'], [3, 15, 'Z nw'],
    [3, 16, 'Z w'], [3, 500, 'Z w'], [1020, 500, 'Z e'], [500, 765, 'Z s'], [1020, 760, 'Z se'],
    [1017, 752, 'Z se'], [1010, 765, 'Z se'], [5, 765, 'Z sw'], [500, 500, null], [8, 8, null],
  ];
  for (const [x, y, want] of cases) {
    p.sent.length = 0;
    const e = new p.w.MouseEvent('pointerdown', { clientX: x, clientY: y, button: 0, bubbles: true, cancelable: true });
    p.d.getElementById('d').dispatchEvent(e);
    assert.deepEqual(p.sent, want ? [want] : [], `${x},${y}`);
    assert.equal(e.defaultPrevented, !!want, `${x},${y}`);
  }
  p.sent.length = 0;
  p.d.body.dispatchEvent(new p.w.MouseEvent('pointerdown', { clientX: 500, clientY: 3, button: 2, bubbles: true }));
  p.w.dreltFit(true);
  assert.ok(p.d.documentElement.classList.contains('drelt-full'));
  p.d.body.dispatchEvent(new p.w.MouseEvent('pointerdown', { clientX: 500, clientY: 3, button: 0, bubbles: true }));
  assert.deepEqual(p.sent, [], 'no right button, nothing in fullscreen');
  p.w.dreltFit(false);
  assert.ok(!p.d.documentElement.classList.contains('drelt-full'));
});

test('a drag from empty page space moves the window once, from a control never', () => {
  const p = page();
  const at = (type, target, x, y, buttons) =>
    target.dispatchEvent(new p.w.MouseEvent(type, { clientX: x, clientY: y, button: 0, buttons, bubbles: true }));
  const d = p.d.getElementById('d');
  at('pointerdown', d, 300, 300, 1);
  at('pointermove', d, 301, 302, 1);
  assert.deepEqual(p.sent, []);
  at('pointermove', d, 302, 302, 1);
  at('pointermove', d, 320, 320, 1);
  assert.deepEqual(p.sent, ['G']);
  p.sent.length = 0;
  const b = p.d.getElementById('b');
  at('pointerdown', b, 300, 300, 1);
  at('pointermove', b, 310, 300, 1);
  assert.deepEqual(p.sent, []);
  // A release in between forgets the press.
  at('pointerdown', d, 300, 300, 1);
  at('pointerup', d, 300, 300, 0);
  at('pointermove', d, 320, 320, 1);
  assert.deepEqual(p.sent, []);
});

test('hovering an edge sets its cursor, leaving it clears the mark', () => {
  const p = page();
  const root = p.d.documentElement;
  const move = (x, y, buttons = 0) =>
    p.d.body.dispatchEvent(new p.w.MouseEvent('pointermove', { clientX: x, clientY: y, buttons, bubbles: true }));
  for (const [x, y, edge, cursor] of [[500, 2, 'n', 'move'], [2, 2, 'nw', 'nwse-resize'], [1020, 2, 'ne', 'nesw-resize'],
    [1020, 400, 'e', 'ew-resize'], [500, 766, 's', 'ns-resize'], [2, 766, 'sw', 'nesw-resize']]) {
    move(x, y);
    assert.equal(root.getAttribute('data-edge'), edge);
    assert.equal(root.style.getPropertyValue('--edge'), cursor);
  }
  move(500, 400);
  assert.equal(root.hasAttribute('data-edge'), false);
  move(500, 2, 1);
  assert.equal(root.hasAttribute('data-edge'), false, 'not while a button is held');
});

test('one minimise button, which asks to minimise', () => {
  const p = page({ runTwice: true });
  const buttons = p.d.querySelectorAll('#drelt-min');
  assert.equal(buttons.length, 1);
  assert.equal(buttons[0].title, 'Свернуть');
  assert.equal(buttons[0].type, 'button');
  assert.equal(buttons[0].querySelector('path').getAttribute('d'), 'M6 9l6 6l6 -6');
  let bubbled = false;
  p.d.body.addEventListener('click', () => { bubbled = true; });
  buttons[0].click();
  assert.deepEqual(p.sent, ['M']);
  assert.equal(bubbled, false);
});

test('the toast shows for 3500 ms, a second one restarts the wait', () => {
  const p = page();
  assert.equal(p.d.getElementById('drelt-toast'), null, 'made by the first toast only');
  p.w.dreltToast('один');
  const el = p.d.getElementById('drelt-toast');
  assert.equal(el.textContent, 'один');
  assert.equal(el.style.opacity, '1');
  p.w.dreltToast('два');
  assert.equal(p.d.querySelectorAll('#drelt-toast').length, 1);
  assert.equal(el.textContent, 'два');
  assert.deepEqual(p.timers.map((t) => t.ms), [3500, 3500]);
  p.timers[0].fn();
  assert.equal(el.style.opacity, '1', 'the first wait was cancelled');
  p.timers[1].fn();
  assert.equal(el.style.opacity, '0');
});

test('only the three globals leak', () => {
  const p = page();
  assert.deepEqual(p.added.sort(), ['dreltCall', 'dreltFit', 'dreltToast']);
  assert.equal(JSON.stringify(p.w.dreltCall), '{}');
});

test('without window.ipc nothing throws', () => {
  const p = page();
  delete p.w.ipc;
  message(p, { api: 'fromWidget', action: 'x' });
  p.d.getElementById('drelt-min').click();
});
