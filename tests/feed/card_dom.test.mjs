// The chat card of the page shell in a DOM: the panel hands the opening to the feed, and the feed, the
// pins row, the rights and the chat row's tick follow the core's events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from '../panel/page_dom.mjs';

const w = pageWindow();

const calls = [];
const listeners = {};
const answers = { prefs: () => ({}), side: () => 'right', shown: () => false, state: () => ({ phase: 'ready', rooms }) };
globalThis.__DRELT__ = {
  async invoke(cmd, args) {
    calls.push([cmd, args]);
    if (answers[cmd]) return answers[cmd](args);
    return null;
  },
  listen(event, fn) {
    (listeners[event] ||= []).push(fn);
    return () => {};
  },
};
const emit = (event, payload) => (listeners[event] || []).forEach((fn) => fn({ event, payload }));

const rooms = [{ id: '!g:hs', name: 'Кухня', dm: false, unread: 0, last: 'x', ts: 0, tick: 0 }];
const panel = await import('../../ui/shell/panel.js');
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const called = (cmd) => calls.filter((c) => c[0] === cmd);
await sleep(50);

const item = (id, own, extra = {}) => ({ id, kind: 'text', own, sender: own ? '@me:hs' : '@bob:hs', name: own ? 'me' : 'bob',
  ts: Date.now(), body: 'текст ' + id, html: null, edited: false, doc: null, state: 'sent', read: false,
  listened: false, reply: null, event: '$' + id, can_reply: true, can_edit: own, pinned: false, ...extra });

test('the card opens once through the feed and draws the core events', async () => {
  panel.render({ phase: 'ready', error: '', rooms });
  document.querySelector('#rooms .row').click();
  await sleep(50);
  assert.equal(called('open_chat').length, 1, 'one opening, by the feed');
  emit('rights', { pin: false, redact: false, room: '!g:hs', secure: true, write: false });
  assert.ok(document.querySelector('#card .composer').classList.contains('mute'));
  assert.ok($('feed').classList.contains('secure'));

  emit('timeline', { room: '!g:hs', items: [item('a', false), item('m', true, { read: true })] });
  assert.equal($('feed').querySelectorAll('.msgRow').length, 2);
  assert.equal($('feed').querySelector('.day').textContent, 'Сегодня');
  // The snapshot says no tick; the open chat's row follows the feed's last item.
  assert.equal(document.querySelector('#rooms .row .tick').textContent, '✓✓');
  panel.render({ phase: 'ready', error: '', rooms: [{ ...rooms[0], last: 'y' }] });
  assert.equal(document.querySelector('#rooms .row .tick').textContent, '✓✓');

  assert.equal($('pins').hidden, true);
  emit('pins', { room: '!g:hs', pins: [{ event: '$a', text: 'текст a', who: 'bob' }] });
  assert.equal($('pins').hidden, false);
  assert.equal($('pinCount').textContent, '1 из 1');
  $('pinText').click();
  await sleep(10);
  assert.ok($('feed').querySelector('[data-event="$a"]').classList.contains('flash'));

  document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
  await sleep(50);
  assert.equal(called('close_chat').length, 1);
  assert.equal($('pins').hidden, true);
  emit('timeline', { room: '!g:hs', items: [item('late', false)] });
  assert.equal($('feed').querySelector('[data-id="late"]'), null);
});

test('opening another chat clears the rights marks before its own arrive', async () => {
  panel.render({ phase: 'ready', error: '', rooms });
  document.querySelector('#rooms .row').click();
  await sleep(50);
  emit('rights', { pin: false, redact: false, room: '!g:hs', secure: true, write: false });
  panel.render({ phase: 'ready', error: '', rooms: [...rooms, { id: '!h:hs', name: 'Дача', dm: true, unread: 0,
    last: '', ts: 0, tick: 0 }] });
  [...document.querySelectorAll('#rooms .row')].find((r) => r.textContent.includes('Дача')).click();
  await sleep(50);
  assert.equal(document.querySelector('#card .composer').classList.contains('mute'), false);
  assert.equal($('feed').classList.contains('secure'), false);
  emit('rights', { pin: false, redact: false, room: '!g:hs', secure: true, write: false });
  assert.equal($('feed').classList.contains('secure'), false, 'the old chat\'s rights are ignored');
});
