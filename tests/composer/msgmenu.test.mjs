// The message menu's decisions: which items a message gets under the chat's rights, its one-line
// description, the chat picker's list, mentions, the selection's count and the download notices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import * as M from '../../ui/chat/msgmenu.js';
import * as Feed from '../../ui/feed/feed.js';

function page() {
  const { window } = new JSDOM('<!doctype html><body></body>', { url: 'https://app.test/' });
  globalThis.window = window;
  globalThis.document = window.document;
  globalThis.getSelection = () => window.getSelection();
  return window;
}

const base = {
  id: 'i1', kind: 'text', own: false, sender: '@b:hs', name: 'b', ts: Date.now() - 1000, body: 'привет', html: null,
  event: '$e', media: [], files: [], reacts: [], pinned: false, can_reply: true, can_edit: false,
};
const msg = (o) => ({ ...base, ...o });

// The menu's rows as text: the labels, with "[row]" for the quick reaction row.
function labels(m, rights, ctx = {}, rooms = []) {
  Feed.state.open = { room: { id: '!here:hs' }, items: [m], rights };
  M.page.snap = () => ({ rooms });
  return M.items(m, ctx).map((el) => (el.classList.contains('quickRow') ? '[row]'
    : el.classList.contains('menuTitle') ? '[title]' : el.textContent));
}

test('menu items follow the message and the chat rights', () => {
  page();
  const photo = { src: { url: 'mxc://hs/p' }, name: 'a.jpg' };
  const file = { src: { url: 'mxc://hs/f' }, name: 'a.pdf', size: 10 };
  const saved = { id: '!saved:hs', name: 'Избранное', saved: true };
  const cases = [
    ['own, still sending', msg({ own: true, event: null, can_edit: true }), {}, {},
      ['[title]', 'Ответить', 'Переслать', 'Скопировать', 'Изменить', 'Выбрать', 'Отменить отправку']],
    ['others, secure', msg({ media: [photo], kind: 'image', files: [file] }), { secure: true },
      { phrase: { raw: 'при', t: 'при', at: 0 } },
      ['[row]', '[title]', 'Ответить', 'Выбрать', 'Удалить']],
    ['a phrase selected, the saved chat elsewhere', msg({}), {}, { phrase: { raw: ' при', t: 'при', at: 1 } },
      ['[row]', '[title]', 'Ответить с цитатой', 'Ответить', 'В избранное', 'Переслать', 'Скопировать', 'Выбрать',
        'Удалить']],
    ['own, 48 hours after', msg({ own: true, can_edit: true, ts: Date.now() - M.EDIT_FOR - 1 }), { pin: true }, {},
      ['[row]', '[title]', 'Ответить', 'Переслать', 'Скопировать', 'Закрепить', 'Выбрать', 'Удалить']],
    ['pinned, an album of two and a file', msg({ kind: 'image', media: [photo, photo], files: [file], pinned: true,
      body: '' }), { pin: true }, { photo: 5 },
      ['[row]', '[title]', 'Ответить', 'Переслать', 'Скачать фото', 'Скачать альбом (3)', 'Открепить', 'Выбрать',
        'Удалить']],
    ['a link clicked; a list the user may change', msg({ todo: { t: 'Покупки', i: [], can_edit: true } }), {},
      { link: 'https://example.org/' },
      ['[row]', '[title]', 'Ответить', 'Переслать', 'Скопировать', 'Скопировать ссылку', 'Изменить список', 'Выбрать',
        'Удалить']],
    ['a mention link is no link to copy', msg({}), {}, { link: 'https://matrix.to/#/@ann:hs' },
      ['[row]', '[title]', 'Ответить', 'Переслать', 'Скопировать', 'Выбрать', 'Удалить']],
    ['a call recording', msg({ kind: 'audio', body: 'звонок.m4a', audio: { src: {}, rec: { at: 1 } } }), {}, {},
      ['[row]', '[title]', 'Ответить', 'Переслать', 'Скачать', 'Выбрать', 'Удалить']],
    ['a call recording, secure', msg({ kind: 'audio', body: 'звонок.m4a', audio: { src: {}, rec: { at: 1 } } }),
      { secure: true }, {}, ['[row]', '[title]', 'Ответить', 'Выбрать', 'Удалить']],
    ['a call recording found dangerous', msg({ id: 'bad', kind: 'audio', body: 'звонок.m4a',
      audio: { src: {}, rec: { at: 1 } } }), {}, {}, ['[row]', '[title]', 'Ответить', 'Выбрать', 'Удалить']],
    ['a voice note with its transcript', msg({ kind: 'audio', event: '$heard', audio: { src: {}, voice: true } }), {},
      {}, ['[row]', '[title]', 'Ответить', 'Переслать', 'Скопировать текст', 'Выбрать', 'Удалить']],
    ['a voice note with its transcript, secure', msg({ kind: 'audio', event: '$heard', audio: { src: {}, voice: true } }),
      { secure: true }, {}, ['[row]', '[title]', 'Ответить', 'Выбрать', 'Удалить']],
    ['a voice note not yet heard', msg({ kind: 'audio', audio: { src: {}, voice: true } }), {}, {},
      ['[row]', '[title]', 'Ответить', 'Переслать', 'Выбрать', 'Удалить']],
  ];
  M.page.transcript = (event) => (event === '$heard' ? 'расшифровка' : null);
  M.page.circleDanger = (m) => m.id === 'bad';
  for (const [name, m, rights, ctx, want] of cases) {
    const rooms = name.includes('saved') ? [saved] : [];
    assert.deepEqual(labels(m, rights, ctx, rooms), want, name);
  }
});

test('the question window focuses the harmless choice whenever a dangerous one is offered', () => {
  page();
  const run = () => {};
  const cases = [
    ['a message, for both', [['Отмена', '', null], ['У себя', '', run], ['У обоих', 'danger', run]], 'Отмена'],
    ['a chat', [['Отмена', '', null], ['Удалить', 'danger', run]], 'Отмена'],
    ['leaving', [['Отмена', '', null], ['Выйти', 'danger primary', run]], 'Отмена'],
    ['a message, here only', [['Отмена', '', null], ['У себя', '', run]], 'У себя'],
    ['a link', [['Сбросить ссылку', '', run], ['Скопировать', 'primary', run]], 'Скопировать'],
  ];
  for (const [name, buttons, want] of cases) {
    M.ask('Вопрос', '', buttons);
    assert.equal(document.activeElement.textContent, want, name);
  }
});

test('a quick reaction the user made is marked', () => {
  page();
  Feed.state.open = { room: { id: '!here:hs' }, items: [], rights: {} };
  M.page.snap = () => null;
  const m = msg({ reacts: [{ key: M.QUICK[1], count: 2, mine: true }, { key: M.QUICK[2], count: 1, mine: false }] });
  const row = M.items(m)[0];
  const marked = [...row.querySelectorAll('.quick.mine')].map((b) => b.textContent);
  assert.deepEqual(marked, [M.QUICK[1]]);
  assert.equal(row.querySelectorAll('.quick').length, 8);
});

test('a message in one line', () => {
  const cases = [
    [msg({ body: ' a\nb ' }), 'a b'],
    [msg({ kind: 'audio' }), 'Голосовое сообщение'],
    [msg({ kind: 'circle' }), 'Видеосообщение'],
    [msg({ body: '## Заголовок\nтекст', doc: { b: [] } }), 'Статья: Заголовок текст'],
    [msg({ todo: { t: '' } }), 'Список'],
    [msg({ todo: { t: 'Покупки' } }), 'Список: Покупки'],
    [msg({ kind: 'image', media: [{}], body: '' }), 'Фото'],
    [msg({ kind: 'image', media: [{}, {}], body: 'море' }), 'Альбом: море'],
    [msg({ kind: 'file', files: [{ name: 'a.pdf' }], body: 'вот' }), 'Файл: a.pdf — вот'],
    [msg({ kind: 'file', files: [{}, {}], body: 'вот' }), 'Файлы (2)'],
  ];
  for (const [m, want] of cases) assert.equal(M.describe(m), want);
  assert.equal(M.title(msg({ body: 'я'.repeat(81) })), 'я'.repeat(80) + '…');
});

test('the Russian plural of a selection', () => {
  const cases = [[1, 'сообщение'], [21, 'сообщение'], [101, 'сообщение'], [2, 'сообщения'], [3, 'сообщения'],
    [24, 'сообщения'], [5, 'сообщений'], [11, 'сообщений'], [12, 'сообщений'], [111, 'сообщений'],
    [114, 'сообщений'], [0, 'сообщений'], [20, 'сообщений']];
  for (const [n, want] of cases) assert.equal(M.plural(n), want, String(n));
});

test('the chat picker: the search reads ё as е, the saved chat first, no administration room', () => {
  const rows = [{ id: 'a', name: 'Ёлка' }, { id: 'b', name: 'Admin', admin: true }, { id: 'c', name: 'Мои елки',
    saved: true }, { id: 'd', name: 'Работа' }];
  assert.deepEqual(M.chatsFor(rows, '').map((r) => r.id), ['c', 'a', 'd']);
  assert.deepEqual(M.chatsFor(rows, 'ЕЛК').map((r) => r.id), ['c', 'a']);
  assert.deepEqual(M.chatsFor(rows, 'ёлк').map((r) => r.id), ['c', 'a']);
  assert.deepEqual(M.chatsFor(rows, 'adm'), []);
});

test('mentions are user links of the permalink service', () => {
  const cases = [
    ['https://matrix.to/#/@ann:hs.example', '@ann:hs.example'],
    ['https://matrix.to/#/%40ann%3Ahs.example', '@ann:hs.example'],
    ['https://matrix.to/#/@ann:hs?via=x', '@ann:hs'],
    ['https://matrix.to/#/%E0%A4%A', null],
    ['https://matrix.to/#/!room:hs', null],
    ['https://matrix.to/#/#alias:hs', null],
    ['https://example.org/#/@ann:hs', null],
    ['', null],
  ];
  for (const [url, want] of cases) assert.equal(M.mentionOf(url), want, url);
});

test('download notices', () => {
  const r = (o) => ({ saved: 1, total: 1, danger: 0, last: 'a.pdf', place: 'Drelt', show: '/x', ...o });
  const cases = [
    [r({}), 'В папке Drelt: a.pdf'],
    [r({ saved: 3, total: 3 }), 'Все 3 — в папке Drelt.'],
    [r({ saved: 2, total: 3 }), 'Скачано 2 из 3 — в папке Drelt.'],
    [r({ saved: 0, total: 2 }), 'Не скачалось — нет соединения или файл уже удалили.'],
    [r({ saved: 2, total: 3, danger: 1 }), 'Скачано 2 из 3, остальное антивирус закрыл как опасное.'],
    [r({ saved: 0, danger: 1 }), 'Антивирус нашёл угрозу — файл закрыт, скачать нельзя.'],
  ];
  for (const [report, want] of cases) assert.equal(M.saveNotice(report), want);
  assert.equal(M.fetchingNotice(0, 1, null), 'Скачиваю…');
  assert.equal(M.fetchingNotice(1, 3, 0.456), 'Скачиваю 2 из 3 — 46%');
  assert.equal(M.fetchingNotice(0, 2, 1), 'Скачиваю 1 из 2 — проверяю антивирусом');
});
