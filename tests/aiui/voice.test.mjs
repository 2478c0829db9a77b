// The voice player's speech-to-text «Т» and call-minutes «П» rows, in jsdom with a stand-in bridge.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body></body></html>', { url: 'https://app.test/', runScripts: 'dangerously' });
const { window } = dom;
globalThis.window = window;
globalThis.document = window.document;
globalThis.localStorage = window.localStorage;
globalThis.Audio = class {};

const calls = [];
let answers = {};
const handlers = new Map();
globalThis.__DRELT__ = {
  invoke(cmd, args) {
    calls.push([cmd, args]);
    const a = answers[cmd];
    try {
      return Promise.resolve(typeof a === 'function' ? a(args) : a ?? null);
    } catch (e) {
      return Promise.reject(e);
    }
  },
  listen(event, handler) {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  },
};
const named = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]);
const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };

const { hooks } = await import('../../ui/feed/feed.js');
const voice = await import('../../ui/chat/voice.js');
voice.start();
const toasts = [];
hooks.toast = (text) => toasts.push(text);

let n = 0;
function item(rec = null) {
  n += 1;
  return { id: 'i' + n, event: '$e' + n, kind: 'audio', audio: { src: { url: 'mxc://s/' + n }, ms: 3000, wave: [], voice: true, mime: 'audio/ogg', rec } };
}
function draw(m) {
  const el = hooks.voice(m);
  document.body.appendChild(el);
  return el;
}

beforeEach(() => {
  calls.length = 0;
  toasts.length = 0;
  localStorage.clear();
  hooks.reset();
  document.body.textContent = '';
  voice.ai.flag = null;
  answers = { who: { owner: true, port: 8123 } };
});

test('«Т»: shown with an AI server, recognises once, folds, and a wordless note loses its button', async () => {
  const m = item();
  const [a, b] = [draw(m), draw(m)];
  await settle();
  const btn = (el) => el.querySelector('.vstt');
  assert.equal(btn(a).hidden, false);
  answers.voice_stt = () => new Promise((r) => setTimeout(() => r('привет мир'), 20));
  btn(a).click();
  btn(b).click();
  assert.equal(a.querySelector('.vstext').textContent, 'Распознаю…');
  assert.equal(btn(b).disabled, true, 'every player of the event alike');
  await new Promise((r) => setTimeout(r, 40));
  await settle();
  assert.equal(named('voice_stt').length, 1);
  assert.deepEqual(named('voice_stt')[0], { src: m.audio.src });
  assert.equal(b.querySelector('.vstext').textContent, 'привет мир');
  assert.equal(voice.transcript(m.event), 'привет мир');
  btn(a).click();
  assert.equal(a.querySelector('.vstext').hidden, true);
  assert.equal(localStorage.getItem('stt-fold:' + m.event), '1');
  btn(a).click();
  assert.equal(a.querySelector('.vstext').hidden, false);

  const quiet = item();
  const c = draw(quiet);
  await settle();
  answers.voice_stt = '';
  btn(c).click();
  await settle();
  assert.deepEqual(toasts, ['Слов не разобрать.']);
  assert.equal(btn(c).hidden, true, 'a stored empty transcript hides the button');
  assert.equal(voice.transcript(quiet.event), null);
});

test('«Т»: hidden without an AI server; a dangerous note opens the alert', async () => {
  answers.who = { owner: false, port: null };
  const el = draw(item());
  await settle();
  assert.equal(el.querySelector('.vstt').hidden, true);

  hooks.reset();
  voice.ai.flag = null;
  answers = { who: { owner: true, port: 1 }, voice_stt: () => { throw 'danger:Eicar-Test-Signature\nи вторая строка'; } };
  const bad = draw(item());
  await settle();
  bad.querySelector('.vstt').click();
  await settle();
  assert.match(document.getElementById('dangerBox').textContent, /Eicar-Test-Signature\nи вторая строка/);
  assert.equal(bad.querySelector('.vstt').hidden, false, 'nothing stored: the next press tries again');
});

test('«П»: a pending job runs at once, shows the progress, then the minutes and their transcript', async () => {
  const rec = { meta: { url: 'mxc://s/meta' } };
  const m = item(rec);
  let finish;
  answers.proto_saved = { job: true };
  answers.call_proto = () => new Promise((r) => { finish = r; });
  const [a, b] = [draw(m), draw(m)];
  await settle();
  assert.equal(named('proto_saved').length, 1, 'asked once for both players');
  assert.equal(named('call_proto').length, 1);
  assert.deepEqual(named('call_proto')[0], { event: m.event, rec, src: m.audio.src, mime: 'audio/ogg' });
  const box = (el) => el.querySelector('.vptext');
  assert.equal(box(a).textContent, 'Готовлю запись…');
  assert.equal(a.querySelector('.vproto').disabled, true);
  handlers.get('proto')({ payload: { event: m.event, step: 'Скачиваю голоса: 1 из 2…' } });
  handlers.get('proto')({ payload: { event: '$other', step: 'чужое' } });
  assert.equal(box(b).textContent, 'Скачиваю голоса: 1 из 2…');
  finish({ p: '**Итоги**\n- решили <script>window.pwned=1</script>', t: 'Аня: привет' });
  await settle();
  assert.equal(box(a).querySelector('.vpbody b').textContent, 'Итоги');
  assert.equal(box(a).querySelectorAll('script,[href]').length, 0);
  assert.equal(box(a).querySelector('.vpmore').textContent, 'Расшифровка');
  box(a).querySelector('.vpmore').click();
  assert.equal(box(b).querySelector('.vpfull').textContent, 'Аня: привет');
  handlers.get('proto')({ payload: { event: m.event, step: 'поздно' } });
  assert.doesNotMatch(box(a).textContent, /поздно/, 'a step after the run changes nothing');
  a.querySelector('.vproto').click();
  assert.equal(box(a).hidden, true);
  assert.equal(a.querySelector('.vproto').title, 'Протокол звонка');
});

test('«П»: minutes without words hide the button; saved minutes show it even without a server', async () => {
  answers.proto_saved = null;
  answers.call_proto = { p: '', t: 'шум' };
  const m = item({ meta: {} });
  const el = draw(m);
  await settle();
  el.querySelector('.vproto').click();
  await settle();
  assert.deepEqual(toasts, ['Слов в записи не разобрать.']);
  assert.equal(el.querySelector('.vproto').hidden, true);

  hooks.reset();
  voice.ai.flag = null;
  answers = { who: { owner: false, port: null }, proto_saved: { p: 'итог', t: '' } };
  const saved = draw(item({ meta: {} }));
  await settle();
  assert.equal(saved.querySelector('.vproto').hidden, false);
  assert.equal(saved.querySelector('.vptext').textContent, 'итог');
  assert.equal(named('call_proto').length, 1, 'no run starts by itself');
});
