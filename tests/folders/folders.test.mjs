// The chat folders in a DOM built from the page's own markup, under fake time: the views, the held
// changes, what a save writes, the naming rules, the chat and folder menus, the icons and the sheet.
import test, { mock } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makePage } from '../feed/dom.mjs';

makePage();
const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
document.body.innerHTML = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));
mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: 1_700_000_000_000 });
globalThis.innerWidth = 400;
globalThis.innerHeight = 700;

const { Folders, signature, cleanName, iconOf } = await import('../../ui/chats/folders.js');
const { folderIconAuto, FOLDER_ICONS } = await import('../../ui/chats/folder-icons.js');
const { hooks, state } = Folders;

const calls = [];
let answer = () => Promise.resolve(null);
hooks.invoke = (cmd, args) => {
  calls.push([cmd, args]);
  return answer(cmd, args);
};
let asked = null;
hooks.ask = (head, text, buttons) => { asked = { head, text, buttons }; };
let open = null;
let closed = 0;
hooks.open = () => open;
hooks.closeChat = () => { closed += 1; open = null; };
let redraws = 0;
Folders.init(() => { redraws += 1; });
const flush = async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); };

const rows = {
  saved: { id: '!s:hs', name: 'Избранное', dm: true, saved: true, unread: 0 },
  bob: { id: '!b:hs', name: 'Боб', dm: true, peer: '@bob:hs', unread: 0 },
  hike: { id: '!h:hs', name: 'Поход', dm: false, unread: 0 },
  admin: { id: '!a:hs', name: 'Сервер', dm: false, admin: true, unread: 0 },
};
const work = { id: 'fw', name: 'Работа' };
const snap = (folders, archive = null, list = Object.values(rows)) => ({ rooms: list, folders, archive, blocked: [] });
const ids = (list) => list.map((r) => r.id);
const view = (k, s) => {
  Folders.state.cur = k;
  return ids(Folders.filter(s));
};
const menu = () => [...document.querySelectorAll('#menu:not([hidden]) .menuItem')].map((b) => b.textContent);
const press = (label) => [...document.querySelectorAll('#menu .menuItem')].find((b) => b.textContent === label).click();
const reset = (folders = { folders: [work], rooms: {} }, archive = []) => {
  state.pending.folders = null;
  state.pending.archive = null;
  state.note = null;
  state.cur = 'all';
  state.editing = null;
  calls.length = 0;
  answer = () => Promise.resolve(null);
  Folders.filter(snap(folders, archive));
};

test('the saved-messages row is in every view but the archive, and has no chat menu; the admin room nowhere', () => {
  reset();
  const s = snap({ folders: [work], rooms: { '!b:hs': 'fw' } }, ['!h:hs']);
  assert.deepEqual(view('all', s), ['!s:hs', '!b:hs']);
  assert.deepEqual(view('fw', s), ['!s:hs', '!b:hs']);
  assert.deepEqual(view('arch', s), ['!h:hs']);
  state.cur = 'all';
  assert.equal(Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), rows.saved), null);
  assert.deepEqual(menu(), []);
});

test('an archived chat shows only in the archive, keeps its folder entry and comes back into its folder', async () => {
  reset({ folders: [work], rooms: { '!h:hs': 'fw' } });
  Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), rows.hike);
  press('В архив');
  assert.deepEqual(calls, [['save_archive', { rooms: ['!h:hs'] }]]);
  const s = snap({ folders: [work], rooms: { '!h:hs': 'fw' } }, ['!h:hs']);
  assert.deepEqual(view('fw', s), ['!s:hs']);
  assert.deepEqual(view('arch', s), ['!h:hs']);
  assert.equal(state.of['!h:hs'], 'fw', 'the folder entry stays');
  state.cur = 'arch';
  Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), rows.hike);
  assert.ok(!menu().includes('В папку'), 'an archived chat is not moved between folders');
  press('Вернуть из архива');
  assert.deepEqual(calls.at(-1), ['save_archive', { rooms: [] }]);
  await flush();
  assert.deepEqual(view('fw', snap({ folders: [work], rooms: { '!h:hs': 'fw' } }, [])), ['!s:hs', '!h:hs']);
});

test('a row whose folder is gone is without a folder; emptied views fall back to all, an empty folder stays', () => {
  reset();
  const gone = snap({ folders: [work], rooms: { '!b:hs': 'deleted' } });
  assert.deepEqual(view('none', gone), ['!s:hs', '!b:hs', '!h:hs']);
  const noSaved = [rows.bob, rows.hike];
  const cases = [
    // view, snapshot, the view after it
    ['none', snap({ folders: [work], rooms: { '!b:hs': 'fw', '!h:hs': 'fw' } }, [], noSaved), 'all'],
    ['arch', snap({ folders: [work], rooms: {} }, [], noSaved), 'all'],
    ['fw', snap({ folders: [work], rooms: {} }, [], noSaved), 'fw'],
    ['fw', snap({ folders: [], rooms: {} }, [], noSaved), 'all'],
    ['gone', snap(null, [], []), 'gone'],
  ];
  for (const [k, s, after] of cases) {
    state.cur = k;
    Folders.filter(s);
    assert.equal(state.cur, after, k + ' → ' + JSON.stringify(s.folders));
  }
});

test('a change is held against older snapshots for 3000 ms; a failed save shows the old value at once and a note for 4000 ms', async () => {
  reset();
  const old = { folders: [work], rooms: {} };
  Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), rows.bob);
  press('Работа');
  assert.deepEqual(calls[0][1].json.rooms, { '!b:hs': 'fw' });
  mock.timers.tick(2999);
  assert.deepEqual(view('fw', snap(old)), ['!s:hs', '!b:hs'], 'held');
  mock.timers.tick(1);
  assert.deepEqual(view('fw', snap(old)), ['!s:hs'], 'the core never got it');

  answer = () => Promise.reject('Не сохранилось');
  state.cur = 'all';
  Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), rows.bob);
  press('Работа');
  await flush();
  assert.deepEqual(view('fw', snap(old)), ['!s:hs'], 'the old value at once');
  assert.equal(Folders.note(), 'Не сохранилось');
  mock.timers.tick(3999);
  assert.equal(Folders.note(), 'Не сохранилось');
  mock.timers.tick(1);
  assert.equal(Folders.note(), '');
});

test('a save keeps the other stored keys, drops records without id or name, and names a new folder by the time', () => {
  reset({ folders: [work, { id: '', name: 'x' }, { id: 'q' }, 'junk'], rooms: { '!h:hs': 'fw' }, order: [3, 1], v: 2 });
  state.sheet = true;
  Folders.draw(true);
  [...document.querySelectorAll('#fSheet .fRow')].find((b) => b.textContent === 'Новая папка').click();
  const input = document.querySelector('#fSheet .fName');
  input.value = 'Дом';
  input.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
  assert.equal(calls.length, 1);
  const [cmd, { json }] = calls[0];
  assert.equal(cmd, 'save_folders');
  assert.deepEqual(json, { folders: [work, { id: 'f' + Date.now().toString(36), name: 'Дом' }], rooms: { '!h:hs': 'fw' },
    order: [3, 1], v: 2 });
  assert.equal(signature({ b: [2, { d: 1, c: 0 }], a: 1 }), '{"a":1,"b":[2,{"c":0,"d":1}]}');
});

test('a new folder from a chat menu carries the chat in the same write', () => {
  reset();
  Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), rows.hike);
  press('Новая папка');
  const input = document.querySelector('#fSheet .fName');
  assert.ok(input, 'the sheet opened with the naming input');
  input.value = ' Семья ';
  input.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
  assert.equal(calls.length, 1);
  const id = 'f' + Date.now().toString(36);
  assert.deepEqual(calls[0][1].json.folders.at(-1), { id, name: 'Семья' });
  assert.deepEqual(calls[0][1].json.rooms, { '!h:hs': id });
});

test('names: blanks collapsed, only blanks keep the input open, at most 40 characters', () => {
  assert.equal(cleanName('  a   b '), 'a b');
  assert.equal(cleanName('я'.repeat(41)), 'я'.repeat(40));
  reset();
  state.sheet = true;
  state.editing = { id: 'fw' };
  Folders.draw(true);
  Folders.draw(true);
  const input = document.querySelector('#fSheet .fName');
  assert.equal(input.maxLength, 40);
  assert.equal(input.value, 'Работа');
  input.value = ' \t  ';
  input.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
  assert.equal(calls.length, 0);
  assert.ok(document.querySelector('#fSheet .fName'), 'the input stays');
  document.querySelector('#fSheet .fName').value = '  Моя   работа ';
  document.querySelector('#fSheet .fName').dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
  assert.deepEqual(calls[0][1].json.folders, [{ id: 'fw', name: 'Моя работа' }]);
});

test('deleting the current folder takes its entries out and shows all chats', () => {
  const home = { id: 'fh', name: 'Дом', icon: 'home' };
  reset({ folders: [work, home], rooms: { '!b:hs': 'fw', '!h:hs': 'fh' } });
  state.cur = 'fw';
  state.sheet = true;
  Folders.draw(true);
  const row = document.querySelector('#fSheet [data-view="fw"]');
  row.dispatchEvent(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5, bubbles: true }));
  assert.deepEqual(menu(), ['Переименовать', 'Значок', 'Удалить папку']);
  press('Удалить папку');
  assert.equal(asked.head, 'Удалить папку «Работа»?');
  asked.buttons.find(([label]) => label === 'Удалить')[2]();
  assert.equal(state.cur, 'all');
  assert.deepEqual(calls[0][1].json.folders, [home]);
  assert.deepEqual(calls[0][1].json.rooms, { '!h:hs': 'fh' });
});

test('folder icons by name, own icon first', () => {
  const cases = [['Учёба', 'school'], ['IT отдел', 'work'], ['Семейный чат', 'family'], ['Турция', 'travel'],
    ['xyz', 'folder'], ['', 'folder']];
  for (const [name, id] of cases) assert.equal(folderIconAuto(name), id, name);
  assert.equal(FOLDER_ICONS.length, 25);
  assert.equal(iconOf({ id: 'x', name: 'Работа', icon: 'star' }), 'star');
  assert.equal(iconOf({ id: 'x', name: 'Работа' }), 'work');
});

test('deleting a chat: a direct chat for me or for both, a group only for me; the open chat closes first', async () => {
  const cases = [
    [rows.bob, [['Отмена', false], ['У себя', false], ['У обоих', true]], 'У обоих', true],
    [rows.hike, [['Отмена', false], ['Удалить', true]], 'Удалить', false],
  ];
  for (const [row, buttons, choose, all] of cases) {
    reset();
    open = { room: row };
    closed = 0;
    Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), row);
    press('Удалить чат');
    assert.equal(asked.head, 'Удалить чат «' + row.name + '»?');
    assert.deepEqual(asked.buttons.map(([l, c]) => [l, c === 'danger']), buttons);
    asked.buttons.find(([l]) => l === choose)[2]();
    assert.equal(closed, 1);
    assert.deepEqual(calls, [['remove_chat', { room: row.id, all }]]);
    await flush();
    assert.equal(Folders.note(), 'Чат удалён.');
  }
  reset();
  answer = () => Promise.reject('Нет связи');
  Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), rows.bob);
  press('Заблокировать');
  await flush();
  assert.deepEqual(calls, [['block', { user: '@bob:hs', on: true }]]);
  assert.equal(Folders.note(), 'Нет связи');
});

test('the sheet opens 150 ms after the pointer comes, closes 300 ms after it leaves; a click soon after opening keeps it; Esc closes the menu, then the sheet', () => {
  reset();
  state.sheet = false;
  Folders.draw(true);
  const box = document.getElementById('folders');
  const bar = document.getElementById('fBar');
  box.dispatchEvent(new window.PointerEvent('pointerenter', { pointerType: 'mouse' }));
  mock.timers.tick(149);
  assert.equal(state.sheet, false);
  mock.timers.tick(1);
  assert.equal(state.sheet, true);
  mock.timers.tick(499);
  bar.click();
  assert.equal(state.sheet, true, 'the click guard');
  mock.timers.tick(1);
  bar.click();
  assert.equal(state.sheet, false);
  bar.click();
  assert.equal(state.sheet, true);
  box.dispatchEvent(new window.PointerEvent('pointerleave', { pointerType: 'mouse' }));
  mock.timers.tick(299);
  assert.equal(state.sheet, true);
  mock.timers.tick(1);
  assert.equal(state.sheet, false);
  bar.click();
  Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), rows.bob);
  assert.equal(Folders.escape(), true);
  assert.equal(state.sheet, true, 'the menu first');
  assert.equal(Folders.escape(), true);
  assert.equal(state.sheet, false);
  assert.equal(Folders.escape(), false);
  bar.click();
  document.getElementById('rooms').click();
  assert.equal(state.sheet, false, 'a click elsewhere closes the sheet');
  assert.ok(redraws > 0);
});

test('a sign-out takes the folders, the archive and the view along: the next account sees and writes none of them', async () => {
  const { signedOut } = await import('../../ui/common/session.js');
  const { save } = await import('../../ui/chats/folders.js');
  const home = { id: 'fh', name: 'Дом' };
  reset({ folders: [work, home], rooms: { '!b:hs': 'fw', '!h:hs': 'fh' } }, ['!h:hs']);
  Folders.state.cur = 'fw';
  assert.deepEqual(ids(Folders.filter(snap({ folders: [work, home], rooms: { '!b:hs': 'fw' } }, ['!h:hs']))),
    ['!s:hs', '!b:hs']);
  // The snapshot that says signed out carries no folders; the next account's first ones none yet either.
  Folders.filter({ phase: 'login', rooms: [], folders: null, archive: [] });
  signedOut();
  const next = [{ id: '!x:hs', name: 'Икс', dm: true, peer: '@x:hs', unread: 0 }];
  assert.deepEqual(ids(Folders.filter(snap(null, [], next))), ['!x:hs'], 'its chats all show');
  assert.equal(state.cur, 'all');
  assert.deepEqual(state.list, []);
  Folders.draw(true);
  const bar = document.getElementById('fBar').textContent;
  assert.ok(!bar.includes('Работа') && !bar.includes('Дом'), bar);
  // Its first folder writes only what is its own.
  calls.length = 0;
  save([{ id: 'fx', name: 'Своё' }], { '!x:hs': 'fx' });
  await flush();
  assert.deepEqual(calls, [['save_folders', { json: { folders: [{ id: 'fx', name: 'Своё' }], rooms: { '!x:hs': 'fx' } } }]]);
  Folders.roomMenu(new window.MouseEvent('contextmenu', { clientX: 5, clientY: 5 }), next[0]);
  assert.ok(!menu().includes('Работа') && !menu().includes('Дом'), menu().join());
  document.body.click();
});
