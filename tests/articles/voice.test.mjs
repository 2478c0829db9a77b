// The voice and circle players and the record button, in jsdom with a stand-in bridge and media elements
// that keep their own state (jsdom plays nothing).
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body></body></html>', { url: 'https://app.test/', pretendToBeVisual: true });
const { window } = dom;
globalThis.window = window;
globalThis.document = window.document;
globalThis.localStorage = window.localStorage;
globalThis.requestAnimationFrame = window.requestAnimationFrame.bind(window);
globalThis.cancelAnimationFrame = window.cancelAnimationFrame.bind(window);
globalThis.MutationObserver = window.MutationObserver;
globalThis.EventTarget = window.EventTarget;

const audios = [];
globalThis.Audio = class extends window.EventTarget {
  constructor(src) {
    super();
    Object.assign(this, { src, currentTime: 0, duration: NaN, paused: true, playbackRate: 1, error: null });
    audios.push(this);
  }
  play() {
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
};
const media = window.HTMLMediaElement.prototype;
const pauses = [];
Object.defineProperty(media, 'paused', { configurable: true, get() { return this._paused !== false; } });
Object.defineProperty(media, 'currentTime', { configurable: true, get() { return this._t || 0; },
  set(v) { this._t = v; } });
media.play = function play() {
  this._paused = false;
  return Promise.resolve();
};
media.pause = function pause() {
  pauses.push(this);
  this._paused = true;
};

const calls = [];
let answers = {};
globalThis.__DRELT__ = {
  invoke(cmd, args) {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) return Promise.reject(a);
    return Promise.resolve(typeof a === 'function' ? a(args) : a ?? null);
  },
  listen() {
    return () => {};
  },
};
const named = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]);
const settle = async () => { for (let i = 0; i < 6; i++) await new Promise((r) => setImmediate(r)); };

const { hooks } = await import('../../ui/feed/feed.js');
const voice = await import('../../ui/chat/voice.js');
const circle = await import('../../ui/chat/circle.js');
voice.start();
circle.start();
const toasts = [];
hooks.toast = (text) => toasts.push(text);

let n = 0;
function voiceMsg(extra = {}) {
  n += 1;
  return { id: 'v' + n, event: '$v' + n, kind: 'audio', own: false, ts: Date.now() + 1000,
    audio: { src: { url: 'mxc://s/v' + n }, ms: 10000, wave: [0.5], voice: true, mime: 'audio/ogg', rec: null },
    ...extra };
}
function circleMsg() {
  n += 1;
  return { id: 'c' + n, event: '$c' + n, kind: 'circle', video: { src: { url: 'mxc://s/c' + n }, ms: 8000 } };
}
const draw = (m) => document.body.appendChild(hooks.voice(m));

beforeEach(() => {
  calls.length = 0;
  toasts.length = 0;
  audios.length = 0;
  pauses.length = 0;
  localStorage.clear();
  hooks.reset();
  document.body.textContent = '';
  answers = { voice_file: 'data:audio/ogg;base64,AA', circle_file: 'data:video/mp4;base64,AA',
    voice_start: new Error('пока только в Linux'), circle_start: new Error('пока только в Linux') };
});

test('bars take the loudest of their share, and an empty wave is flat', () => {
  assert.deepEqual(voice.bars([]), Array(40).fill(0.15));
  const eighty = Array.from({ length: 80 }, (_, i) => (i % 2 ? 0.9 : 0.1));
  assert.deepEqual(voice.bars(eighty), Array(40).fill(0.9));
  const ten = voice.bars([0, 0.2, 0.4, 0.6, 0.8, 1, 0, 0, 0, 0.5]);
  assert.equal(ten.length, 40);
  assert.deepEqual(ten.slice(0, 8), [0, 0, 0, 0, 0.2, 0.2, 0.2, 0.2]);
});

test('the speed goes 1, 1.5, 2, 2.5 and back to 1 on every player', async () => {
  const a = voiceMsg();
  const els = [draw(a), draw(voiceMsg())];
  els[0].querySelector('.voicePlay').click();
  await settle();
  const labels = [];
  for (let i = 0; i < 4; i++) {
    els[0].querySelector('.voiceSpeed').dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
    labels.push(els.map((el) => el.querySelector('.voiceSpeed').textContent));
  }
  assert.deepEqual(labels, [['1,5×', '1,5×'], ['2×', '2×'], ['2,5×', '2,5×'], ['1×', '1×']]);
  assert.equal(audios[0].playbackRate, 1);
  assert.equal(localStorage.getItem('vspeed'), '1');
});

test('a pause near the start or the end is forgotten, elsewhere it is resumed after reopening', async () => {
  for (const [at, kept] of [[0.3, null], [5.0, '5.0'], [9.7, null]]) {
    hooks.reset();
    const m = voiceMsg();
    let el = draw(m);
    el.querySelector('.voicePlay').click();
    await settle();
    audios[audios.length - 1].currentTime = at;
    el.querySelector('.voicePlay').click();
    assert.equal(localStorage.getItem('vpos:' + m.event), kept, 'paused at ' + at);
    hooks.reset();
    el = draw(m);
    if (kept) assert.equal(el.querySelector('.voiceLen').textContent, '0:05 / 0:10');
    el.querySelector('.voicePlay').click();
    await settle();
    assert.equal(audios[audios.length - 1].currentTime, kept ? 5 : 0, 'started again after ' + at);
  }
});

test('the played reaction goes once for another\'s voice message and never for an own one', async () => {
  const theirs = voiceMsg();
  const el = draw(theirs);
  assert.equal(el.querySelector('.voiceDot').hidden, false);
  for (let i = 0; i < 3; i++) {
    el.querySelector('.voicePlay').click();
    await settle();
  }
  hooks.reset();
  draw(theirs).querySelector('.voicePlay').click();
  await settle();
  assert.deepEqual(named('react'), [{ id: theirs.id, key: 'dev.drelt.played' }]);
  assert.equal(document.querySelector('.voiceDot').hidden, true);

  calls.length = 0;
  const mine = voiceMsg({ own: true });
  const own = draw(mine);
  own.querySelector('.voicePlay').click();
  await settle();
  assert.deepEqual(named('react'), []);
  assert.equal(own.querySelector('.voiceDot').hidden, false, 'an own message keeps its dot until someone listened');
  assert.equal(draw({ ...mine, listened: true }).querySelector('.voiceDot').hidden, true);
});

test('messages older than the first player drawn on this computer show no unheard dot', () => {
  const first = draw(voiceMsg());
  const since = Number(localStorage.getItem('heard-since'));
  assert.ok(since > 0);
  assert.equal(first.querySelector('.voiceDot').hidden, false);
  assert.equal(draw(voiceMsg({ ts: since - 1 })).querySelector('.voiceDot').hidden, true);
  assert.equal(draw(voiceMsg({ ts: since + 5000 })).querySelector('.voiceDot').hidden, false);
});

test('a file that does not load is asked again, a dangerous one opens the alert', async () => {
  answers.voice_file = new Error('нет связи');
  const m = voiceMsg();
  const el = draw(m);
  el.querySelector('.voicePlay').click();
  await settle();
  assert.deepEqual(toasts, ['Голосовое не загрузилось']);
  answers.voice_file = new Error('danger:Eicar-Test');
  el.querySelector('.voicePlay').click();
  await settle();
  assert.equal(named('voice_file').length, 2);
  assert.match(document.getElementById('dangerBox').textContent, /Eicar-Test/);
});

function recorder() {
  const field = document.createElement('div');
  const btn = document.createElement('button');
  const send = document.createElement('button');
  const bar = document.createElement('div');
  bar.hidden = true;
  bar.innerHTML = '<span class="recTime"></span>';
  document.body.append(field, btn, send, bar);
  const timers = [];
  voice.wireRecord({ btn, bar, field, send, open: () => ({ room: { id: '!r' } }), editing: () => false,
    later: (fn) => timers.push(fn), cancel: () => timers.splice(0) });
  return { field, btn, send, bar, timers };
}

test('the record button: a short press switches to circles, a hold says recording is not here', async () => {
  const r = recorder();
  assert.equal(r.btn.hidden, false);
  assert.equal(r.send.hidden, true, 'an empty field shows the record button instead of the send button');
  const press = (type) => r.btn.dispatchEvent(new window.MouseEvent(type, { bubbles: true, button: 0 }));
  press('pointerdown');
  press('pointerup');
  assert.equal(r.btn.title, 'Удерживай, чтобы записать кружок');
  assert.deepEqual(toasts, ['Удерживай, чтобы записать кружок.']);
  press('pointerdown');
  r.timers.shift()();
  assert.equal(r.bar.hidden, false);
  assert.equal(r.field.hidden, true);
  await settle();
  assert.deepEqual(named('circle_start'), [undefined]);
  assert.equal(toasts[1], 'пока только в Linux');
  assert.equal(r.bar.hidden, true);
  assert.equal(r.field.hidden, false);
  r.field.textContent = 'текст';
  await settle();
  assert.equal(r.btn.hidden, true);
  assert.equal(r.send.hidden, false);
});

test('a voice message stops a circle, and a circle stops a voice message', async () => {
  const v = voiceMsg();
  const c = circleMsg();
  const player = draw(v);
  const view = hooks.circle(c);
  document.body.appendChild(view.el);
  view.el.click();
  await settle();
  const video = view.el.querySelector('video');
  assert.ok(video && !video.paused, 'the circle plays');
  assert.equal(view.el.style.width, '260px');
  player.querySelector('.voicePlay').click();
  await settle();
  assert.equal(view.el.querySelector('video'), null);
  assert.equal(view.el.style.width, '195px');
  assert.equal(audios[0].paused, false);
  view.el.click();
  await settle();
  assert.equal(audios[0].paused, true);
  assert.ok(view.el.querySelector('video'));
});

test('dragging along the ring seeks and does not pause', async () => {
  const c = circleMsg();
  const view = hooks.circle(c);
  document.body.appendChild(view.el);
  view.el.getBoundingClientRect = () => ({ left: 0, top: 0, width: 260, height: 260 });
  view.el.click();
  await settle();
  const video = view.el.querySelector('video');
  const at = (type, x, y) => view.el.dispatchEvent(new window.MouseEvent(type, { bubbles: true, button: 0, clientX: x,
    clientY: y }));
  at('pointerdown', 130, 2);
  at('pointermove', 258, 130);
  at('pointerup', 130, 258);
  view.el.click();
  assert.equal(video.paused, false);
  assert.equal(video.currentTime, 4, 'released at the bottom: half of 8 s');
  assert.equal(pauses.includes(video), false);
  view.el.click();
  assert.equal(video.paused, true, 'a plain click afterwards pauses');
});

test('the ring seeks only within its band, by the angle from the top', () => {
  for (const [x, y, want] of [[130, 0, 0], [260, 130, 0.25], [130, 260, 0.5], [0, 130, 0.75], [130, 130, null],
    [130, 90, null]]) {
    assert.equal(circle.ringFraction(x, y, 260), want, x + ',' + y);
  }
});
