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
const S = await import('../../ui/settings.js');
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
  Settings.tab(true);
  row('about').click();
  row('look').click();
  held.get('profile')[0].resolve({ user: '@me:hs', name: 'Поздно', avatar: null });
  await flush();
  assert.equal($('setBody').textContent.includes('Поздно'), false);
  assert.equal($('setName'), null);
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
