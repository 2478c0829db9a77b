// The feed drawn from "timeline" events: day separators, series and names, replies, reactions, read
// marks, the element cache, scrolling and the read mark sent to the program.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeBridge, fakeScroll, tick } from './dom.mjs';

const window = makePage();
const Feed = await import('../../ui/feed/feed.js');

const ME = '@me:hs';
const ALICE = '@alice:hs';
const BOB = '@bob:hs';

const today = new Date();
today.setHours(10, 5, 0, 0);
const yesterday = new Date(today);
yesterday.setDate(today.getDate() - 1);

function msg(id, sender, body, ts, extra = {}) {
  return {
    id, kind: 'text', own: sender === ME, sender, name: sender.slice(1, sender.indexOf(':')), ts: ts.valueOf(), body,
    html: null, edited: false, doc: null, state: 'sent', read: false, listened: false, reply: null,
    event: '$' + id, can_reply: true, can_edit: sender === ME, pinned: false, ...extra,
  };
}

let bridge;
let feedEl;

async function openRoom(row, answers = {}) {
  document.body.innerHTML = '<div id="feed"></div>';
  feedEl = document.getElementById('feed');
  fakeScroll(feedEl);
  bridge = makeBridge(answers);
  Feed.start(feedEl);
  await Feed.openChat(row);
}

const group = { id: '!g:hs', name: 'Группа', dm: false, saved: false };
const direct = { id: '!d:hs', name: 'Алиса', dm: true, saved: false };

function timeline(items, room = group.id) {
  bridge.emit('timeline', { items, room });
}

const texts = (sel) => [...feedEl.querySelectorAll(sel)].map((e) => e.textContent);

test('a chat card: day separators, names on the first of a series, reply block, chips and read marks', async () => {
  await openRoom(group);
  assert.deepEqual(bridge.named('open_chat')[0][1], { id: group.id });
  timeline([
    msg('a1', ALICE, 'вчерашнее', yesterday),
    msg('a2', ALICE, 'ещё вчера', yesterday.valueOf() + 1000),
    msg('a2b', ALICE, 'сегодня первое', today),
    msg('m1', ME, 'моё', today, { read: true }),
    msg('a3', ALICE, 'ответ', today.valueOf() + 1000, {
      reply: { name: 'me', body: 'моё', event: '$m1', quote: 'мо', at: 0 },
      reacts: [{ key: '👍', count: 2, mine: true, who: [ME, BOB] }, { key: '🔥', count: 1, mine: false, who: [BOB] }],
    }),
    msg('b1', BOB, 'от Боба', today.valueOf() + 2000, { edited: true }),
    msg('m2', ME, 'не ушло', today.valueOf() + 3000, { state: 'failed', event: null }),
    msg('m3', ME, 'доставлено', today.valueOf() + 4000),
  ]);
  assert.deepEqual(texts('.day'), ['Вчера', 'Сегодня']);
  // Alice's name on the first of each series (a day separator starts one); never on own messages.
  assert.deepEqual(texts('.who'), ['alice', 'alice', 'alice', 'bob']);
  const all = [...feedEl.querySelectorAll('.msgRow')];
  assert.equal(all.length, 8);
  assert.equal(all[2].querySelector('.who').textContent, 'alice');
  const rows = all.filter((r) => r.dataset.id !== 'a2b');
  assert.equal(rows[2].classList.contains('own'), true);
  assert.equal(rows[2].querySelector('.sendMark').title, 'Прочитано');
  assert.equal(rows[6].querySelector('.sendMark').title, 'Доставлено');
  const quote = rows[3].querySelector('.quote');
  assert.equal(quote.querySelector('.qName').textContent, 'me');
  assert.equal(quote.querySelector('.qText.part').textContent, 'мо');
  const chips = rows[3].querySelectorAll('.chip');
  assert.equal(chips.length, 2);
  assert.ok(chips[0].classList.contains('many') && chips[0].classList.contains('mine'));
  assert.ok(!chips[1].classList.contains('many') && !chips[1].classList.contains('mine'));
  assert.match(rows[4].querySelector('.stamp').textContent, /^изменено · 10:05$/);
  assert.equal(rows[5].querySelector('.failed').textContent, ' · не отправлено');
  assert.equal(rows[5].querySelector('.sendMark').textContent, '');
  // The day's time line shows hour without a leading zero.
  assert.equal(rows[2].querySelector('.stamp').textContent, '10:05');
});

test('a reaction chip toggles through react and shows the error as a toast', async () => {
  await openRoom(group, { react: () => { throw 'Не вышло'; } });
  const toasts = [];
  Feed.hooks.toast = (t) => toasts.push(t);
  timeline([msg('a1', ALICE, 'x', today, { reacts: [{ key: '👍', count: 1, mine: false, who: [BOB] }] })]);
  feedEl.querySelector('.chip').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  await tick();
  assert.deepEqual(bridge.named('react')[0][1], { id: 'a1', key: '👍' });
  assert.deepEqual(toasts, ['Не вышло']);
  Feed.hooks.toast = null;
});

test('in a direct chat no names are shown', async () => {
  await openRoom(direct);
  timeline([msg('a1', ALICE, '1', today), msg('m1', ME, '2', today), msg('a2', ALICE, '3', today)], direct.id);
  assert.equal(feedEl.querySelectorAll('.who').length, 0);
});

test('a timeline of another room changes nothing', async () => {
  await openRoom(group);
  timeline([msg('a1', ALICE, 'здесь', today)]);
  timeline([msg('z1', BOB, 'чужое', today)], '!other:hs');
  assert.deepEqual(texts('.text'), ['здесь']);
});

test('unchanged items keep their elements; a changed one is rebuilt', async () => {
  await openRoom(group);
  const items = [msg('a1', ALICE, '1', today), msg('a2', ALICE, '2', today)];
  timeline(items);
  const [first, second] = feedEl.querySelectorAll('.msgRow');
  timeline([items[0], { ...items[1], body: '2*', edited: true }]);
  const [first2, second2] = feedEl.querySelectorAll('.msgRow');
  assert.equal(first2, first);
  assert.notEqual(second2, second);
  assert.equal(second2.querySelector('.text').textContent, '2*');
});

test('a message whose sender is not proven carries the mark with its tooltip; when it is proven the mark goes', async () => {
  await openRoom(group);
  const doubtful = msg('a1', ALICE, 'перешли ключи', today, { warn: 'device' });
  timeline([doubtful, msg('a2', ALICE, 'обычное', today)]);
  const marks = [...feedEl.querySelectorAll('.doubtMark')];
  assert.equal(marks.length, 1);
  assert.equal(marks[0].title, 'Не удалось подтвердить отправителя');
  assert.ok(marks[0].closest('.msgRow').textContent.includes('перешли ключи'));
  // The verdict changed once the sender's device became known: the same item without the field.
  const { warn, ...proven } = doubtful;
  timeline([proven, msg('a2', ALICE, 'обычное', today)]);
  assert.equal(feedEl.querySelectorAll('.doubtMark').length, 0);
  assert.equal(warn, 'device');
});

test('html is cleaned and plain bodies are linkified with their line breaks', async () => {
  await openRoom(group);
  timeline([
    msg('a1', ALICE, 'x', today, { html: '<b onclick="window.pwned=1">жир</b><script>window.pwned=1</script><img src=x onerror="window.pwned=1"><a href="javascript:window.pwned=1">ссылка</a>' }),
    msg('a2', ALICE, 'строка\nhttps://example.org/путь.', today),
  ]);
  const [html, plain] = feedEl.querySelectorAll('.text');
  assert.equal(html.className, 'text html');
  assert.equal(html.innerHTML, '<b>жир</b><a>ссылка</a>');
  assert.equal(window.pwned, 0);
  assert.equal(plain.querySelectorAll('br').length, 1);
  assert.equal(plain.querySelector('a').getAttribute('data-href'), 'https://example.org/путь');
  plain.querySelector('a').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  await tick();
  assert.deepEqual(bridge.named('open_link').map(([, a]) => a), [{ url: 'https://example.org/путь' }]);
  html.querySelector('a').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  assert.equal(bridge.named('open_link').length, 1);
});

test('a link whose text shows another host asks before it opens; one that shows its own opens at once', async () => {
  await openRoom(group);
  timeline([
    msg('a1', ALICE, 'x', today, { html: '<a href="https://a.example/вход">https://b.example/вход</a>' }),
    msg('a2', ALICE, 'x', today, { html: '<a href="https://Example.org/a">www.example.org/b</a>' }),
    msg('a3', ALICE, 'x', today, { html: '<a href="https://a.example/">здесь</a>' }),
    msg('a4', ALICE, 'x', today, { html: '<a href="mailto:x@y.z">X@y.z</a> <a href="mailto:x@y.z">x@evil.z</a>' }),
    msg('a5', ALICE, 'x', today, { html: '<a href="https://a.example.evil/">a.example</a>' }),
  ]);
  const links = [...feedEl.querySelectorAll('.text a')];
  const click = (a) => a.dispatchEvent(new window.MouseEvent('click', { bubbles: true, clientX: 5, clientY: 5 }));
  const menu = () => document.getElementById('menu');
  const asked = () => !!menu() && !menu().hidden && menu().textContent.includes('Открыть ссылку?');
  const cases = [[links[0], 'a.example'], [links[2], 'a.example'], [links[4], 'x@y.z'], [links[5], 'a.example.evil']];
  for (const [a, host] of cases) {
    click(a);
    await tick();
    assert.equal(bridge.named('open_link').length, 0, a.outerHTML);
    assert.ok(asked(), a.outerHTML);
    assert.equal(menu().querySelector('.menuLine').textContent, host);
    menu().querySelector('.menuItem').click();  // "Нет"
    await tick();
    assert.equal(bridge.named('open_link').length, 0);
  }
  click(links[0]);
  await tick();
  [...menu().querySelectorAll('.menuItem')].find((b) => b.textContent === 'Открыть').click();
  await tick();
  assert.deepEqual(bridge.named('open_link').map(([, a]) => a), [{ url: 'https://a.example/вход' }]);
  click(links[1]);
  click(links[3]);
  await tick();
  assert.deepEqual(bridge.named('open_link').slice(1).map(([, a]) => a.url), ['https://Example.org/a', 'mailto:x@y.z']);
});

test('kinds the page cannot draw show their dim stand-ins', async () => {
  await openRoom(group);
  timeline([
    msg('l1', ALICE, '', today, { kind: 'locked' }),
    msg('p1', ALICE, '', today, { kind: 'poll' }),
    msg('i1', ALICE, 'подпись', today, { kind: 'image' }),
    msg('f1', ALICE, 'док', today, { kind: 'file' }),
    msg('v1', ALICE, '', today, { kind: 'audio' }),
  ]);
  assert.deepEqual(texts('.dim'), ['Не расшифровано: ключа этого сообщения нет', 'Сообщение этого вида пока не показываю',
    'Фото подпись', 'Файл док', 'Голосовое']);
});

test('an own photo being uploaded shows the ring and no time until it is sent', async () => {
  await openRoom(group);
  const rings = [];
  Feed.hooks.ring = (host, fraction, centred) => rings.push([fraction, centred]);
  const media = [{ src: { url: 'mxc://hs/p' }, w: 4, h: 3, name: 'p.jpg', size: 1 }];
  timeline([msg('m1', ME, '', today, { kind: 'image', media, state: 'sending', upload: 0.5, event: null })]);
  assert.deepEqual(rings, [[0.5, true]]);
  assert.equal(feedEl.querySelector('.stamp').textContent, '');
  assert.equal(feedEl.querySelector('.sendMark').title, 'Отправляю…');
  assert.ok(feedEl.querySelector('.bubble').classList.contains('pic'));
  timeline([msg('m1', ME, '', today, { kind: 'image', media })]);
  assert.equal(feedEl.querySelector('.stamp').textContent, '10:05');
  assert.equal(rings.length, 1);
  Feed.hooks.ring = null;
});

test('at the bottom a new message is scrolled to and read is sent once for it', async () => {
  await openRoom(group);
  const items = [];
  for (let i = 0; i < 30; i++) items.push(msg('a' + i, ALICE, String(i), today));
  timeline(items);
  assert.equal(feedEl.scrollTop, feedEl.scrollHeight - feedEl.clientHeight);
  assert.equal(bridge.named('read').length, 1);
  timeline(items);
  assert.equal(bridge.named('read').length, 1);
  timeline([...items, msg('a30', ALICE, 'new', today)]);
  assert.equal(feedEl.scrollTop, feedEl.scrollHeight - feedEl.clientHeight);
  assert.equal(bridge.named('read').length, 2);
});

test('reading higher up, history loaded above does not move the text', async () => {
  await openRoom(group);
  const items = [];
  for (let i = 0; i < 30; i++) items.push(msg('a' + i, ALICE, String(i), today));
  timeline(items);
  feedEl.scrollTop = 1000;  // well above the bottom
  const gap = feedEl.scrollHeight - feedEl.scrollTop - feedEl.clientHeight;
  const older = [];
  for (let i = 0; i < 10; i++) older.push(msg('o' + i, BOB, String(i), today));
  timeline([...older, ...items]);
  assert.equal(feedEl.scrollHeight - feedEl.scrollTop - feedEl.clientHeight, gap);
  assert.equal(bridge.named('read').length, 1);  // only the first drawing, at the bottom
});

test('a failed read is sent again at the next chance', async () => {
  let fail = true;
  await openRoom(group, { read: () => { if (fail) throw 'сеть'; return null; } });
  timeline([msg('a1', ALICE, '1', today)]);
  await tick();
  fail = false;
  timeline([msg('a1', ALICE, '1', today)]);
  assert.equal(bridge.named('read').length, 2);
});

test('few items ask for older history until the start is reached', async () => {
  await openRoom(group, { older: true });
  timeline([msg('a1', ALICE, '1', today)]);
  await tick();
  timeline([msg('a0', ALICE, '0', today), msg('a1', ALICE, '1', today)]);
  await tick();
  assert.equal(bridge.named('older').length, 1);
});

test('a failed opening shows its error as the only content', async () => {
  await openRoom(group, { open_chat: () => { throw 'чата нет'; } });
  assert.equal(feedEl.textContent, 'чата нет');
  assert.equal(feedEl.children.length, 1);
});

test('after closing, a late timeline of the old chat changes nothing', async () => {
  await openRoom(group);
  await Feed.closeChat();
  timeline([msg('a1', ALICE, 'поздно', today)]);
  assert.equal(feedEl.textContent, '');
  assert.equal(bridge.named('close_chat').length, 1);
});

test('the chat row tick follows the last item', () => {
  const open = (items, room = group) => ({ room, items });
  assert.equal(Feed.tickOf(open([msg('m1', ME, 'x', today, { read: true })])), 2);
  assert.equal(Feed.tickOf(open([msg('m1', ME, 'x', today)])), 1);
  assert.equal(Feed.tickOf(open([msg('m1', ME, 'x', today, { state: 'sending' })])), 0);
  assert.equal(Feed.tickOf(open([msg('a1', ALICE, 'x', today)])), 0);
  assert.equal(Feed.tickOf(open([msg('m1', ME, 'x', today, { read: true })], { ...group, saved: true })), 0);
  assert.equal(Feed.tickOf(open([])), 0);
});

test('day names: today, yesterday, this year, another year', () => {
  const now = new Date(2026, 5, 15, 12, 0);
  assert.equal(Feed.dayOf(new Date(2026, 5, 15, 0, 1).valueOf(), now), 'Сегодня');
  assert.equal(Feed.dayOf(new Date(2026, 5, 14, 23, 59).valueOf(), now), 'Вчера');
  assert.equal(Feed.dayOf(new Date(2026, 0, 3).valueOf(), now), '3 января');
  assert.equal(Feed.dayOf(new Date(2025, 11, 31).valueOf(), now), '31 декабря 2025');
  assert.equal(Feed.dayOf(new Date(2026, 2, 1).valueOf(), new Date(2026, 2, 2)), 'Вчера');
  assert.equal(Feed.time(new Date(2026, 0, 1, 9, 7).valueOf()), '9:07');
});

test('rights of the open chat hide the form and lock selection; others are ignored', async () => {
  const form = document.createElement('form');
  Feed.hooks.form = () => form;
  await openRoom(group);
  bridge.emit('rights', { pin: false, redact: false, room: '!other:hs', secure: true, write: false });
  assert.equal(feedEl.classList.contains('secure'), false);
  assert.equal(form.classList.contains('mute'), false);
  bridge.emit('rights', { pin: true, redact: false, room: group.id, secure: false, write: false });
  assert.equal(form.classList.contains('mute'), true);
  bridge.emit('rights', { pin: true, redact: false, room: group.id, secure: true, write: false });
  assert.equal(feedEl.classList.contains('secure'), true);
  assert.equal(Feed.state.open.rights.pin, true);
  await Feed.openChat(direct);
  assert.equal(feedEl.classList.contains('secure'), false);
  assert.equal(form.classList.contains('mute'), false);
  Feed.hooks.form = null;
});

// A history of `n` messages; the newest `shown` of them are in the first list, each page adds 30.
function history(n) {
  return Array.from({ length: n }, (_, i) => msg('h' + i, i % 2 ? ALICE : BOB, 'сообщение ' + i, today.valueOf() + i));
}

test('a jump pages back until the message is there, then flashes it', async () => {
  const all = history(120);
  let shown = 30;
  await openRoom(group, {
    older: () => {
      shown += 30;
      setTimeout(() => timeline(all.slice(-shown)), 0);
      return shown >= all.length;
    },
  });
  Feed.state.open.start = false;
  Feed.jumpPause.ms = 5;
  timeline(all.slice(-shown));
  const olderBefore = bridge.named('older').length;
  const found = await Feed.jumpTo('$h5');
  assert.equal(found, true);
  // From 30 shown, the message at index 5 needs 90 more: three pages.
  assert.equal(bridge.named('older').length - olderBefore, 3);
  const row = [...feedEl.querySelectorAll('.msgRow')].find((r) => r.dataset.event === '$h5');
  assert.ok(row.classList.contains('flash'));
  Feed.jumpPause.ms = 250;
});

test('a message not in the history ends in the toast once the start is reached; closing stops it quietly', async () => {
  const toasts = [];
  Feed.hooks.toast = (t) => toasts.push(t);
  await openRoom(group, { older: true });
  Feed.jumpPause.ms = 5;
  timeline([msg('a1', ALICE, '1', today)]);
  assert.equal(await Feed.jumpTo('$nowhere'), false);
  assert.deepEqual(toasts, ['Сообщение не нашлось в истории чата.']);

  await openRoom(group, { older: false });
  timeline([msg('a1', ALICE, '1', today)]);
  const jump = Feed.jumpTo('$nowhere');
  await Feed.closeChat();
  assert.equal(await jump, false);
  assert.equal(toasts.length, 1);
  Feed.hooks.toast = null;
  Feed.jumpPause.ms = 250;
});

test('the quoted fragment: the occurrence nearest its offset, across formatting; a missing one is journalled', async () => {
  await openRoom(group);
  timeline([msg('a1', ALICE, 'да нет да', today, { html: '<b>да</b> нет <i>д</i>а нет да' })]);
  const row = feedEl.querySelector('.msgRow');
  // "да нет да нет да": at 0, 7 and 14.
  const near = Feed.quoteRange(row, { t: 'да', at: 9 });
  assert.equal(near.toString(), 'да');
  assert.equal(near.startContainer.nodeValue, 'д');
  assert.equal(near.endContainer.nodeValue, 'а нет да');
  // "нет" at 3 and 10: 10 is nearer to 7.
  const later = Feed.quoteRange(row, { t: 'нет', at: 7 });
  assert.equal(later.startContainer.nodeValue, 'а нет да');
  assert.equal(later.startOffset, 2);
  assert.equal(Feed.quoteRange(row, { t: 'да', at: 100 }).endOffset, 8);
  const missing = () => bridge.named('say').filter((c) => JSON.stringify(c[1]).includes('цитата'));
  assert.equal(missing().length, 0);
  assert.equal(Feed.quoteRange(row, { t: 'может', at: 0 }), null);
  assert.equal(missing().length, 1);
  assert.match(JSON.stringify(missing()[0][1]), /цитата: фразы в сообщении нет/);
});

test('placing: a target that fits is centred, a taller one sits 12 px under the top', async () => {
  await openRoom(group);
  timeline(history(10));
  const row = feedEl.querySelectorAll('.msgRow')[5];
  feedEl.getBoundingClientRect = () => ({ top: 100, height: 500 });
  feedEl.scrollTop = 200;
  row.getBoundingClientRect = () => ({ top: 400, height: 100 });
  Feed.place(row, null);
  // 300 below the feed's top, centred in 500: 300 - 200 further down.
  assert.equal(feedEl.scrollTop, 300);
  feedEl.scrollTop = 200;
  row.getBoundingClientRect = () => ({ top: 400, height: 490 });
  Feed.place(row, null);
  assert.equal(feedEl.scrollTop, 200 + 300 - 12);
});
