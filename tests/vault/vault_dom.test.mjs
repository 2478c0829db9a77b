// The vault tab in the page shell (jsdom), with a stand-in core whose view the test sets: the owner check,
// each face of the column, the code rows and their rings, copying, the buttons, and leaving the tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from '../panel/page_dom.mjs';

const w = pageWindow();

const closed = { asking: null, codes: [], hours: null, live: true, note: null, open: false, room: true, stale: false };
let vault = { ...closed };
let who = () => { throw 'Служба Дрелта не ответила'; };
const failing = new Set();
const calls = [];
const listeners = {};
const answers = {
  prefs: () => ({}),
  side: () => 'right',
  shown: () => false,
  state: () => ({ phase: 'syncing', rooms: [] }),
  who: () => who(),
  vault: () => vault,
  vault_ask: () => vault,
  vault_cancel: () => vault,
  vault_lock: () => vault,
};
globalThis.__DRELT__ = {
  async invoke(cmd, args) {
    calls.push([cmd, args]);
    if (failing.has(cmd)) throw 'Сейф закрыт.';
    return answers[cmd] ? answers[cmd](args) : null;
  },
  listen(event, fn) {
    listeners[event] = fn;
    return () => {};
  },
};

const Panel = await import('../../ui/shell/panel.js');
const V = await import('../../ui/vault/vault.js');
V.timings.whoRetryMs = 30;
V.timings.copiedMs = 60;
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const said = () => calls.filter((c) => c[0] === 'say').map((c) => c[1].line);
const sent = (cmd) => calls.filter((c) => c[0] === cmd);
const tabButton = () => document.querySelector('[data-tab="vault"]');
const head = () => document.querySelector('#list > .head');
const text = () => $('vcol').textContent;
// A new view, told as the room task tells it.
const push = (v) => {
  vault = v;
  listeners.vault({ payload: v });
};
await sleep(50);

const row = (id, more) => ({ id, kind: 'totp', issuer: '', name: '', code: '123456', left: 20, period: 30, ...more });

test('the tab shows only once the helper service says the account is the owner', async () => {
  // Other modules ask `who` too: what counts is what the tab does.
  who = () => ({ owner: true, tier: 'none', port: null, features: [] });
  Panel.render({ phase: 'syncing', rooms: [] });
  await sleep(10);
  assert.equal(tabButton().hidden, true, 'asked before the session was ready');
  who = () => { throw 'Служба Дрелта не ответила'; };
  Panel.render({ phase: 'ready', rooms: [] });
  await sleep(10);
  assert.equal(tabButton().hidden, true);
  who = () => ({ owner: true, tier: 'none', port: null, features: [] });
  await sleep(60);
  assert.equal(tabButton().hidden, false, 'a failed answer is asked again later');
  who = () => ({ owner: false });
  Panel.render({ phase: 'ready', rooms: [] });
  await sleep(60);
  assert.equal(tabButton().hidden, false, 'an answer holds for the run');
});

test('each face of the column', async () => {
  push({ ...closed, room: false });
  tabButton().click();
  await sleep(20);
  assert.equal($('soon').hidden, true);
  assert.equal($('vcol').hidden, false);
  assert.match(text(), /^Сейф заводится на телефоне/);
  assert.equal($('vcol').querySelector('button'), null);
  assert.equal(head().hidden, true);
  assert.equal($('vaultLock').hidden, true);
  assert.ok(said().includes('сейф: вкладка открыта'));

  for (const [note, line] of [['deny', 'Телефон отказал.'], ['late', 'Телефон не ответил за 3 минуты.'],
    ['sent', ''], ['kid', '']]) {
    push({ ...closed, note });
    assert.equal(text(), 'Коды двухфакторной защиты с телефона. Добавляются и удаляются они только там.' + line +
      'Открыть', note);
  }

  push({ ...closed, asking: { left: 180, sent: false } });
  assert.equal(text(), 'Отправляю просьбу телефону…Просьба ждёт ещё 3:00Отмена');
  push({ ...closed, asking: { left: 125, sent: true } });
  assert.equal(text(), 'Подтверди на телефоне: панель, вкладка «Сейф» — там просьба этого компьютера.' +
    'Просьба ждёт ещё 2:05Отмена');
  push({ ...closed, asking: { left: 9, sent: true } });
  assert.equal($('vcol').querySelector('.vWait').textContent, 'Просьба ждёт ещё 0:09');
  $('vcol').querySelector('.vCancel').click();
  await sleep(10);
  assert.equal(sent('vault_cancel').length, 1);
  assert.ok(said().includes('сейф: просьба отменена'));

  push({ ...closed, open: true, hours: 7 });
  assert.equal(text(), 'Кодов пока нет. Добавляются они на телефоне: вкладка «Сейф», затем «Добавить».');
  assert.equal(head().hidden, false);
  assert.equal($('vaultLock').hidden, false);
  assert.equal($('tabName').textContent, 'Коды');

  push({ ...closed, open: true, stale: true, note: 'kid', hours: 7 });
  assert.match(text(), /^Сейф на телефоне заведён заново/);
  assert.equal(head().hidden, true);
  const before = calls.length;
  $('vcol').querySelector('.vOpen').click();
  await sleep(10);
  assert.deepEqual(calls.slice(before).map((c) => c[0]).filter((c) => c.startsWith('vault_')),
    ['vault_lock', 'vault_ask']);
  assert.ok(said().includes('сейф: открыть заново'));
});

test('code rows: names, the code split in two, the ring and its error colour, counters without one', () => {
  push({ ...closed, open: true, hours: 7, codes: [
    row('a', { issuer: 'Почта', name: 'me@example.org', code: '123456', left: 6 }),
    row('b', { issuer: 'Банк', code: '1234567', left: 5 }),
    row('c', { name: 'только имя', code: '12345678', left: 30 }),
    { id: 'd', kind: 'hotp', issuer: '', name: '', code: '00112233' },
    row('e', { kind: 'steam', code: 'PV9M4', left: 1 }),
  ] });
  const rows = [...$('vcol').querySelectorAll('.vRow')];
  assert.deepEqual(rows.map((r) => r.querySelector('.vWho').textContent),
    ['Почта · me@example.org', 'Банк', 'только имя', 'Без имени', 'Без имени']);
  assert.deepEqual(rows.map((r) => r.querySelector('.vCode').textContent),
    ['123 456', '123 4567', '1234 5678', '0011 2233', 'PV9M4']);
  assert.deepEqual(rows.map((r) => r.title), Array(5).fill('Скопировать код'));
  const ring = (r) => r.querySelector('.vRing');
  assert.equal(ring(rows[0]).classList.contains('low'), false);
  assert.equal(ring(rows[1]).classList.contains('low'), true);
  assert.equal(ring(rows[1]).getAttribute('aria-label'), '5 с');
  assert.equal(ring(rows[2]).querySelector('.vArc').getAttribute('stroke-dasharray'), '100 100');
  assert.equal(ring(rows[3]), null);
  assert.equal(rows[3].querySelector('.vSub').textContent, 'Следующий — на телефоне');
  assert.equal(rows[0].querySelector('.vSub').textContent, '');
  // The next step: the same rows updated in place, the ring full and out of the error colour.
  push({ ...vault, codes: vault.codes.map((c) => (c.id === 'b' ? { ...c, code: '7654321', left: 30 } : c)) });
  const again = [...$('vcol').querySelectorAll('.vRow')];
  assert.equal(again[1], rows[1], 'the row was rebuilt');
  assert.equal(again[1].querySelector('.vCode').textContent, '765 4321');
  assert.equal(ring(again[1]).classList.contains('low'), false);
});

test('a click copies by id and marks the row for a moment; a failed copy shows its error', async () => {
  $('vcol').querySelectorAll('.vRow')[2].click();
  await sleep(5);
  assert.deepEqual(sent('vault_copy').at(-1)[1], { id: 'c' });
  const third = () => $('vcol').querySelectorAll('.vRow')[2];
  assert.equal(third().querySelector('.vSub').textContent, 'Скопирован');
  assert.ok(third().classList.contains('copied'));
  await sleep(120);
  assert.equal(third().querySelector('.vSub').textContent, '');
  failing.add('vault_copy');
  third().click();
  await sleep(10);
  failing.delete('vault_copy');
  assert.equal($('vcol').querySelector('.vErr').textContent, 'Сейф закрыт.');
});

test('the lock button closes; leaving empties the column; a view while away is drawn on return', async () => {
  $('vaultLock').click();
  await sleep(10);
  assert.ok(said().includes('сейф: закрыт кнопкой'));
  failing.add('vault_ask');
  vault = { ...closed };
  await sleep(1100);  // the next poll draws the closed face
  $('vcol').querySelector('.vOpen').click();
  await sleep(10);
  failing.delete('vault_ask');
  assert.equal($('vcol').querySelector('.vErr').textContent, 'Сейф закрыт.');
  assert.ok(said().includes('сейф: vault_ask не вышло'));

  document.querySelector('[data-tab="chats"]').click();
  await sleep(10);
  assert.equal($('vcol').hidden, true);
  assert.equal($('vcol').childElementCount, 0);
  assert.equal(head().hidden, false);
  assert.equal($('vaultLock').hidden, true);
  const polls = sent('vault').length;
  push({ ...closed, note: 'deny' });
  await sleep(1100);
  assert.equal(sent('vault').length, polls, 'polled while away');
  assert.equal($('vcol').childElementCount, 0, 'drawn while away');
  const opened = said().filter((l) => l === 'сейф: вкладка открыта').length;
  tabButton().click();
  await sleep(20);
  assert.match(text(), /Телефон отказал\./);
  assert.equal(said().filter((l) => l === 'сейф: вкладка открыта').length, opened + 1);
  document.querySelector('[data-tab="chats"]').click();
});

test('leaving and coming back while a poll waits for its answer leaves one poll running', async () => {
  const waiting = [];
  answers.vault = () => new Promise((resolve) => waiting.push(() => resolve(vault)));
  tabButton().click();
  await sleep(10);
  assert.equal(waiting.length, 1);
  document.querySelector('[data-tab="chats"]').click();
  tabButton().click();
  await sleep(10);
  assert.equal(waiting.length, 2, 'the return polls at once');
  for (const answer of waiting.splice(0)) answer();
  // Each running poll asks again just after the next whole second.
  await sleep(1100);
  assert.equal(waiting.length, 1, 'two polls ran side by side');
  document.querySelector('[data-tab="chats"]').click();
  for (const answer of waiting.splice(0)) answer();
  answers.vault = () => vault;
});
