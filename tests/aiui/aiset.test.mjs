// The settings of the owner's AI server: "Лента" (loading, the rows, removing in two clicks, adding by
// kind and from a file) and the memory block of "О себе" (the switch, deleting, failures), in a DOM built
// from the page's markup against a stand-in bridge.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makePage, makeBridge } from '../feed/dom.mjs';

const window = makePage();
const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
document.body.innerHTML = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));

const flush = async () => { for (let i = 0; i < 30; i++) await Promise.resolve(); };
const owner = { owner: true, tier: 'owner', port: 8123, features: [] };
const answers = { who: owner, profile: { user: '@me:hs', name: 'Аня', avatar: null }, contact_me: { phone: '', about: '', tg: '' } };
const bridge = makeBridge(answers);
const { Settings, state } = await import('../../ui/settings/settings.js');
const A = await import('../../ui/settings/aiset.js');
const $ = (id) => document.getElementById(id);
let offered = null;
Object.assign(Settings.hooks, {
  showCard: (id) => { $(id).hidden = false; },
  hideCard: (id) => { $(id).hidden = true; },
  menu: (el, title, items) => { offered = { title, items }; },
});
let now = 1_000_000;
A.hooks.now = () => now;
const brain = (path) => bridge.named('brain').map(([, a]) => a).filter((a) => a.path === path);
const journal = () => bridge.named('say').map(([, a]) => a.line).filter((l) => !l.startsWith('команда '));

async function show(section, me = owner) {
  Settings.tab(false);
  answers.who = me;
  Settings.snap({ phase: 'ready', rooms: [] });
  Settings.tab(true);
  await flush();
  const row = $('scol').querySelector(`[data-sec="${section}"]`);
  if (!row) return false;
  row.click();
  await flush();
  return true;
}

test('neither "Лента" nor the memory block for a guest or an owner without an AI server', async () => {
  for (const me of [{ owner: false, port: 8123, features: [] }, { owner: true, port: null, features: [] }]) {
    assert.equal(await show('feed', me), false, JSON.stringify(me));
    assert.equal(await show('about', me), true);
    assert.equal($('setMemory'), null, JSON.stringify(me));
    assert.equal(brain('/memory').length, 0);
  }
  assert.equal(await show('feed'), true);
  assert.equal($('setHead').textContent, 'Лента');
});

test('the rows of the channel list, and the guide by the collector\'s state and bot', () => {
  const cases = [
    [{ title: 'Хабр', site: 'https://www.habr.com/ru', rss: 'https://habr.com/rss', kind: 'news' }, 'лента сайта habr.com · новости, в ленте'],
    [{ title: 'Блог', rss: 'https://blog.example.org/feed' }, 'лента сайта blog.example.org · новости, в ленте'],
    [{ title: 'Кривой', site: 'не адрес' }, 'лента сайта · новости, в ленте'],
    [{ title: 'Книги', user: 'books_ru', kind: 'audio' }, '@books_ru · аудиокниги, в плеере'],
    [{ id: 'x' }, 'закрытый · новости, в ленте'],
  ];
  for (const [c, want] of cases) assert.equal(A.channelNote(c), want, JSON.stringify(c));
  assert.match(A.guide({ bot: 'kavu_reader' }), /В закрытый добавь @kavu_reader админом/);
  assert.match(A.guide({}), /В закрытый добавь бота админом/);
  assert.equal(A.guide({ state: 'nologin', bot: 'x' }), 'Бот ещё не вошёл в Telegram: вход на сервере — drelt-brain tg-login.');
});

const CHANNELS = { items: [{ id: 'c1', title: 'Новости <b>дня</b>', user: 'news_day', kind: 'news' }, { id: 'c2', title: 'Книги', kind: 'audio' }],
  bot: 'kavu_reader', state: 'ready' };

test('"Лента": a failed load says so; a channel goes in two clicks within 4 s, and the list and the feed follow', async (t) => {
  let fail = 'Мозг не ответил';
  answers.brain = (a) => {
    if (fail) throw fail;
    if (a.path === '/feed/channels/remove' && a.body.chan === 'c2') throw 'нет такого канала';
    return CHANNELS;
  };
  await show('feed');
  assert.equal($('feedNote').textContent, 'Каналы не загрузились: Мозг не ответил');
  assert.ok($('feedNote').classList.contains('fail'));
  fail = '';
  t.mock.timers.enable({ apis: ['setTimeout'] });
  await show('feed');
  const rows = () => [...$('feedChans').querySelectorAll('.feedChan')];
  assert.deepEqual(rows().map((r) => r.querySelector('.pLabel').textContent), ['Новости <b>дня</b>', 'Книги']);
  assert.equal($('feedChans').querySelector('b'), null, 'titles are text');
  const drop = (id) => $('feedChans').querySelector(`[data-chan="${id}"] .feedDrop`);
  drop('c1').click();
  assert.equal(drop('c1').textContent, 'убрать?');
  now += 4050;
  t.mock.timers.tick(4050);
  assert.equal(drop('c1').textContent, '×', 'the arming lapsed and the row was repainted');
  drop('c1').click();
  now += 5000;
  drop('c1').click();
  assert.equal(drop('c1').textContent, 'убрать?', 'a second click 5 s later only arms again');
  assert.equal(brain('/feed/channels/remove').length, 0);
  const loads = brain('/feed/channels').length;
  now += 1000;
  drop('c1').click();
  assert.equal($('feedStatus').textContent, 'Убираю…');
  await flush();
  assert.deepEqual(brain('/feed/channels/remove').at(-1).body, { chan: 'c1' });
  assert.equal($('feedStatus').textContent, '«Новости <b>дня</b>» убран.');
  assert.equal(journal().at(-1), 'настройки: канал ленты убран');
  assert.equal(brain('/feed/channels').length, loads + 1, 'the list is loaded again');
  drop('c2').click();
  drop('c2').click();
  await flush();
  assert.equal($('feedStatus').textContent, 'Не получилось: нет такого канала');
  assert.ok($('feedStatus').classList.contains('fail'));
  assert.equal(brain('/feed/channels').length, loads + 2);
});

test('"Лента": adding asks the kind, keeps the failed links with their reasons; a file fills the field', async () => {
  answers.brain = (a) => {
    if (a.path !== '/feed/channels/add') return CHANNELS;
    if (a.body.link === '@bad_one') throw 'канал не найден';
    return { was: a.body.link === '@old_one' ? 'news' : null, channel: { title: 'К' } };
  };
  await show('feed');
  assert.equal($('feedLinks').placeholder, 't.me/…, @имя канала или адрес RSS — можно несколько: через запятую или с новой строки');
  $('feedLinks').value = 'ничего тут нет';
  offered = null;
  $('feedAdd').click();
  assert.equal(offered, null);
  assert.equal($('feedStatus').textContent,
    'Не вижу ссылок: вставь t.me/…, @имя или адрес RSS — можно несколько через запятую или с новой строки.');

  answers.feed_list_file = null;
  $('feedFile').click();
  await flush();
  assert.equal($('feedLinks').value, 'ничего тут нет', 'a cancelled file does nothing');
  answers.feed_list_file = 'просто текст\nи ещё строка';
  $('feedFile').click();
  await flush();
  assert.equal($('feedStatus').textContent, 'В файле нет ссылок на каналы: нужны t.me/…, @имена или адреса RSS.');
  answers.feed_list_file = () => { throw 'Файл не читается'; };
  $('feedFile').click();
  await flush();
  assert.equal($('feedStatus').textContent, 'Файл не читается');
  answers.feed_list_file = 'Мои каналы:\nhttps://t.me/good_one, @bad_one\n@old_one\n\n@bad_one';
  $('feedFile').click();
  await flush();
  assert.equal($('feedLinks').value, 'https://t.me/good_one\n@bad_one\n@old_one');
  assert.equal($('feedStatus').textContent, 'Из файла: 3 — нажми «Добавить» и выбери, что в них: новости или аудиокниги.');

  $('feedAdd').click();
  assert.deepEqual([offered.title, offered.items.map((i) => i.label)], ['Что в этих каналах?', ['Новости — в ленту', 'Аудиокниги — в плеер']]);
  const loads = brain('/feed/channels').length;
  offered.items[1].run();
  assert.equal($('feedAdd').disabled, true);
  await flush();
  assert.deepEqual(brain('/feed/channels/add').map((a) => a.body), [{ link: 'https://t.me/good_one', kind: 'audio' },
    { link: '@bad_one', kind: 'audio' }, { link: '@old_one', kind: 'audio' }]);
  assert.equal($('feedAdd').disabled, false);
  assert.equal($('feedLinks').value, '@bad_one');
  assert.equal($('feedStatus').textContent, 'В плеере: новых 1, сменили вид 1.\n@bad_one — канал не найден');
  assert.ok($('feedStatus').classList.contains('fail'));
  assert.equal(brain('/feed/channels').length, loads + 1);
});

test('memory: painted from the answer, switched and deleted; failures put things back; late answers dropped', async () => {
  let memory = { items: [{ id: 'm1', text: '<img src=x onerror="window.pwned=1">' }, { id: 'm2', text: 'живёт в Москве' }] };
  let fail = '';
  answers.brain = (a) => {
    if (a.path === '/memory/on' || a.path === '/memory/remove') {
      if (fail) throw fail;
      if (a.path === '/memory/on') memory = { ...memory, on: a.body.on };
      else memory = { ...memory, items: memory.items.filter((m) => m.id !== a.body.id) };
    }
    return memory;
  };
  await show('about');
  const box = $('setMemory');
  assert.equal(box.querySelector('.pCaption').textContent, 'Что Каву знает обо мне');
  const sw = box.querySelector('.pSwitch');
  const note = () => box.querySelector('.setNoteLine:not(#memStatus)').textContent;
  assert.equal(sw.getAttribute('aria-checked'), 'true', 'no "on" counts as on');
  assert.match(note(), /^Каву запоминает то, что ты сам рассказываешь/);
  assert.deepEqual([...box.querySelectorAll('.memRow')].map((r) => r.textContent), ['<img src=x onerror="window.pwned=1">×', 'живёт в Москве×']);
  assert.equal(box.querySelector('img'), null);
  assert.equal($('memStatus').hidden, true);

  box.querySelector('.pToggle').click();
  assert.equal(sw.getAttribute('aria-checked'), 'false', 'flips at once');
  await flush();
  assert.deepEqual(brain('/memory/on').at(-1).body, { on: false });
  assert.match(note(), /^Выключено: новое не запоминается/);
  fail = 'Мозг не ответил';
  box.querySelector('.pToggle').click();
  await flush();
  assert.equal(sw.getAttribute('aria-checked'), 'false', 'flipped back');
  assert.equal($('memStatus').textContent, 'Не сохранилось: Мозг не ответил');

  const del = () => box.querySelector('.memRow[data-id="m1"] .memDrop');
  del().click();
  assert.equal(del().disabled, true);
  assert.ok(box.querySelector('.memRow[data-id="m1"]').classList.contains('dim'));
  await flush();
  assert.equal(del().disabled, false);
  assert.ok(!box.querySelector('.memRow[data-id="m1"]').classList.contains('dim'));
  assert.equal($('memStatus').textContent, 'Не удалилось: Мозг не ответил');
  fail = '';
  del().click();
  await flush();
  box.querySelector('.memRow .memDrop').click();
  await flush();
  assert.deepEqual(brain('/memory/remove').map((a) => a.body.id), ['m1', 'm1', 'm2']);
  assert.equal(box.querySelectorAll('.memRow').length, 0);
  assert.equal($('memStatus').textContent, 'Пока ничего.');
  box.querySelector('.pToggle').click();
  await flush();
  assert.equal($('memStatus').textContent, 'Пока ничего. Расскажешь о себе в разговоре — появится здесь.');

  let late = null;
  answers.brain = (a) => (a.path === '/memory' ? new Promise((resolve) => { late = resolve; }) : CHANNELS);
  await show('about');
  assert.equal($('memStatus').textContent, 'Загружаю…');
  $('scol').querySelector('[data-sec="storage"]').click();
  late({ on: false, items: [{ id: 'z', text: 'поздно' }] });
  await flush();
  assert.equal(document.body.textContent.includes('поздно'), false);
  assert.equal(state.sec, 'storage');
  assert.equal(window.pwned, 0);
  Settings.tab(false);
});
