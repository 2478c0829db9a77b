// The composer in a page of its own: what Enter sends, the reply and edit modes, and what happens to a
// message that did not go out.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeBridge, tick } from '../feed/dom.mjs';

const window = makePage();
const Composer = await import('../../ui/chat/composer.js');

let bridge;
let toasts;
let open;
let released;

function page(answers = {}) {
  document.body.innerHTML = '<div id="bar" hidden><span id="barText"></span><button id="x"></button></div>' +
    '<div id="field" contenteditable="true"></div><button id="send"></button><button id="save" hidden></button>';
  bridge = makeBridge(answers);
  toasts = [];
  released = 0;
  open = { room: { id: '!r:hs' }, items: [] };
  Composer.state.field = null;
  Composer.state.mode = null;
  Composer.state.draft = null;
  Composer.state.failed = [];
  Composer.hooks.open = () => open;
  Composer.hooks.toast = (text, ms, link) => toasts.push({ text, ms, link });
  Composer.hooks.holdEnd = () => () => { released++; };
  const $ = (id) => document.getElementById(id);
  Composer.start({ field: $('field'), bar: $('bar'), barText: $('barText'), cross: $('x'), send: $('send'),
    save: $('save') });
  return $('field');
}

function type(field, html) {
  field.innerHTML = html;
}

function key(field, init) {
  const e = new window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init });
  field.dispatchEvent(e);
  return e;
}

const failing = (text) => () => { throw text; };
const msg = (extra) => ({ id: 'i1', kind: 'text', own: true, sender: '@me:hs', name: 'я', body: 'old', html: null,
  event: '$1', ...extra });

test('Enter sends; Shift+Enter and Enter inside a composition do not', async () => {
  const field = page();
  type(field, 'привет');
  for (const init of [{ shiftKey: true }, { isComposing: true }, { keyCode: 229 }]) {
    const e = key(field, init);
    assert.equal(e.defaultPrevented, false, JSON.stringify(init));
  }
  await tick();
  assert.equal(bridge.named('send').length, 0);
  assert.equal(field.textContent, 'привет');
  assert.equal(key(field, {}).defaultPrevented, true);
  await tick();
  assert.deepEqual(bridge.named('send'), [['send', { text: 'привет', html: null }]]);
  assert.equal(field.textContent, '');
});

test('what is sent: the trimmed text, its HTML, nothing for blanks or without a chat', async () => {
  const field = page();
  type(field, '  <b>жир</b> и нет \n');
  await Composer.submit();
  assert.deepEqual(bridge.named('send').pop()[1], { text: 'жир и нет', html: '<b>жир</b> и нет' });
  type(field, ' \u00a0 ');
  await Composer.submit();
  open = null;
  type(field, 'x');
  await Composer.submit();
  assert.equal(bridge.named('send').length, 1);
  assert.equal(field.textContent, 'x');
});

test('a reply carries its quote, or nulls without one, and ends the reply mode', async () => {
  const field = page();
  const target = msg({ own: false, name: 'Алиса', body: 'длинная фраза' });
  Composer.startReply(target, { t: 'фраза', at: 8 });
  assert.equal(document.getElementById('bar').hidden, false);
  assert.equal(document.getElementById('barText').textContent, 'Ответ: Алиса: «фраза»');
  type(field, 'да');
  await Composer.submit();
  assert.deepEqual(bridge.named('reply').pop()[1], { id: 'i1', text: 'да', html: null, quote: 'фраза', at: 8 });
  assert.equal(Composer.mode(), null);
  assert.equal(document.getElementById('bar').hidden, true);
  Composer.startReply(target);
  assert.equal(document.getElementById('barText').textContent, 'Ответ: Алиса: длинная фраза');
  type(field, 'нет');
  await Composer.submit();
  assert.deepEqual(bridge.named('reply').pop()[1], { id: 'i1', text: 'нет', html: null, quote: null, at: null });
});

test('a failed reply gives back its text and its reply mode, silently, into an empty field', async () => {
  const field = page({ reply: failing('Не отправилось') });
  const target = msg({ own: false, name: 'Алиса' });
  Composer.startReply(target, { t: 'old', at: 0 });
  type(field, 'мой <i>ответ</i>');
  await Composer.submit();
  assert.equal(field.innerHTML, 'мой <i>ответ</i>');
  assert.deepEqual(Composer.mode(), { kind: 'reply', m: target, quote: { t: 'old', at: 0 } });
  assert.deepEqual(toasts, []);
  assert.equal(released, 1, 'the feed is let go at once');
});

test('a message that fails while the field holds something new is shown and can be brought back', async () => {
  let answer;
  const field = page({ reply: () => new Promise((resolve, reject) => { answer = reject; }) });
  const target = msg({ own: false, name: 'Алиса' });
  Composer.startReply(target);
  type(field, 'первое');
  const sending = Composer.submit();
  await tick();
  type(field, 'второе');
  answer('Не отправилось');
  await sending;
  assert.equal(field.textContent, 'второе', 'what is typed now stays as it is');
  assert.equal(Composer.mode(), null);
  assert.equal(toasts.length, 1);
  assert.match(toasts[0].text, /^Не отправилось/);
  assert.equal(toasts[0].link.word, 'Вернуть');
  assert.ok(toasts[0].text.includes('Вернуть'));
  toasts[0].link.run();
  assert.equal(field.innerHTML, 'второе<br>первое');
  assert.equal(Composer.mode().m, target);
  toasts[0].link.run();
  assert.equal(field.innerHTML, 'второе<br>первое', 'brought back once');
});

test('an edit fills the field, keeps the draft, and saves only a change', async () => {
  const field = page();
  type(field, 'черновик');
  const m = msg({ body: 'было жирно', html: 'было <b>жирно</b>' });
  Composer.startEdit(m);
  assert.equal(field.innerHTML, 'было <b>жирно</b>');
  assert.equal(document.getElementById('barText').textContent, 'Редактирование: было жирно');
  assert.equal(document.getElementById('send').hidden, true);
  assert.equal(document.getElementById('save').hidden, false);
  await Composer.submit();
  assert.equal(bridge.calls.length, 0, 'an unchanged edit invokes nothing');
  assert.equal(field.textContent, 'черновик');

  Composer.startEdit(msg({ body: 'old' }));
  Composer.startEdit(msg({ id: 'i2', body: 'second' }));
  assert.equal(field.textContent, 'second');
  type(field, 'second <u>now</u>');
  await Composer.submit();
  assert.deepEqual(bridge.named('edit'), [['edit', { id: 'i2', text: 'second now', html: 'second <u>now</u>' }]]);
  assert.equal(field.textContent, 'черновик', 'a second edit in a row keeps the first draft');

  Composer.startEdit(msg());
  assert.equal(Composer.escape(), true);
  assert.equal(field.textContent, 'черновик');
  assert.equal(Composer.escape(), false);
});

test('a failed edit is shown with its text', async () => {
  const field = page({ edit: failing('Правка не ушла') });
  Composer.startEdit(msg());
  type(field, 'new');
  await Composer.submit();
  assert.deepEqual(toasts.map((t) => t.text), ['Правка не ушла']);
});

test('the message in one line', () => {
  const cases = [
    [{ kind: 'text', body: ' две\nстроки ' }, 'две строки'],
    [{ kind: 'audio', body: 'x' }, 'Голосовое сообщение'],
    [{ kind: 'circle' }, 'Видеосообщение'],
    [{ kind: 'text', body: '', todo: { t: 'Покупки' } }, 'Список: Покупки'],
    [{ kind: 'image', body: '', media: [{}, {}] }, 'Альбом'],
    [{ kind: 'image', body: 'кот', media: [{}] }, 'Фото: кот'],
    [{ kind: 'file', body: 'смотри', files: [{ name: 'a.pdf' }] }, 'Файл: a.pdf — смотри'],
    [{ kind: 'file', body: '', files: [{}, {}, {}] }, 'Файлы (3)'],
  ];
  for (const [m, want] of cases) assert.equal(Composer.describe(m), want);
});
