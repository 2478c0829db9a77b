// The settings tab's frame and "О себе" in a DOM built from the page's markup: the column by what the
// account holds, opening and closing, the signed-out text, saving the name and the contact block, and
// answers that come after the section was left.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makePage, makeBridge } from '../feed/dom.mjs';

const window = makePage();
const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
document.body.innerHTML = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));

const held = new Map();
const hold = (cmd) => () => new Promise((resolve, reject) => {
  if (!held.has(cmd)) held.set(cmd, []);
  held.get(cmd).push({ resolve, reject });
});
const flush = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };
const answers = { app_version: '0.1.11', who: { owner: false, features: [], port: null } };
const bridge = makeBridge(answers);
const S = await import('../../ui/settings/settings.js');
const { Settings, state } = S;
const cards = [];
let chats = 0;
const card = (id, on) => {
  cards.push((on ? 'show ' : 'hide ') + id);
  document.getElementById(id).hidden = !on;
  document.getElementById(id).classList.toggle('away', !on);
};
Object.assign(Settings.hooks, { showCard: (id) => card(id, true), hideCard: (id) => card(id, false),
  toChats: () => chats++ });
Settings.start();
const $ = (id) => document.getElementById(id);
const column = () => [...$('scol').querySelectorAll('.setRow')].map((r) => [r.dataset.sec, r.querySelector('.setNote').textContent]);
const row = (id) => $('scol').querySelector(`[data-sec="${id}"]`);
const ready = { phase: 'ready', rooms: [] };

test('the column by what the account holds, and its notes', () => {
  const cases = [
    ['signed out', null, { phase: 'login' }, ['about', 'look', 'tabs', 'mx', 'storage'], 'Имя'],
    ['signed in', { owner: false }, ready, ['about', 'look', 'tabs', 'mx', 'storage'], 'Имя, фото и телефон'],
    ['with astrology', { owner: false, features: ['astro'] }, ready, ['about', 'look', 'tabs', 'mx', 'storage'],
      'Имя, фото, телефон и данные рождения'],
    ['owner with AI', { owner: true, port: 9 }, ready, ['about', 'look', 'tabs', 'feed', 'mx', 'storage'],
      'Имя, фото, телефон, данные рождения и что Каву знает обо мне'],
  ];
  for (const [name, me, snap, ids, note] of cases) {
    const shown = S.sectionsShown(S.conditions(me, snap));
    assert.deepEqual(shown.map((s) => s.id), ids, name);
    assert.equal(shown[0].note, note, name);
  }
  assert.equal(S.sectionsShown(S.conditions(null, ready))[3].note, 'Вход, приватность, заблокированные');
});

test('the tab: version, a second click closes, Esc, and the signed-out text', async () => {
  Settings.snap({ phase: 'login' });
  Settings.tab(true);
  await flush();
  assert.equal($('scol').querySelector('.setVersion').textContent, 'Версия 0.1.11');
  row('about').click();
  assert.equal($('setHead').textContent, 'О себе');
  assert.equal($('setBody').querySelector('.setText').textContent, S.SIGNED_OUT);
  row('about').click();
  assert.equal(state.sec, null);
  assert.deepEqual(cards.slice(-2), ['show setCard', 'hide setCard']);
  row('look').click();
  assert.equal(row('look').classList.contains('current'), true);
  assert.equal(Settings.escape(), true);
  assert.equal(Settings.escape(), false);
  row('mx').click();
  $('setBody').querySelector('.setLogin').click();
  assert.equal(chats, 1);
  assert.equal(state.sec, null);
  Settings.tab(false);
});

test('"О себе": an empty profile name is taken from the account once; the name saves on leaving', async () => {
  answers.profile = { user: '@me:hs', name: '', avatar: null };
  answers.account_part = { name: '  Анна ' };
  answers.contact_me = { phone: '', about: '', tg: '' };
  answers.set_name = null;
  Settings.snap(ready);
  Settings.tab(true);
  await flush();
  row('about').click();
  await flush();
  assert.deepEqual(bridge.named('set_name').map(([, a]) => a), [{ name: 'Анна' }]);
  assert.equal($('setName').value, 'Анна');
  const name = $('setName');
  for (const [typed, sent] of [['Анна', 0], ['   ', 0], ['  Анна   Петровна ', 1]]) {
    const before = bridge.named('set_name').length;
    name.value = typed;
    name.dispatchEvent(new window.FocusEvent('blur'));
    await flush();
    assert.equal(bridge.named('set_name').length - before, sent, JSON.stringify(typed));
  }
  assert.deepEqual(bridge.named('set_name').at(-1)[1], { name: 'Анна Петровна' });
  assert.equal(name.value, 'Анна Петровна');
  assert.equal($('setBody').querySelector('.setNoteLine').textContent, 'Имя сохранено.');

  // A typed name is saved when the tab is left.
  name.value = 'Аня';
  Settings.tab(false);
  assert.deepEqual(bridge.named('set_name').at(-1)[1], { name: 'Аня' });
});

test('the contact block: a wrong phone is kept back while a valid about is saved', async () => {
  answers.profile = { user: '@me:hs', name: 'Аня', avatar: null };
  answers.contact_me = { phone: '+7 1', about: '', tg: 't.me/old_one' };
  answers.contact_save = null;
  Settings.tab(true);
  row('about').click();
  await flush();
  assert.equal($('setTg').value, '@old_one');
  $('setPhone').value = '+7 999 abc';
  $('setAbout').value = '  Люблю горы ';
  $('setAbout').dispatchEvent(new window.FocusEvent('blur'));
  await flush();
  assert.deepEqual(bridge.named('contact_save').at(-1)[1], { phone: '+7 1', about: 'Люблю горы', tg: 'old_one' });
  assert.deepEqual(bridge.named('say').map(([, a]) => a.line).filter((l) => l.startsWith('о себе: ')).slice(-3), [
    'о себе: загружено — телефон есть, Telegram есть, о себе 0 знаков',
    'о себе: полей не прошло проверку: 1',
    'о себе: сохраняю — телефон есть, Telegram есть, о себе 10 знаков',
  ]);
  const note = $('setContactNote');
  assert.equal(note.textContent, 'Сохранено, кроме неверного. Телефон — только цифры, пробел, +, - и скобки, до 32 знаков.');
  assert.equal(note.classList.contains('fail'), true);
  $('setPhone').value = '+7 (999) 123-45-67';
  $('setTg').value = 'www.t.me/Ann_1/';
  $('setTg').dispatchEvent(new window.FocusEvent('blur'));
  await flush();
  assert.deepEqual(bridge.named('contact_save').at(-1)[1], { phone: '+7 (999) 123-45-67', about: 'Люблю горы', tg: 'Ann_1' });
  assert.equal(note.textContent, 'Сохранено.');
  assert.equal($('setTg').value, '@Ann_1');
  Settings.tab(false);
});

test('answers for a section already left are not drawn', async () => {
  answers.profile = hold('profile');
  const asked = bridge.named('contact_me').length;
  Settings.tab(true);
  row('about').click();
  row('look').click();
  held.get('profile')[0].resolve({ user: '@me:hs', name: 'Поздно', avatar: null });
  await flush();
  assert.equal($('setHead').textContent, 'Настройки темы');
  assert.equal($('setName'), null);
  // "О себе" goes on no further: no contact block in the section now shown, and nothing asked for it.
  assert.equal($('setPhone'), null);
  assert.equal(bridge.named('contact_me').length, asked);
  Settings.tab(false);
});

test('"Память и кэш": sizes, "Очистить" off at 0, clearing, and a failed count', async () => {
  answers.who = { owner: true, port: 7, features: [] };
  Settings.tab(true);
  await flush();
  let sizes = { mx: 1572864, open: 10485760, feed: 0, kosmos: 1610612736, downloads: 3565158 };
  answers.storage = () => sizes;
  answers.storage_clear = null;
  row('storage').click();
  await flush();
  const rows = () => [...$('setBody').querySelectorAll('.setStore')].map((r) => [r.dataset.key, r.querySelector('.pNote').textContent,
    r.querySelector('button') ? r.querySelector('button').disabled : null]);
  assert.deepEqual(rows(), [
    ['mx', '1,5 МБ · стирается выходом из аккаунта', null],
    ['open', '10 МБ · файлы из чатов, открытые программой', false],
    ['feed', '0 МБ', true],
    ['kosmos', '1,5 ГБ · статьи и картинки', false],
    ['downloads', '3,4 МБ · папка Drelt', false],
  ]);
  sizes = { ...sizes, open: 0 };
  $('setBody').querySelector('[data-key="open"] button').click();
  assert.equal($('setStoreNote').textContent, 'Стираю…');
  await flush();
  assert.deepEqual(bridge.named('storage_clear').at(-1)[1], { key: 'open' });
  assert.equal($('setStoreNote').textContent, 'Открытые файлы — стёрто.');
  assert.equal($('setBody').querySelector('[data-key="open"] button').disabled, true);
  answers.storage_clear = () => { throw new Error('занято'); };
  $('setBody').querySelector('[data-key="kosmos"] button').click();
  await flush();
  assert.equal($('setStoreNote').textContent, 'Не получилось: занято');
  answers.show_downloads = null;
  $('setBody').querySelector('[data-key="downloads"] button').click();
  assert.deepEqual(bridge.named('show_downloads').at(-1)[1], { path: 'Drelt' });

  answers.storage = () => { throw new Error('нет диска'); };
  row('look').click();
  row('storage').click();
  await flush();
  assert.equal($('setStoreNote').textContent, 'Не посчиталось: нет диска');
  Settings.tab(false);
  answers.who = { owner: false, features: [], port: null };
});

test('"Вкладки": untick and tick, the last tab stays, a 3 px drag is a click, a drag reorders', async () => {
  let pref = { off: ['shop'], order: ['ai', 'chats', 'shop', 'tasks', 'settings'] };
  const titles = { ai: 'ИИ', chats: 'Чаты', shop: 'Покупки', tasks: 'Задачи' };
  const stored = [];
  const notices = [];
  Settings.hooks.notice = (t) => notices.push(t);
  Settings.hooks.tabs = {
    rows: () => pref.order.filter((id) => id !== 'settings').map((id) => ({ id, title: titles[id], on: !pref.off.includes(id) })),
    pref: () => pref,
    set: (p) => { stored.push(p); pref = { ...p, order: [...p.order, 'settings'] }; },
  };
  Settings.tab(true);
  row('tabs').click();
  await flush();
  const tab = (id) => $('setBody').querySelector(`.setTab[data-tab="${id}"]`);
  const press = (el, y0, y1) => {
    el.dispatchEvent(new window.MouseEvent('pointerdown', { bubbles: true, button: 0, clientY: y0 }));
    el.dispatchEvent(new window.MouseEvent('pointermove', { bubbles: true, clientY: y1 }));
    el.dispatchEvent(new window.MouseEvent('pointerup', { bubbles: true, clientY: y1 }));
  };
  assert.deepEqual([...$('setBody').querySelectorAll('.setTab')].map((r) => [r.dataset.tab, r.classList.contains('on')]),
    [['ai', true], ['chats', true], ['shop', false], ['tasks', true]]);
  press(tab('shop'), 100, 103);
  await flush();
  assert.deepEqual(stored.at(-1), { off: [], order: ['ai', 'chats', 'shop', 'tasks'] });
  assert.equal(tab('shop').classList.contains('on'), true);
  press(tab('ai'), 10, 10);
  press(tab('chats'), 10, 10);
  press(tab('shop'), 10, 10);
  await flush();
  const before = stored.length;
  press(tab('tasks'), 10, 10);
  await flush();
  assert.equal(stored.length, before, 'the last tab stays');
  assert.deepEqual(notices, ['Хотя бы одна вкладка должна остаться']);
  assert.deepEqual(S.tabReordered(['ai', 'chats', 'vault', 'shop', 'settings'], ['shop', 'ai', 'chats']),
    ['shop', 'ai', 'vault', 'chats']);
  assert.equal($('setBody').textContent.includes('Пока пусто. Добавь программы'), true);
  Settings.tab(false);
});

// --- "Мессенджер" ---

const { Peer } = await import('../../ui/sheet/peer.js');
Peer.start();
const menus = [];
const asks = [];
const notices = [];
const body = () => $('setBody');
const privacy = (key) => body().querySelector(`[data-privacy="${key}"]`);
const noteOf = (key) => privacy(key).nextElementSibling.textContent;
const pinOk = () => $('pinOk').click();
const mxHooks = () => Object.assign(Settings.hooks, {
  menu: (el, title, items) => menus.push({ title, items }),
  ask: (title, text, buttons) => asks.push({ title, text, buttons }),
  notice: (t) => notices.push(t),
  now: () => new Date(2026, 2, 10, 12, 0),
});
const mxAnswers = () => mxHooks() && Object.assign(answers, {
  profile: { user: '@ann:hs', name: 'Аня', avatar: null },
  contact_me: { phone: '', about: '', tg: '', find: 'none' },
  privacy_modes: ['contacts', 'all', 'none'],
  devices: [], who: { owner: false, features: [], port: null },
});

test('"Мессенджер": privacy rows "…" until loaded, the login in the notes, a refused change, one change at a time', async () => {
  mxAnswers();
  answers.privacy_modes = hold('privacy_modes');
  Settings.snap(ready);
  Settings.tab(true);
  row('mx').click();
  assert.equal(privacy('write').querySelector('.pValue').textContent, '…');
  assert.equal(noteOf('write'), 'Кто может начать с тобой новый чат.');
  privacy('write').click();
  assert.equal(menus.length, 0, 'no menu before loading');
  await flush();
  assert.equal(body().querySelector('.setWho').textContent, 'Вошёл: @ann:hs');
  assert.equal(privacy('find').querySelector('.pValue').textContent, 'Никто');
  assert.equal(noteOf('find'), 'Никто: по имени тебя не найдут — только по точному адресу @ann.');
  held.get('privacy_modes').shift().resolve(['contacts', 'all', 'none']);
  await flush();
  assert.deepEqual(['write', 'groups', 'calls'].map((k) => privacy(k).querySelector('.pValue').textContent),
    ['Мои контакты', 'Все', 'Никто']);

  privacy('find').click();
  assert.equal(menus.at(-1).title, 'Кто может найти меня');
  assert.deepEqual(menus.at(-1).items.map((i) => [i.label, i.current]), [['Все', false], ['Мои контакты', false], ['Никто', true]]);
  answers.set_find = ({ mode }) => mode;
  menus.at(-1).items[1].run();
  await flush();
  assert.deepEqual(bridge.named('set_find').at(-1)[1], { mode: 'contacts' });
  assert.equal(noteOf('find'), 'Мои контакты: по имени тебя находят только те, кто у тебя в контактах. Остальные найдут лишь по точному адресу @ann.');

  answers.set_privacy = hold('set_privacy');
  privacy('calls').click();
  menus.at(-1).items[0].run();
  assert.equal(privacy('calls').querySelector('.pValue').textContent, 'Все', 'shown at once');
  const before = menus.length;
  privacy('calls').click();
  assert.equal(menus.length, before, 'a click while the change runs does nothing');
  held.get('set_privacy').shift().reject(new Error('сервер занят'));
  await flush();
  assert.equal(privacy('calls').querySelector('.pValue').textContent, 'Никто');
  assert.equal(noteOf('calls'), 'Не сохранилось: сервер занят');
  assert.deepEqual(bridge.named('set_privacy').at(-1)[1], { key: 'calls', mode: 'all' });
  Settings.tab(false);
});

test('"Мессенджер": the live part follows the snapshots: blocked list, key row, admin rows', async () => {
  mxAnswers();
  const bad = '<img src=x onerror=alert(1)>';
  const snap = { phase: 'ready', recovery: 'Enabled', blocked: ['@bob:hs', '@eve:hs'],
    rooms: [{ id: '!d', dm: true, peer: '@bob:hs', name: 'bob', real: bad, avatar: null }] };
  Settings.snap(snap);
  Settings.tab(true);
  row('mx').click();
  await flush();
  const names = () => [...body().querySelectorAll('.setBlocked .pName')].map((n) => n.textContent);
  assert.deepEqual(names(), [bad, 'eve']);
  assert.equal(body().querySelectorAll('.setBlocked img').length, 0);
  assert.equal(body().querySelector('.setKey .pValue').textContent, 'копия ключей работает');
  assert.equal(body().querySelector('.setServerRoom'), null);

  answers.block = null;
  body().querySelector('.setBlocked [data-user="@eve:hs"]').click();
  assert.equal(menus.at(-1).title, 'eve');
  menus.at(-1).items[0].run();
  await flush();
  assert.deepEqual(bridge.named('block').at(-1)[1], { user: '@eve:hs', on: false });
  assert.equal(notices.at(-1), 'Разблокирован.');

  const keys = [
    [{ phase: 'need_key', recovery: 'Enabled' }, 'нужен ключ — переписка закрыта'],
    [{ phase: 'ready', recovery: 'Unknown' }, 'проверяю…'],
    [{ phase: 'ready' }, 'проверяю…'],
    [{ phase: 'ready', recovery: 'Disabled' }, 'копии ключей нет'],
  ];
  for (const [s, want] of keys) {
    Settings.snap({ ...s, blocked: [], rooms: [{ id: '!adm', name: 'Сервер', admin: true }] });
    assert.equal(body().querySelector('.setKey .pValue').textContent, want, JSON.stringify(s));
  }
  body().querySelector('.setKey').click();
  assert.equal($('dangerBox').querySelector('p').textContent, 'Копию ключей переписки заводит телефон: открой на нём ' +
    'настройки, раздел «Мессенджер», строка «Ключ восстановления».');
  $('dangerBox').remove();
  assert.equal(names().length, 0);
  assert.equal(body().querySelector('.setBlocked').textContent, 'Никого. Заблокировать — правой кнопкой по чату в списке.');
  assert.ok(body().querySelector('.setServerRoom'), 'admin rows without reopening');
  const opened = [];
  Settings.hooks.openChat = (r) => opened.push(r.id);
  const toChats = chats;
  body().querySelector('.setServerRoom').click();
  assert.deepEqual([opened, chats - toChats], [['!adm'], 1]);
  Settings.hooks.openChat = null;

  // The users list: a switch pressed again while its request runs snaps back; a refusal puts it back.
  answers.drelt_users = [{ user: '@x:hs', name: bad, ai: false, features: ['astro'] }, { user: '@y:hs', ai: true }];
  body().querySelector('.setUsersHead').click();
  await flush();
  const user = (id) => body().querySelector(`.setUser[data-user="${id}"]`);
  assert.equal(user('@x:hs').querySelector('.pLabel').textContent, bad);
  assert.equal(user('@x:hs').querySelector('.setFeatHead').textContent, 'Доп. функции · 1');
  assert.equal(user('@y:hs').querySelector('.pLabel').textContent, '@y:hs');
  answers.drelt_ai = hold('drelt_ai');
  const sw = () => user('@x:hs').querySelector('.pSwitch').getAttribute('aria-checked');
  user('@x:hs').querySelector('.pToggle').click();
  assert.equal(sw(), 'true');
  user('@x:hs').querySelector('.pToggle').click();
  assert.equal(sw(), 'true', 'pressed again while running: snaps back');
  assert.equal(bridge.named('drelt_ai').length, 1);
  held.get('drelt_ai').shift().resolve(true);
  await flush();
  assert.equal(sw(), 'true');
  answers.drelt_feature = () => [];
  user('@x:hs').querySelector('[data-feature="astro"]').click();
  await flush();
  assert.deepEqual(bridge.named('drelt_feature').at(-1)[1], { user: '@x:hs', feature: 'astro', on: false });
  assert.equal(user('@x:hs').querySelector('.setFeatHead').textContent, 'Доп. функции');
  answers.drelt_feature = () => { throw new Error('нет прав'); };
  user('@x:hs').querySelector('[data-feature="astro"]').click();
  await flush();
  assert.equal(user('@x:hs').querySelector('[data-feature="astro"] .pSwitch').getAttribute('aria-checked'), 'false');
  assert.equal($('dangerBox').querySelector('h3').textContent, 'Не переключилось');
  $('dangerBox').remove();

  Settings.snap({ phase: 'ready', blocked: [], rooms: [] });
  assert.equal(body().querySelector('.setServerRoom'), null, 'gone with the admin mark');
  Settings.tab(false);
});

test('"Мессенджер": devices with their subtitles, renaming, "Отключить" and its password', async () => {
  mxAnswers();
  const at = (...a) => new Date(...a).getTime();
  let list = [
    { id: 'ME', kind: 'computer', name: 'Дрелт · компьютер', alias: null, seen: at(2026, 2, 10, 11, 59), mine: true },
    { id: 'PH', kind: 'phone', name: 'Pixel', alias: '<b>Мой</b>', seen: at(2026, 2, 9, 8, 3), mine: false },
  ];
  answers.devices = () => list;
  Settings.snap(ready);
  Settings.tab(true);
  row('mx').click();
  await flush();
  const dev = (id) => body().querySelector(`.setDevice[data-device="${id}"]`);
  assert.equal($('setDevState').hidden, true);
  assert.deepEqual(['ME', 'PH'].map((id) => [dev(id).querySelector('.pLabel').textContent, dev(id).querySelector('.pNote').textContent,
    !!dev(id).querySelector('.setDevOff')]),
  [['Дрелт · компьютер', 'Этот компьютер', false], ['<b>Мой</b>', 'Pixel · заходило вчера в 8:03', true]]);

  answers.device_alias = null;
  dev('PH').querySelector('.setDevName').click();
  assert.equal($('pinTitle').textContent, 'Название устройства');
  assert.equal($('pinField').placeholder, 'Пусто — снова «Pixel»');
  assert.equal($('pinField').value, '<b>Мой</b>');
  $('pinField').value = '  Телефон ';
  list = [list[0], { ...list[1], alias: 'Телефон' }];
  pinOk();
  await flush();
  assert.deepEqual(bridge.named('device_alias').at(-1)[1], { id: 'PH', alias: 'Телефон' });
  assert.equal($('peerInput').hidden, true);
  assert.equal(dev('PH').querySelector('.pLabel').textContent, 'Телефон');

  const offs = bridge.named('device_off').length;
  dev('PH').querySelector('.setDevOff').click();
  assert.equal($('pinTitle').textContent, 'Отключить «Телефон»?');
  assert.equal($('pinField').type, 'password');
  pinOk();
  assert.equal($('pinNote').textContent, 'Введи пароль аккаунта.');
  assert.equal(bridge.named('device_off').length, offs, 'no command with an empty password');
  answers.device_off = () => { throw new Error('Пароль не подошёл.'); };
  $('pinField').value = 'wrong';
  pinOk();
  await flush();
  assert.equal($('pinNote').textContent, 'Пароль не подошёл.');
  assert.equal($('peerInput').hidden, false);
  answers.device_off = null;
  list = [list[0]];
  $('pinField').value = ' right ';
  pinOk();
  await flush();
  assert.deepEqual(bridge.named('device_off').at(-1)[1], { id: 'PH', password: ' right ' });
  assert.equal(notices.at(-1), '«Телефон» отключено.');
  assert.equal(dev('PH'), null, 'the list is loaded again');

  answers.devices = () => { throw new Error('нет сети'); };
  row('look').click();
  row('mx').click();
  await flush();
  assert.equal($('setDevState').textContent, 'Не загрузилось: нет сети');
  Settings.tab(false);
});

test('"Мессенджер": "Выйти" asks first, then signs out; a sign-out elsewhere closes the section', async () => {
  mxAnswers();
  answers.logout = hold('logout');
  Settings.snap(ready);
  Settings.tab(true);
  row('mx').click();
  await flush();
  body().querySelector('.setOut').click();
  const q = asks.at(-1);
  assert.equal(q.title, 'Выйти из аккаунта?');
  assert.deepEqual(q.buttons.map((b) => b[0]), ['Отмена', 'Выйти']);
  assert.equal(bridge.named('logout').length, 0, 'nothing before the answer');
  q.buttons[1][2]();
  assert.equal(notices.at(-1), 'Выхожу…');
  const chatsBefore = chats;
  held.get('logout').shift().reject(new Error('нет сети'));
  await flush();
  assert.equal($('dangerBox').querySelector('h3').textContent, 'Не вышел');
  $('dangerBox').remove();
  assert.equal(state.sec, 'mx');
  body().querySelector('.setOut').click();
  asks.at(-1).buttons[1][2]();
  held.get('logout').shift().resolve(null);
  await flush();
  assert.equal(notices.at(-1), 'Вышел из аккаунта.');
  assert.equal(state.sec, null);
  assert.equal(state.me, null);
  assert.equal(chats, chatsBefore + 1);

  row('mx').click();
  await flush();
  Settings.snap({ phase: 'login' });
  assert.equal(state.sec, null, 'signed out elsewhere: the section closes');
  assert.equal(chats, chatsBefore + 2);
  Settings.tab(false);
});

test('a sign-out while the tab is hidden forgets the account: the next one gets neither its "Лента" nor its stores', async () => {
  const { signedOut } = await import('../../ui/common/session.js');
  answers.who = { owner: true, port: 9, features: ['astro'] };
  Settings.snap(ready);
  Settings.tab(true);
  await flush();
  assert.ok(row('feed'), 'the owner has the feed section');
  Settings.tab(false);
  // Signed out and in again as another account while the tab is not on screen.
  Settings.snap({ phase: 'login' });
  signedOut();
  answers.who = { owner: false, port: null, features: [] };
  Settings.snap(ready);
  assert.equal(state.me, null, 'nothing of the account that left is kept');
  Settings.tab(true);
  await flush();
  assert.equal(row('feed'), null);
  row('storage').click();
  await flush();
  const keys = [...$('setBody').querySelectorAll('.setStore')].map((r) => r.dataset.key);
  assert.deepEqual(keys, ['mx', 'open', 'downloads']);
  Settings.close();
  Settings.tab(false);
  answers.who = { owner: false, features: [], port: null };
});

test('the update row under the version', async () => {
  let u = { ver: null, busy: false, note: '', fail: false };
  let went = 0;
  Settings.hooks.update = { state: () => u, go: () => went++ };
  Settings.tab(true);
  await flush();
  assert.equal($('scol').querySelector('.setUpdate'), null);
  const cases = [
    [{ ver: '0.2.0', busy: false, note: '', fail: false }, 'Есть версия 0.2.0', 'Обновить', false, null],
    [{ ver: '0.2.0', busy: true, note: 'Скачиваю', fail: false }, 'Есть версия 0.2.0', 'Обновляю…', true, 'Скачиваю'],
    [{ ver: '0.2.0', busy: false, note: 'нет места', fail: true }, 'Есть версия 0.2.0', 'Обновить', false, 'нет места'],
  ];
  for (const [s, ver, label, disabled, note] of cases) {
    u = s;
    Settings.updated();
    const r = $('scol').querySelector('.setUpdate');
    assert.deepEqual([r.querySelector('.setUpdVer').textContent, r.querySelector('button').textContent,
      r.querySelector('button').disabled], [ver, label, disabled]);
    const n = r.nextElementSibling;
    assert.equal(n ? n.textContent : null, note);
    if (n) assert.equal(n.classList.contains('fail'), s.fail);
  }
  $('scol').querySelector('.setUpdate button').click();
  assert.equal(went, 1);
  Settings.hooks.update = null;
  Settings.tab(false);
});

test('the birth block: rows, the date, time and place boxes, erasing', async () => {
  mxHooks();
  const B = await import('../../ui/settings/birth.js');
  const shown = [
    [{}, { date: 'не указана', time: 'не указано', place: 'не указано' }],
    [{ date: '1972-09-05', time: '?' }, { date: '5 сентября 1972', time: 'не знаю', place: 'не указано' }],
    [{ time: '07:30', place: { name: 'Казань' } }, { date: 'не указана', time: '07:30', place: 'не указано — без него время не учтётся' }],
    [{ time: '07:30', place: { name: 'Казань', tz: 'Europe/Moscow' } }, { date: 'не указана', time: '07:30', place: 'Казань' }],
  ];
  for (const [b, want] of shown) assert.deepEqual(B.birthRows(b), want, JSON.stringify(b));

  let birth = {};
  answers.who = { owner: false, features: ['astro'], port: null };
  answers.profile = { user: '@me:hs', name: 'Аня', avatar: null };
  answers.contact_me = { phone: '', about: '', tg: '' };
  answers.account_part = ({ name }) => (name === 'birth' ? birth : {});
  answers.set_birth = ({ field, value }) => (birth = field ? { ...birth, [field]: value } : {});
  Settings.snap(ready);
  Settings.tab(true);
  await flush();
  row('about').click();
  await flush();
  const brow = (k) => $('setBirth').querySelector(`[data-birth="${k}"]`);
  const value = (k) => brow(k).querySelector('.pValue').textContent;
  assert.equal($('setBirth').querySelector('.setBirthErase'), null, 'nothing to erase');
  const sent = () => bridge.named('set_birth').length;
  const type = (text) => {
    $('pinField').value = text;
    pinOk();
  };

  // Date: two readings give a menu, before 1900 and after today nothing, one reading is sent.
  brow('date').click();
  type('1111990');
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(menus.at(-1).title, 'Какая дата?');
  assert.deepEqual(menus.at(-1).items.map((i) => i.label), ['1 ноября 1990', '11 января 1990']);
  menus.at(-1).items[1].run();
  await flush();
  assert.equal(value('date'), '11 января 1990');
  for (const wrong of ['31.12.1899', '01.01.2027', '31022000']) {
    const before = sent();
    brow('date').click();
    type(wrong);
    assert.equal($('pinNote').textContent, B.DATE_WRONG, wrong);
    assert.equal(sent(), before, wrong);
    $('pinCancel').click();
  }
  brow('date').click();
  assert.equal($('pinField').value, '11.01.1990', 'prefilled');
  type('5.9.72');
  await flush();
  assert.deepEqual(bridge.named('set_birth').at(-1)[1], { field: 'date', value: '1972-09-05' });
  assert.equal(value('date'), '5 сентября 1972');

  // Time through its menu.
  for (const [typed, want] of [['7 . 30', '07:30'], ['2105', '21:05'], ['7:5', null]]) {
    brow('time').click();
    assert.equal(menus.at(-1).title, 'Время рождения');
    menus.at(-1).items[0].run();
    type(typed);
    await flush();
    if (want) assert.equal(value('time'), want, typed);
    else {
      assert.equal($('pinNote').textContent, 'Напиши время: 7:30 или 21:05.');
      $('pinCancel').click();
    }
  }
  brow('time').click();
  menus.at(-1).items[1].run();
  await flush();
  assert.equal(value('time'), 'не знаю');

  // Place: too short, answers without a time zone, then a choice (a name in markup stays text).
  const bad = '<img src=x onerror=alert(1)>';
  brow('place').click();
  type('К');
  assert.equal($('pinNote').textContent, 'Напиши хотя бы две буквы.');
  answers.birth_cities = [{ name: 'Казань', country: 'Россия' }];
  type('Казань');
  await flush();
  assert.equal($('pinNote').textContent, 'Не нашёл. Проверь название или напиши ближайший город.');
  answers.birth_cities = [{ name: bad, country: 'Россия', lat: 55.8, lon: 49.1, tz: 'Europe/Moscow' }, { name: 'Казань', tz: 'Asia/Tokyo' }];
  type('Казань');
  await flush();
  assert.equal($('peerInput').hidden, true);
  assert.equal(menus.at(-1).title, 'Какое место?');
  assert.deepEqual(menus.at(-1).items.map((i) => i.label), [bad + ' — Россия', 'Казань']);
  menus.at(-1).items[0].run();
  await flush();
  assert.deepEqual(bridge.named('set_birth').at(-1)[1],
    { field: 'place', value: { name: bad, where: 'Россия', lat: 55.8, lon: 49.1, tz: 'Europe/Moscow' } });
  assert.equal(value('place'), bad);
  assert.equal($('setBirth').querySelectorAll('img').length, 0);

  // A refused change keeps the rows; erasing asks first.
  answers.set_birth = () => { throw new Error('Нет соединения с Дрелтой.'); };
  brow('time').click();
  menus.at(-1).items[1].run();
  await flush();
  assert.equal($('dangerBox').querySelector('p').textContent, 'Нет соединения с Дрелтой.');
  $('dangerBox').remove();
  answers.set_birth = ({ field, value }) => (birth = field ? { ...birth, [field]: value } : {});
  $('setBirth').querySelector('.setBirthErase').click();
  assert.equal(asks.at(-1).title, 'Стереть данные рождения?');
  asks.at(-1).buttons[1][2]();
  await flush();
  assert.deepEqual(bridge.named('set_birth').at(-1)[1], { field: '', value: null });
  assert.equal(value('date'), 'не указана');
  Settings.tab(false);
  answers.who = { owner: false, features: [], port: null };
});

test('"Настройки темы": theme, presets, own colours through the picker, the slider, wallpapers', async () => {
  const T = await import('../../ui/settings/theme.js');
  const Look = await import('../../ui/common/look.js');
  const J = await import('../../ui/common/journal.js');
  for (const hex of ['D97757', '000000', 'FFFFFF', '123456', 'FF0000', '00FF80']) {
    assert.equal(Look.hexOf(T.rgbOf(T.hsvOf(Look.rgb(hex)))), hex, hex);
  }
  assert.deepEqual(T.fitted(T.hsvOf([255, 0, 0]), T.limitsOf('base', false)).v, 0x50 / 255);
  assert.ok(T.fitted(T.hsvOf([255, 0, 0]), T.limitsOf('base', true)).s <= Look.LIGHT.maxSaturation);
  assert.equal(T.fitted({ h: 360, s: 1, v: 1 }, T.limitsOf('accent', false)).h, 359.9);

  mxHooks();
  let stored = [];
  answers.prefs = { look: { bubble: '8C2B5278' } };
  answers.set_pref = ({ key, value }) => { if (key === 'look') stored.push(value); };
  answers.wall_photo = null;
  answers.pick = [];
  await Look.start({ invoke: J.invoke, say: () => {}, alert: () => {} });
  Settings.tab(true);
  row('look').click();
  await flush();
  const sw = (kind) => [...body().querySelectorAll(`.setSwatches[data-kind="${kind}"] .setSwatch`)];
  const marked = (kind) => sw(kind).findIndex((s) => s.classList.contains('on'));
  assert.deepEqual([...body().querySelectorAll('.setTheme')].map((b) => [b.textContent, b.classList.contains('on')]),
    [['Тёмная', true], ['Светлая', false]]);
  assert.equal(sw('accent').length, Look.ACCENTS.length + 1);
  assert.equal(marked('accent'), 0);
  assert.equal(marked('bubble'), 0);
  assert.equal(body().querySelector('.setAlphaLabel').textContent, 'Прозрачность 45%');

  // A preset bubble keeps the opacity digits in front.
  sw('bubble')[1].click();
  await flush();
  assert.equal(stored.at(-1).bubble, '8C3B414D');
  assert.equal(marked('bubble'), 1);
  // The slider previews while moving and stores when let go: 90 % is 1A.
  const slider = body().querySelector('.setAlpha');
  assert.equal(slider.max, '90');
  slider.value = '90';
  slider.dispatchEvent(new window.Event('input'));
  assert.equal(body().querySelector('.setAlphaLabel').textContent, 'Прозрачность 90%');
  const before = stored.length;
  assert.equal(Look.bubble(), '1A3B414D', 'previewed');
  assert.equal(stored.length, before, 'not stored while moving');
  slider.dispatchEvent(new window.Event('change'));
  await flush();
  assert.equal(stored.at(-1).bubble, '1A3B414D');

  // The picker: a typed colour and Enter; the own cell is then marked. Esc closes it without a change.
  sw('accent').at(-1).click();
  assert.equal($('setPicker').querySelector('h3').textContent, 'Свой цвет кнопок');
  const hex = $('setPicker').querySelector('.setHex');
  assert.equal(hex.value, '#D97757');
  hex.value = '#123456';
  hex.dispatchEvent(new window.Event('input'));
  hex.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
  await flush();
  assert.equal($('setPicker'), null);
  assert.equal(stored.at(-1).accent, '123456');
  assert.equal(marked('accent'), Look.ACCENTS.length, 'the own cell');
  sw('base').at(-1).click();
  const n = stored.length;
  assert.equal(Settings.escape(), true);
  assert.equal($('setPicker'), null);
  assert.equal(state.sec, 'look', 'Esc closed only the picker');
  assert.equal(stored.length, n);
  // A base colour in the dark theme is kept dark; a click outside the box cancels.
  sw('base').at(-1).click();
  const field = $('setPicker').querySelector('.setHex');
  field.value = 'FFFFFF';
  field.dispatchEvent(new window.Event('input'));
  assert.equal(field.value, 'FFFFFF', 'the typed text stays while typing');
  $('setPicker').querySelector('.askBtn.primary').click();
  await flush();
  assert.equal(stored.at(-1).base, '505050');
  sw('accent').at(-1).click();
  $('setPicker').dispatchEvent(new window.MouseEvent('pointerdown', { bubbles: true }));
  assert.equal($('setPicker'), null);

  // A refused store: the message box, and the look goes back.
  answers.set_pref = () => { throw new Error('диск полон'); };
  sw('accent')[2].click();
  await flush();
  assert.equal($('dangerBox').querySelector('h3').textContent, 'Не сохранилось');
  $('dangerBox').remove();
  assert.equal(Look.accent(), '123456');
  // A refused slider: back to the colour from before the drag, not to its unsaved preview.
  const bubbleSlider = body().querySelector('.setAlpha');
  bubbleSlider.value = '50';
  bubbleSlider.dispatchEvent(new window.Event('input'));
  assert.equal(Look.bubble(), '803B414D', 'previewed');
  bubbleSlider.dispatchEvent(new window.Event('change'));
  await flush();
  assert.equal($('dangerBox').querySelector('h3').textContent, 'Не сохранилось');
  $('dangerBox').remove();
  assert.equal(Look.bubble(), '1A3B414D');
  answers.set_pref = ({ key, value }) => { if (key === 'look') stored.push(value); };

  // Wallpapers: a pattern is set; "Своё фото" without a photo picks one.
  body().querySelector('.pWall[data-wall="dots"]').click();
  await flush();
  assert.equal(stored.at(-1).wall, 'dots');
  assert.ok(body().querySelector('.pWall[data-wall="dots"]').classList.contains('current'));
  const picks = bridge.named('pick').length;
  body().querySelector('.pWall[data-wall="photo"]').click();
  await flush();
  assert.equal(bridge.named('pick').length, picks + 1);

  // The light theme swaps the base presets.
  body().querySelector('.setTheme[data-theme="light"]').click();
  await flush();
  assert.equal(stored.at(-1).theme, 'light');
  assert.deepEqual(sw('base').slice(0, -1).map((s) => s.dataset.hex), Look.LIGHT.bases.map(([h]) => h));
  Settings.tab(false);
  Look.reset();
});

test('"Вкладки": the programs: crosses, dragging, the full list, and storing', async () => {
  mxHooks();
  const bad = '<img src=x onerror=alert(1)>';
  let chosen = [{ id: 'calc', name: 'Калькулятор', icon: '' }, { id: 'x', name: bad, icon: '' }, { id: 'notes', name: 'Заметки', icon: '' }];
  const everything = [...chosen, { id: 'mail', name: 'Почта', icon: '' }];
  answers.apps_chosen = () => chosen;
  answers.apps_all = everything;
  answers.set_pref = ({ key, value }) => {
    if (key !== 'apps') return;
    chosen = (value || []).map((id) => everything.find((a) => a.id === id));
  };
  Settings.tab(true);
  row('tabs').click();
  await flush();
  const ids = () => [...body().querySelectorAll('.setApps .setApp')].map((r) => r.dataset.app);
  const sent = () => bridge.named('set_pref').filter(([, a]) => a.key === 'apps').map(([, a]) => a.value);
  assert.deepEqual(ids(), ['calc', 'x', 'notes']);
  assert.equal(body().querySelector('.setApps [data-app="x"] .pLabel').textContent, bad);
  assert.ok(body().textContent.includes('Убрать — крестик справа'));

  const app = (id) => body().querySelector(`.setApps [data-app="${id}"]`);
  const cross = app('x').querySelector('.setAppOff');
  cross.dispatchEvent(new window.MouseEvent('pointerdown', { bubbles: true, button: 0, clientY: 10 }));
  cross.dispatchEvent(new window.MouseEvent('pointermove', { bubbles: true, clientY: 60 }));
  cross.dispatchEvent(new window.MouseEvent('pointerup', { bubbles: true, clientY: 60 }));
  cross.click();
  await flush();
  assert.deepEqual(sent(), [['calc', 'notes']], 'the cross stores once and drags nothing');
  assert.deepEqual(ids(), ['calc', 'notes']);

  // Dragging the first row below the second; jsdom lays nothing out, so the rows are given their places.
  const place = (el, top) => { el.getBoundingClientRect = () => ({ top, height: 40, bottom: top + 40 }); };
  place(app('calc'), 0);
  place(app('notes'), 40);
  const calc = app('calc');
  calc.dispatchEvent(new window.MouseEvent('pointerdown', { bubbles: true, button: 0, clientY: 20 }));
  calc.dispatchEvent(new window.MouseEvent('pointermove', { bubbles: true, clientY: 70 }));
  calc.dispatchEvent(new window.MouseEvent('pointerup', { bubbles: true, clientY: 70 }));
  await flush();
  assert.deepEqual(sent().at(-1), ['notes', 'calc']);

  // The full list: a click adds at the end, a click on a chosen one removes; the last removal stores null.
  body().querySelector('.setMore').click();
  assert.equal(body().querySelector('.setMore').textContent, 'Скрыть список');
  await flush();
  const full = (id) => body().querySelector(`.setAppsAll [data-app="${id}"]`);
  assert.deepEqual(['notes', 'mail'].map((id) => full(id).classList.contains('on')), [true, false]);
  full('mail').click();
  await flush();
  assert.deepEqual(sent().at(-1), ['notes', 'calc', 'mail']);
  for (const id of ['notes', 'calc', 'mail']) {
    full(id).click();
    await flush();
  }
  assert.equal(sent().at(-1), null);
  assert.ok(body().textContent.includes('Пока пусто.'));
  answers.set_pref = () => { throw new Error('диск полон'); };
  full('mail').click();
  await flush();
  assert.equal($('dangerBox').querySelector('h3').textContent, 'Не сохранилось');
  $('dangerBox').remove();
  body().querySelector('.setMore').click();
  assert.equal(body().querySelector('.setAppsAll').hidden, true);

  // The programs column changed the choice: the list follows.
  chosen = [everything[3]];
  Settings.apps();
  await flush();
  assert.deepEqual(ids(), ['mail']);
  Settings.tab(false);
});

test('the window losing the focus saves a typed name and phone', async () => {
  answers.profile = { user: '@me:hs', name: 'Аня', avatar: null };
  answers.contact_me = { phone: '', about: '', tg: '' };
  answers.set_name = null;
  answers.contact_save = null;
  answers.who = { owner: false, features: [], port: null };
  Settings.snap(ready);
  Settings.tab(true);
  row('about').click();
  await flush();
  $('setName').value = 'Анна';
  $('setPhone').value = '+7 999 000-00-00';
  window.dispatchEvent(new window.FocusEvent('blur'));
  await flush();
  assert.deepEqual(bridge.named('set_name').at(-1)[1], { name: 'Анна' });
  assert.deepEqual(bridge.named('contact_save').at(-1)[1], { phone: '+7 999 000-00-00', about: '', tg: '' });
  Settings.tab(false);
});

test('the colour picker: dragging in the square and the bar, kept inside the limits', async () => {
  const Look = await import('../../ui/common/look.js');
  const J = await import('../../ui/common/journal.js');
  mxHooks();
  const stored = [];
  answers.prefs = { look: {} };
  answers.set_pref = ({ key, value }) => { if (key === 'look') stored.push(value); };
  await Look.start({ invoke: J.invoke, say: () => {}, alert: () => {} });
  Settings.tab(true);
  row('look').click();
  await flush();
  const open = (kind) => body().querySelector(`.setSwatches[data-kind="${kind}"] .setOwn`).click();
  const at = (el, x, y, kinds = ['pointerdown', 'pointerup']) => {
    el.getBoundingClientRect = () => ({ left: 0, top: 0, width: 100, height: 100 });
    for (const k of kinds) el.dispatchEvent(new window.MouseEvent(k, { bubbles: true, clientX: x, clientY: y }));
  };
  const hex = () => $('setPicker').querySelector('.setHex').value;
  open('accent');
  const square = $('setPicker').querySelector('.setSquare');
  at(square, 0, 0);
  assert.equal(hex(), '#FFFFFF', 'no saturation, full brightness');
  at(square, 100, 100);
  assert.equal(hex(), '#000000');
  // A drag: moves after the press follow the pointer until it is let go.
  at(square, 100, 0, ['pointerdown', 'pointermove']);
  at($('setPicker').querySelector('.setHue'), 50, 5);
  assert.equal(hex(), '#00FFFF', 'half the bar is cyan');
  at(square, 100, 0, ['pointermove', 'pointerup']);
  at($('setPicker').querySelector('.setHue'), 100, 5);
  assert.equal(hex(), '#FF0000', 'the end of the bar stays red, short of a full turn');
  $('setPicker').querySelector('.askBtn.primary').click();
  await flush();
  assert.equal(stored.at(-1).accent, 'FF0000');
  open('base');
  at($('setPicker').querySelector('.setSquare'), 0, 0);
  assert.equal(hex(), '#505050', 'the dark base stays dark');
  $('setPicker').querySelector('.askBtn:not(.primary)').click();
  assert.equal($('setPicker'), null);
  Settings.tab(false);
  Look.reset();
});
