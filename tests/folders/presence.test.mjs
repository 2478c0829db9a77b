// Presence and the new-chat dialog under fake time with a stand-in bridge: the keep-alive and the away
// timer, polling the partners, the head line; the dialog's checks, late answers and opening the new chat.
import test, { mock } from 'node:test';
import assert from 'node:assert/strict';
import { makePage } from '../feed/dom.mjs';

makePage();
document.body.innerHTML = '<section id="list"><header class="head"></header></section>';
mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
const flush = async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); };
// The looks for a new chat's row, one pause at a time (a timer set by a timer waits for the next tick).
const looks = (n) => { for (let i = 0; i < n; i++) mock.timers.tick(250); };

const { Presence } = await import('../../ui/chats/presence.js');
const { NewChat } = await import('../../ui/chats/newchat.js');

const calls = [];
const answers = {};
const invoke = (cmd, args) => {
  calls.push([cmd, args]);
  const a = answers[cmd];
  return typeof a === 'function' ? a(args) : Promise.resolve(a ?? null);
};
const named = (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
const clear = () => { calls.length = 0; };

let tab = 'chats';
let snap = { rooms: [] };
let open = null;
let line = null;
let redraws = 0;
Object.assign(Presence.hooks, {
  invoke, snap: () => snap, tab: () => tab, open: () => open,
  redraw: () => { redraws += 1; }, line: (t) => { line = t; },
});
const panel = (shown) => Presence.panel(shown);

test('the own presence: online at once and every 2 minutes while here; away 10 s sends nothing, 20 s one offline at 15 s', async () => {
  answers.shown = false;
  Presence.start();
  await flush();
  panel(true);
  assert.deepEqual(named('set_presence'), [{ online: true }]);
  mock.timers.tick(120000);
  assert.deepEqual(named('set_presence'), [{ online: true }, { online: true }]);
  clear();
  panel(false);
  mock.timers.tick(10000);
  panel(true);
  mock.timers.tick(20000);
  assert.deepEqual(named('set_presence'), [], 'a short absence sends nothing');
  tab = 'settings';
  Presence.screen();
  mock.timers.tick(14999);
  assert.deepEqual(named('set_presence'), []);
  mock.timers.tick(5001);
  assert.deepEqual(named('set_presence'), [{ online: false }]);
  mock.timers.tick(240000);
  assert.deepEqual(named('set_presence'), [{ online: false }], 'no keep-alive while away');
  tab = 'chats';
  Presence.screen();
  assert.deepEqual(named('set_presence'), [{ online: false }, { online: true }], 'online at once on return');
});

test('polling: the distinct partners every 30 s while here, the dot set, the head line only for a known partner', async () => {
  snap = { rooms: [
    { id: '!a', dm: true, peer: '@bob:hs' }, { id: '!b', dm: true, peer: '@bob:hs' }, { id: '!c', dm: true, peer: '@eve:hs' },
    { id: '!g', dm: false, peer: '@bob:hs' }, { id: '!s', dm: true, saved: true, peer: null }] };
  assert.deepEqual(Presence.peers(snap), ['@bob:hs', '@eve:hs']);
  answers.presence = [['@bob:hs', true]];
  clear();
  tab = 'settings';
  Presence.screen();
  tab = 'chats';
  Presence.screen();
  await flush();
  assert.deepEqual(named('presence'), [{ users: ['@bob:hs', '@eve:hs'] }]);
  assert.ok(Presence.hooks.online.has('@bob:hs'));
  const drawn = redraws;
  mock.timers.tick(30000);
  await flush();
  assert.equal(named('presence').length, 2);
  assert.equal(redraws, drawn, 'no change, no redraw');
  const cases = [
    [{ dm: true, peer: '@bob:hs' }, 'в сети'],
    [{ dm: true, peer: '@eve:hs' }, ''],
    [{ dm: false, peer: null }, ''],
    [null, ''],
  ];
  for (const [room, want] of cases) {
    open = room ? { room } : null;
    Presence.head();
    assert.equal(line, want, JSON.stringify(room));
  }
  answers.presence = [['@bob:hs', false], ['@eve:hs', false]];
  mock.timers.tick(30000);
  await flush();
  assert.equal(Presence.hooks.online.has('@bob:hs'), false);
  assert.equal(redraws, drawn + 1);
  open = { room: { dm: true, peer: '@eve:hs' } };
  Presence.head();
  assert.equal(line, 'не в сети');
  answers.presence = () => Promise.reject('ещё не вошли');
  mock.timers.tick(30000);
  await flush();
  assert.ok(Presence.state.known.has('@eve:hs'), 'a failed poll keeps what was known');
  tab = 'settings';
  Presence.screen();
  clear();
  mock.timers.tick(60000);
  assert.deepEqual(named('presence'), [], 'no polling off the chats tab');
});

Object.assign(NewChat.hooks, {
  invoke, snap: () => snap, openChat: (row) => opened.push(row.id), toast: (t, ms) => toasts.push([t, ms]),
});
const opened = [];
const toasts = [];
const box = () => document.getElementById('newChat');
const q = (sel) => box().querySelector(sel);

test('a direct chat: an empty address asks for one; an error after the box closed is dropped; a success opens the chat once listed', async () => {
  NewChat.tab(true);
  assert.equal(document.getElementById('newChatBtn').hidden, false);
  for (const typed of ['', '  @ ']) {
    clear();
    NewChat.openDm();
    q('.ncAddress').value = typed;
    q('.ncGo').click();
    assert.equal(q('.ncNote').textContent, 'Впиши адрес.');
    assert.deepEqual(named('start_dm'), []);
  }
  let finish;
  answers.start_dm = () => new Promise((resolve, reject) => { finish = { resolve, reject }; });
  q('.ncAddress').value = ' bob ';
  q('.ncGo').click();
  assert.deepEqual(named('start_dm'), [{ user: 'bob' }]);
  assert.equal(q('.ncNote').textContent, 'Ищу…');
  assert.equal(q('.ncGo').disabled, true);
  finish.reject('Неверный адрес.');
  await flush();
  assert.equal(q('.ncNote').textContent, 'Неверный адрес.');
  assert.equal(q('.ncGo').disabled, false);

  q('.ncGo').click();
  assert.equal(NewChat.escape(), true);
  assert.equal(NewChat.escape(), false);
  finish.reject('Чат не открылся');
  await flush();
  assert.equal(box(), null, 'dropped: nothing reopened');

  NewChat.openDm();
  q('.ncAddress').value = 'bob';
  q('.ncGo').click();
  NewChat.tab(false);
  assert.equal(box(), null, 'leaving the tab closes the box');
  snap = { rooms: [] };
  finish.resolve('!new:hs');
  await flush();
  looks(5);
  snap = { rooms: [{ id: '!new:hs', name: 'Боб' }] };
  looks(1);
  looks(3);
  assert.deepEqual(opened, ['!new:hs'], 'a success after the box closed still opens');
});

test('a chat that does not reach the list in 40 looks gives the late toast and is not opened later', async () => {
  NewChat.tab(true);
  opened.length = 0;
  toasts.length = 0;
  snap = { rooms: [] };
  answers.start_dm = '!late:hs';
  NewChat.openDm();
  q('.ncAddress').value = 'carol';
  q('.ncAddress').dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
  await flush();
  looks(38);
  assert.deepEqual(toasts, []);
  looks(1);
  assert.deepEqual(toasts, [['Чат создан, но ещё не пришёл в список.', undefined]]);
  snap = { rooms: [{ id: '!late:hs', name: 'Кэрол' }] };
  looks(10);
  assert.deepEqual(opened, []);
});

test('a group: a name needed, users in the order chosen with the typed address added, the photo failure told after', async () => {
  NewChat.tab(true);
  opened.length = 0;
  toasts.length = 0;
  answers.contacts = [{ user: '@ann:hs', name: 'Аня', avatar: null }, { user: '@bob:hs', name: 'Боб', avatar: null }];
  answers.pick = ['/home/me/Картинки/кот.png'];
  answers.group_new = '!grp:hs';
  answers.group_photo = () => Promise.reject('слишком большое');
  NewChat.openDm();
  q('.ncToGroup').click();
  assert.equal(q('.ncTitle').textContent, 'Новая группа');
  await flush();
  const person = (user) => q(`.pRow[data-user="${user}"]`);
  person('@bob:hs').click();
  person('@ann:hs').click();
  const invite = q('.ncInvite');
  for (const typed of ['@eve:hs', '@eve:hs', ' @ ']) {
    invite.value = typed;
    invite.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
  }
  assert.deepEqual(NewChat.state.chosen, ['@bob:hs', '@ann:hs', '@eve:hs']);
  assert.ok(person('@eve:hs').classList.contains('chosen'));
  q('.ncPick').click();
  await flush();
  assert.equal(q('.ncPhotoName').textContent, 'Фото: кот.png');
  q('.ncGo').click();
  assert.equal(q('.ncNote').textContent, 'Впиши название группы.');
  assert.deepEqual(named('group_new'), []);
  q('.ncName').value = '  Клуб ';
  q('.ncTopic').value = 'о походах';
  invite.value = 'dave';
  snap = { rooms: [{ id: '!grp:hs', name: 'Клуб' }] };
  q('.ncGo').click();
  await flush();
  assert.deepEqual(named('group_new'), [{ name: 'Клуб', topic: 'о походах', users: ['@bob:hs', '@ann:hs', '@eve:hs', 'dave'] }]);
  assert.deepEqual(named('group_photo'), [{ room: '!grp:hs', path: '/home/me/Картинки/кот.png' }]);
  assert.deepEqual(opened, ['!grp:hs']);
  assert.deepEqual(toasts, [['Группа создана, а фото не поставилось: слишком большое', 5000]]);
  assert.equal(box(), null);

  answers.contacts = () => Promise.reject('нет связи');
  NewChat.openGroup();
  await flush();
  assert.match(q('.ncPeople').textContent, /Контакты не загрузились — позови по адресу\./);
  NewChat.close();
});

test('a group photo waits for the new group to reach the chat list, as the core knows it only then', async () => {
  NewChat.tab(true);
  opened.length = 0;
  toasts.length = 0;
  clear();
  snap = { rooms: [] };
  answers.contacts = [];
  answers.pick = ['/home/me/Картинки/кот.png'];
  answers.group_new = '!slow:hs';
  // As the core answers: a room sync has not brought yet is no room.
  answers.group_photo = ({ room }) => (snap.rooms.some((r) => r.id === room) ? Promise.resolve(null)
    : Promise.reject('Чата уже нет.'));
  // A group with a photo, as the user makes it.
  const create = async (title) => {
    NewChat.openGroup();
    await flush();
    q('.ncPick').click();
    await flush();
    q('.ncName').value = title;
    q('.ncGo').click();
    await flush();
  };
  await create('Медленная');
  looks(3);
  assert.deepEqual(named('group_photo'), [], 'nothing asked before the row is there');
  snap = { rooms: [{ id: '!slow:hs', name: 'Медленная' }] };
  looks(1);
  await flush();
  assert.deepEqual(named('group_photo'), [{ room: '!slow:hs', path: '/home/me/Картинки/кот.png' }]);
  assert.deepEqual(opened, ['!slow:hs']);
  assert.deepEqual(toasts, []);

  // A group that never comes: the photo is still tried once, and the failure told.
  opened.length = 0;
  clear();
  snap = { rooms: [] };
  answers.group_new = '!never:hs';
  await create('Никогда');
  looks(40);
  await flush();
  assert.deepEqual(named('group_photo'), [{ room: '!never:hs', path: '/home/me/Картинки/кот.png' }]);
  assert.deepEqual(opened, []);
  assert.deepEqual(toasts, [['Группа создана, а фото не поставилось: Чата уже нет.', 5000]]);
});
