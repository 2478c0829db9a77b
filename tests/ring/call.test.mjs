// The call button, the running-call bar and the ring under the clock in a DOM built from the page's own
// markup, against a stand-in bridge whose answers the tests hand out by hand.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makePage, makeBridge } from '../feed/dom.mjs';

const window = makePage();
const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
document.body.innerHTML = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));

const held = new Map();
const hold = (cmd) => (args) => new Promise((resolve, reject) => {
  if (!held.has(cmd)) held.set(cmd, []);
  held.get(cmd).push({ args, resolve, reject });
});
const release = (cmd, value, failed) => {
  const w = held.get(cmd).shift();
  if (failed) w.reject(value);
  else w.resolve(value);
};
const flush = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };

const answers = { call_can: hold('call_can'), ring_answer: hold('ring_answer'), ring_decline: hold('ring_decline') };
const bridge = makeBridge(answers);
const { Call, state } = await import('../../ui/calls/call.js');
Call.start();
const $ = (id) => document.getElementById(id);
const shown = () => ({ btn: !$('callBtn').hidden, going: $('callBtn').classList.contains('going'),
  title: $('callBtn').title, bar: !$('callBar').hidden });

test('the button and the bar by kind of chat', async () => {
  const cases = [
    { name: 'direct chat', row: { id: '!d:hs', dm: true, peer: '@p:hs' }, want: { btn: true, going: false, title: 'Голосовой звонок', bar: false } },
    { name: 'direct chat with a call', row: { id: '!d:hs', dm: true, peer: '@p:hs', call: 1 }, want: { btn: true, going: true, title: 'Войти в звонок', bar: false } },
    { name: 'blocked partner, even in a call', row: { id: '!d:hs', dm: true, peer: '@bad:hs', call: 2 }, want: { btn: false, going: true, title: 'Войти в звонок', bar: false } },
    { name: 'saved messages', row: { id: '!s:hs', dm: true, saved: true }, want: { btn: false, going: false, title: 'Голосовой звонок', bar: false } },
    { name: "the server's room", row: { id: '!a:hs', dm: false, admin: true, call: 3 }, want: { btn: false, going: true, title: 'Войти в звонок', bar: true } },
    { name: 'group, no answer yet', row: { id: '!g1:hs', dm: false }, want: { btn: false, going: false, title: 'Голосовой звонок', bar: false } },
    { name: 'group with a call', row: { id: '!g2:hs', dm: false, call: 2 }, want: { btn: true, going: true, title: 'Войти в звонок', bar: true } },
  ];
  for (const c of cases) {
    Call.snap({ rooms: [c.row], blocked: ['@bad:hs'] });
    Call.room(c.row);
    assert.deepEqual(shown(), c.want, c.name);
  }
  Call.room(null);
  assert.deepEqual(shown(), { btn: false, going: true, title: 'Войти в звонок', bar: false }, 'no open chat');
  held.delete('call_can');
});

test('a group where call_can said false shows the button once a call runs, and both join it', async () => {
  const g = { id: '!g3:hs', dm: false };
  Call.snap({ rooms: [g], blocked: [] });
  Call.room(g);
  release('call_can', false);
  await flush();
  assert.equal(shown().btn, false);
  Call.snap({ rooms: [{ ...g, call: 5 }], blocked: [] });
  assert.deepEqual(shown(), { btn: true, going: true, title: 'Войти в звонок', bar: true });
  assert.equal($('callN').textContent, 'Идёт\u00a0звонок\u00a0·\u00a05\u00a0участников');
  const before = bridge.named('call_start').length;
  $('callBtn').click();
  $('callBar').click();
  await flush();
  assert.deepEqual(bridge.named('call_start').slice(before).map(([, a]) => a),
    [{ room: '!g3:hs', video: false }, { room: '!g3:hs', video: false }]);
});

test('participant words', () => {
  const words = { 1: 'участник', 2: 'участника', 4: 'участника', 5: 'участников', 11: 'участников', 12: 'участников',
    14: 'участников', 21: 'участник', 22: 'участника', 111: 'участников', 112: 'участников', 101: 'участник' };
  for (const [n, w] of Object.entries(words)) {
    Call.snap({ rooms: [{ id: '!g3:hs', dm: false, call: Number(n) }], blocked: [] });
    assert.equal($('callN').textContent.split('\u00a0').slice(3).join(' '), n + ' ' + w, n);
  }
});

test('a late call_can answer is kept but repaints only its own chat', async () => {
  const a = { id: '!ga:hs', dm: false };
  const b = { id: '!gb:hs', dm: false };
  Call.snap({ rooms: [a, b], blocked: [] });
  Call.room(a);
  Call.room(b);
  release('call_can', true); // a's answer, after the switch
  await flush();
  assert.equal(state.can.get('!ga:hs'), true);
  assert.equal(shown().btn, false, "b's button waits for b's own answer");
  release('call_can', true);
  await flush();
  assert.equal(shown().btn, true);
  Call.room(a);
  assert.equal(shown().btn, true, 'the kept answer shows at once');
  release('call_can', new Error('нет связи'), true);
  await flush();
  assert.equal(state.can.get('!ga:hs'), true, 'a failure leaves the entry');
});

test('a failed start shows the alert with the error text', async () => {
  const d = { id: '!d:hs', dm: true, peer: '@p:hs' };
  answers.call_start = () => { throw 'Окно звонка не установлено.'; };
  Call.room(d);
  $('callBtn').click();
  await flush();
  const box = $('dangerBox');
  assert.ok(box);
  assert.equal(box.querySelector('h3').textContent, 'Звонок не начался');
  assert.equal(box.querySelector('p').textContent, 'Окно звонка не установлено.');
  box.remove();
  delete answers.call_start;
});

test('the ring under the clock: the caller as text, the icon, and its end', async () => {
  const title = '<img src=x onerror="window.pwned++">Аня <b>П.</b>';
  bridge.emit('ring', { title, video: true });
  assert.ok($('top').classList.contains('ringing'));
  assert.ok($('clock').classList.contains('ringing'));
  assert.ok($('ringMini').classList.contains('on'));
  assert.equal($('ringMini').getAttribute('aria-hidden'), 'false');
  assert.equal($('caller').hidden, false);
  assert.equal($('caller').textContent, title);
  assert.equal($('caller').children.length, 0);
  assert.ok($('ringYes').querySelector('path').getAttribute('d').startsWith('M15 10'), 'a camera for video');
  assert.equal($('caller').style.getPropertyValue('-webkit-line-clamp'), '1');
  bridge.emit('ring', { title: 'Боб', video: false });
  assert.ok($('ringYes').querySelector('path').getAttribute('d').startsWith('M5 4'), 'a handset for voice');
  bridge.emit('ring', null);
  assert.ok(!$('top').classList.contains('ringing'));
  assert.ok(!$('ringMini').classList.contains('on'));
  assert.equal($('ringMini').getAttribute('aria-hidden'), 'true');
  assert.equal($('caller').hidden, true);
  bridge.emit('ring', null);
  assert.equal($('caller').hidden, true, 'null while nothing rings changes nothing');
  await flush();
  assert.equal(window.pwned, 0);
});

test('two quick answers make one ring_answer; the guard clears when it finished either way', async () => {
  bridge.emit('ring', { title: 'Боб', video: false });
  const says = bridge.named('say').length;
  $('ringYes').click();
  $('ringYes').click();
  $('ringNo').click();
  await flush();
  assert.equal(held.get('ring_answer').length, 1);
  assert.equal((held.get('ring_decline') || []).length, 0);
  assert.deepEqual(bridge.named('say').slice(says).map(([, a]) => a.line), ['входящий у часов: ответил']);
  release('ring_answer', new Error('нет'), true);
  await flush();
  $('ringNo').click();
  await flush();
  assert.equal(held.get('ring_decline').length, 1);
  assert.equal(bridge.named('say').at(-1)[1].line, 'входящий у часов: отклонил');
  release('ring_decline', null);
  await flush();
  assert.equal(state.ringBusy, false);
});
