// The page shell in a DOM (jsdom) with a stand-in for the program's bridge: the phase screens, the sign-in
// form, the row drawing, the hold, auto-hide and Esc.
import { mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from './page_dom.mjs';

// The hidden panel's auto-hide timer sleeps, so nothing of the page waits on node's own clock.
const w = pageWindow({ beforeClose: () => listeners.panel({ event: 'panel', payload: false }) });

const calls = [];
const listeners = {};
const answers = {
  prefs: () => ({}),
  side: () => 'right',
  shown: () => false,
  state: () => ({ phase: 'starting', rooms: [] }),
  // The circle's presence check on "ready": this account has no astrology, so no retry stays waiting.
  krug: () => ({ on: false }),
};
// As the program does: `state` asked with the mark of the snapshot the page holds answers the mark alone
// while the snapshot is the same, else the mark and the snapshot (a copy, as parsed from its text).
const marks = { text: '', mark: 0, sent: 0 };
function stateSince(snap, since) {
  const text = JSON.stringify(snap);
  if (text !== marks.text) {
    marks.text = text;
    marks.mark++;
  }
  const mark = String(marks.mark);
  if (since === mark) return { mark };
  marks.sent++;
  return { mark, snap: JSON.parse(text) };
}
globalThis.__DRELT__ = {
  async invoke(cmd, args) {
    calls.push([cmd, args]);
    if (!answers[cmd]) throw 'Команда «' + cmd + '» ещё не подключена в этой сборке.';
    const answer = answers[cmd](args);
    return cmd === 'state' && args && typeof args.since === 'string' ? stateSince(answer, args.since) : answer;
  },
  listen(event, fn) {
    listeners[event] = fn;
    return () => {};
  },
};

const panel = await import('../../ui/shell/panel.js');
const { Photos } = await import('../../ui/chat/photos.js');
const { Attach } = await import('../../ui/chat/attach.js');
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const called = (cmd) => calls.filter((c) => c[0] === cmd);
await sleep(50);

test('the login phase shows the form with the snapshot error; need_key the key form on chats only', async () => {
  panel.render({ phase: 'login', error: 'Неверный пароль.', rooms: [] });
  assert.equal($('enter').hidden, false, 'the QR way comes first');
  assert.equal($('login').hidden, true);
  $('toPass').click();
  assert.equal($('enter').hidden, true);
  assert.equal($('login').hidden, false);
  assert.equal($('loginErr').textContent, 'Неверный пароль.');
  assert.equal($('status').textContent, 'Нужен вход');
  assert.equal($('rooms').hidden, true);

  panel.render({ phase: 'need_key', error: 'Ключ не подошёл.', rooms: [] });
  assert.equal($('login').hidden, true);
  assert.equal($('keys').hidden, false);
  assert.equal($('keyErr').textContent, 'Ключ не подошёл.');
  assert.equal($('rooms').hidden, false);
  // A later error does not replace one already standing there.
  panel.render({ phase: 'need_key', error: 'Другая ошибка.', rooms: [] });
  assert.equal($('keyErr').textContent, 'Ключ не подошёл.');

  // The player tab has its own answer, not "Скоро": the status line says it for 4 s.
  answers.player_view = () => { throw 'пока только в Linux'; };
  document.querySelector('[data-tab="player"]').click();
  assert.equal($('tabName').textContent, 'Плеер');
  assert.equal($('keys').hidden, true, 'the key form belongs to the chats tab');
  assert.equal($('soon').hidden, true);
  await sleep(10);
  assert.deepEqual(called('player_view').at(-1), ['player_view', { full: false, rescan: false, look: null }]);
  assert.equal($('status').textContent, 'пока только в Linux');
  panel.render({ phase: 'need_key', error: '', rooms: [] });
  assert.equal($('status').textContent, 'пока только в Linux', 'the next snapshot keeps it');
  delete answers.player_view;
  document.querySelector('[data-tab="chats"]').click();
  assert.equal($('keys').hidden, false);
});

test('sign-in goes through invoke; a failure stands under the form and keeps the password', async () => {
  panel.render({ phase: 'login', error: '', rooms: [] });
  $('user').value = 'alice';
  $('password').value = 'pw-1';
  $('login').dispatchEvent(new w.Event('submit', { cancelable: true }));
  await sleep(20);
  assert.deepEqual(called('login').at(-1), ['login', { user: 'alice', password: 'pw-1' }]);
  assert.match($('loginErr').textContent, /ещё не подключена/);
  assert.equal($('password').value, 'pw-1');
  assert.equal($('loginBtn').disabled, false);

  answers.login = () => null;
  $('login').dispatchEvent(new w.Event('submit', { cancelable: true }));
  await sleep(20);
  assert.equal($('password').value, '', 'a finished sign-in clears the password');
  assert.equal($('loginErr').textContent, '');
  delete answers.login;
});

test('the same rows are not drawn again; changed rows are', () => {
  const rows = [{ id: '!a', name: 'Мария', dm: true, unread: 2, last: 'привет', ts: 0, tick: 0 }];
  panel.render({ phase: 'ready', error: '', rooms: rows });
  const first = document.querySelector('#rooms .row');
  assert.ok(first);
  assert.equal(first.querySelector('.unread').textContent, '2');
  panel.render({ phase: 'ready', error: '', rooms: structuredClone(rows) });
  assert.equal(document.querySelector('#rooms .row'), first, 'the same rows keep their elements');
  panel.render({ phase: 'ready', error: '', rooms: [{ ...rows[0], unread: 3 }] });
  assert.notEqual(document.querySelector('#rooms .row'), first);
  assert.equal(document.querySelector('#rooms .unread').textContent, '3');
  assert.equal($('status').textContent, '');
});

test('Esc with nothing open hides the panel', async () => {
  const before = called('hide').length;
  document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
  await sleep(10);
  assert.equal(called('hide').length, before + 1);
});

test('auto-hide after the quiet time unless pinned; the pin holds the panel', async () => {
  panel.timings.autoHideMs = 150;
  document.activeElement?.blur?.();
  listeners.panel({ event: 'panel', payload: true });
  const before = called('hide').length;
  await sleep(600);
  assert.ok(called('hide').length > before, 'a shown, unpinned panel hides itself');

  $('pin').click();
  assert.deepEqual(called('hold').at(-1), ['hold', { on: true }]);
  assert.equal($('pin').title, 'Открепить панель');
  listeners.panel({ event: 'panel', payload: true });
  const pinned = called('hide').length;
  await sleep(600);
  assert.equal(called('hide').length, pinned, 'a pinned panel never hides by itself');
  const holds = called('hold').length;
  $('pin').click();
  assert.deepEqual(called('hold').at(-1), ['hold', { on: false }]);
  $('pin').click();
  $('pin').click();
  assert.equal(called('hold').length, holds + 3, 'hold is sent on every change and only then');
  panel.timings.autoHideMs = 1800;
});

test('opening a chat shows the card wide and holds; a failed open is a note in the feed', async () => {
  panel.render({ phase: 'ready', error: '', rooms: [{ id: '!a', name: 'Мария', dm: true, unread: 0, last: '', ts: 0, tick: 0 }] });
  document.querySelector('#rooms .row').click();
  await sleep(200);
  assert.deepEqual(called('open_chat').at(-1), ['open_chat', { id: '!a' }]);
  assert.deepEqual(called('set_wide').at(-1), ['set_wide', { wide: true }]);
  assert.deepEqual(called('hold').at(-1), ['hold', { on: true }]);
  assert.equal($('card').hidden, false);
  assert.match($('feed').textContent, /open_chat/);
  assert.equal($('list').classList.contains('bare'), false);

  document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
  await sleep(250);
  assert.ok(called('close_chat').length >= 1);
  assert.equal($('card').hidden, true);
  assert.deepEqual(called('set_wide').at(-1), ['set_wide', { wide: false }]);
  assert.deepEqual(called('hold').at(-1), ['hold', { on: false }]);
  assert.equal($('list').classList.contains('bare'), true);
});

test('the drag by the clock reports the side the shell answers', async () => {
  answers.drag_start = () => null;
  answers.drag_move = () => 'left';
  answers.drag_end = () => null;
  const clock = $('clock');
  clock.setPointerCapture = () => {};
  const ev = (type, init) => new w.MouseEvent(type, { bubbles: true, ...init });
  const down = ev('pointerdown', { button: 0, buttons: 1, clientX: 100.6 });
  clock.dispatchEvent(down);
  clock.dispatchEvent(ev('pointermove', { buttons: 1, clientX: 40.2 }));
  clock.dispatchEvent(ev('pointerup', { buttons: 0, clientX: 40.2 }));
  await sleep(50);
  assert.deepEqual(called('drag_start').at(-1), ['drag_start', { x: 101 }]);
  assert.deepEqual(called('drag_move').at(-1), ['drag_move', { x: 40 }]);
  assert.ok(called('drag_end').length === 1);
  const order = calls.map((c) => c[0]).filter((c) => c.startsWith('drag_'));
  assert.deepEqual(order.slice(-2), ['drag_move', 'drag_end'], 'the last movement reaches the shell first');
  assert.equal($('panel').classList.contains('right'), false);
});

test('Esc closes the danger notice, then the photo viewer, and only then the chat', async () => {
  answers.chat_photo = () => 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
  panel.render({ phase: 'ready', error: '', rooms: [{ id: '!p', name: 'Фото', dm: true, unread: 0, last: '', ts: 0, tick: 0 }] });
  document.querySelector('#rooms .row[data-id="!p"]').click();
  await sleep(200);
  const closes = called('close_chat').length;
  const hides = called('hide').length;
  const esc = async () => {
    document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
    await sleep(10);
  };
  Photos.open({ id: 'm1', media: [{ src: { url: 'mxc://hs/a' }, w: 10, h: 10 }] }, 0);
  Attach.danger('EICAR-Test-File');
  assert.ok(document.querySelector('.viewer') && $('dangerBox'));
  await esc();
  assert.equal($('dangerBox'), null, 'the notice goes first');
  assert.ok(document.querySelector('.viewer'), 'the viewer stays under it');
  await esc();
  assert.equal(document.querySelector('.viewer'), null);
  assert.equal($('card').hidden, false, 'the chat is still open');
  assert.equal(called('close_chat').length, closes);
  await esc();
  await sleep(250);
  assert.equal(called('close_chat').length, closes + 1);
  assert.equal(called('hide').length, hides, 'closing the chat took the key, the panel stays');
});

test('the page wires the sheet and the menu: a shelf entry hides the sheet, a voice note heard offers its text', async () => {
  const Feed = await import('../../ui/feed/feed.js');
  const MsgMenu = await import('../../ui/chat/msgmenu.js');
  const { Peer } = await import('../../ui/sheet/peer.js');
  answers.open_chat = () => null;
  answers.older = () => true;
  panel.render({ phase: 'ready', error: '', rooms: [{ id: '!m', name: 'Медиа', dm: true, peer: '@p:hs', unread: 0,
    last: '', ts: 0, tick: 0 }] });
  document.querySelector('#rooms .row[data-id="!m"]').click();
  await sleep(50);
  const base = { own: false, sender: '@p:hs', name: 'p', html: null, media: [], files: [], reacts: [], pinned: false,
    can_reply: true, can_edit: false };
  const voice = { ...base, id: 'v', event: '$v', kind: 'audio', ts: 1000, body: 'Голосовое', audio: { src: {}, voice: true } };
  Feed.onTimeline({ room: '!m', items: [
    { ...base, id: 'f', event: '$f', kind: 'file', ts: 2000, body: '', files: [{ src: { url: 'mxc://hs/f' }, name: 'a.pdf' }] },
    voice,
  ] });
  globalThis.localStorage = w.localStorage;
  localStorage.setItem('stt:$v', 'расшифровка');
  assert.ok(MsgMenu.items(voice).some((el) => el.textContent === 'Скопировать текст'));

  $('cardName').click();
  await sleep(20);
  assert.equal(Peer.state.up, true);
  $('peerTabs').children[2].click();
  await sleep(20);
  $('peerBody').querySelectorAll('.mediaCat')[2].click();
  $('peerBody').querySelector('.mediaRow').click();
  await sleep(20);
  assert.equal(Peer.state.up, false, 'the sheet went out of the way');
  assert.ok(document.querySelector('#feed .msgRow[data-event="$f"]').classList.contains('flash'));
  document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
  await sleep(250);
});

test('a toast stands for the time it is given, 2500 ms when none is', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    panel.toast('коротко');
    mock.timers.tick(2499);
    assert.equal($('toast').hidden, false);
    mock.timers.tick(1);
    assert.equal($('toast').hidden, true);
    panel.toast('Файл не открылся.', 4000);
    mock.timers.tick(3999);
    assert.equal($('toast').hidden, false);
    assert.equal($('toast').textContent, 'Файл не открылся.');
    mock.timers.tick(1);
    assert.equal($('toast').hidden, true);
  } finally {
    mock.timers.reset();
  }
});

test('a width drag holds the window at its widest and reads the pointer only once the window has that width', async () => {
  answers.panel_widths = () => null;
  answers.panel_input = () => null;
  answers.set_pref = () => null;
  answers.say = () => null;
  globalThis.MutationObserver = w.MutationObserver;
  globalThis.screen = w.screen;
  const Size = await import('../../ui/shell/size.js');
  await sleep(20);
  $('panel').classList.add('right');
  const edge = document.querySelector('#list > .edge.w');
  assert.ok(edge, 'the column has its width edge');
  edge.setPointerCapture = () => {};
  Object.defineProperty($('list'), 'offsetWidth', { configurable: true, get: () => 320 });
  let inner = 336;
  Object.defineProperty(w, 'innerWidth', { configurable: true, get: () => inner });
  const colW = () => document.documentElement.style.getPropertyValue('--colW');
  const ev = (type, clientX) => new w.MouseEvent(type, { bubbles: true, button: 0, buttons: 1, clientX });
  const sent = called('panel_widths').length;

  edge.dispatchEvent(ev('pointerdown', 8));  // on the edge: 336 - 8 - 8 = 320 from the screen edge
  await sleep(10);
  assert.deepEqual(called('panel_widths').slice(sent), [['panel_widths', { narrow: 496, wide: 942 }]]);
  // The window has moved left but its page has not heard of the new width yet: no place is read.
  edge.dispatchEvent(ev('pointermove', 168));
  assert.equal(colW(), '');
  inner = 496;
  w.dispatchEvent(new w.Event('resize'));
  edge.dispatchEvent(ev('pointermove', 158));
  edge.dispatchEvent(ev('pointermove', 148));
  assert.equal(colW(), '340px');
  assert.equal(called('panel_widths').length, sent + 1, 'the window held still during the drag');
  edge.dispatchEvent(ev('pointerup', 148));
  await sleep(20);
  assert.deepEqual(called('set_pref').at(-1), ['set_pref', { key: 'size', value: { colW: 340 } }]);
  assert.deepEqual(called('panel_widths').at(-1), ['panel_widths', { narrow: 356, wide: 802 }]);
  assert.equal(Size.narrow, 356);
  assert.deepEqual(Size.heldWidths('cardW', { colW: 300 }), { narrow: 316, wide: 1222 });
});

test('a sign-out brings the panel to the chats tab and its sign-in form, from a gated tab or any other', async () => {
  answers.krug = () => ({ on: true });
  // The page's own tick renders what the core says, which is what the test last rendered.
  let now = { phase: 'login', error: '', rooms: [] };
  answers.state = () => now;
  const render = (snap) => panel.render(now = snap);
  // Each case signs in afresh: the circle's check runs again on "ready" and its tab comes back.
  for (const from of ['krug', 'ai', 'player']) {
    render({ phase: 'login', error: '', rooms: [] });
    render({ phase: 'ready', error: '', rooms: [] });
    await sleep(20);
    assert.equal(document.querySelector('#tabsIn [data-tab="krug"]').hidden, false, 'the circle is reported');
    document.querySelector(`#tabsIn [data-tab="${from}"]`).click();
    assert.equal($('tabName').textContent, panel.TABS.find((t) => t[0] === from)[1]);

    render({ phase: 'login', error: 'Вход закрыт с другого устройства.', rooms: [] });
    await sleep(20);
    assert.equal($('tabName').textContent, 'Чаты', 'signed out from ' + from);
    assert.ok(!$('enter').hidden || !$('login').hidden, 'the sign-in form shows after leaving ' + from);
    assert.equal($('loginErr').textContent, 'Вход закрыт с другого устройства.');
    assert.equal($('status').textContent, 'Нужен вход');
  }
  answers.krug = () => ({ on: false });
  render({ phase: 'login', error: '', rooms: [] });
  answers.state = () => ({ phase: 'starting', rooms: [] });
});

test('an unchanged run state is neither sent nor drawn; a changed one draws only the rows that changed', async () => {
  const rows = Array.from({ length: 50 }, (_, i) => ({ id: '!r' + i, name: 'Чат ' + i, dm: false, unread: 0,
    last: 'текст ' + i, ts: 0, tick: 0 }));
  let now = { phase: 'ready', error: '', rooms: rows };
  answers.state = () => now;
  panel.timings.pollMs = 10;
  // The poll now in flight still waits its second; the next ones come every 10 ms.
  await sleep(1200);
  const polls = () => called('state').length;
  const row = (id) => document.querySelector('#rooms .row[data-id="' + id + '"]');
  const drawn = new Map(rows.map((r) => [r.id, row(r.id)]));
  assert.ok(drawn.get('!r7'), 'the rows are drawn');
  const sent = marks.sent;
  let changes = 0;
  const seen = new w.MutationObserver((records) => { changes += records.length; });
  seen.observe($('rooms'), { childList: true, subtree: true, characterData: true, attributes: true });
  try {
    const asked = polls();
    await sleep(300);
    assert.ok(polls() - asked >= 5, 'the page goes on asking');
    await sleep(0);
    assert.ok(called('state').slice(-5).every(([, args]) => args.since === String(marks.mark)),
      'with the mark of what it holds');
    assert.equal(marks.sent, sent, 'the same snapshot is not sent again');
    assert.equal(changes, 0, 'nor drawn');

    // A new message in one chat brings it to the top; a second one's name changes.
    const top = { ...rows[30], unread: 1, last: 'новое' };
    now = { ...now, rooms: [top, ...rows.slice(0, 30).map((r) => (r.id === '!r5' ? { ...r, name: 'Дача' } : r)),
      ...rows.slice(31)] };
    await sleep(100);
    assert.equal(marks.sent, sent + 1, 'a new snapshot is sent once');
    assert.equal(document.querySelector('#rooms .row').dataset.id, '!r30');
    assert.equal(row('!r5').querySelector('.rowName').textContent, 'Дача');
    const redrawn = [...drawn].filter(([id, el]) => row(id) !== el).map(([id]) => id);
    assert.deepEqual(redrawn.sort(), ['!r30', '!r5']);
    assert.deepEqual([...document.querySelectorAll('#rooms .row')].map((el) => el.dataset.id),
      now.rooms.map((r) => r.id), 'in the snapshot\'s order');
  } finally {
    seen.disconnect();
    panel.timings.pollMs = 1000;
    now = { phase: 'starting', rooms: [] };
    answers.state = () => ({ phase: 'starting', rooms: [] });
  }
});

test('a long chat list draws only the rows about the part it shows and the others as they scroll into reach', async () => {
  const rows = Array.from({ length: 500 }, (_, i) => ({ id: '!v' + i, name: 'Чат ' + i, dm: false, unread: 0,
    last: 'текст ' + i, ts: 0, tick: 0 }));
  const box = $('rooms');
  let top = 0;
  Object.defineProperty(box, 'scrollTop', { configurable: true, get: () => top, set: (v) => { top = v; } });
  Object.defineProperty(box, 'clientHeight', { configurable: true, get: () => 600 });
  const drawnIds = () => [...box.querySelectorAll('.row')].map((el) => el.dataset.id);
  // The page's own poll gets the same list meanwhile.
  const long = { phase: 'ready', error: '', rooms: rows };
  answers.state = () => long;
  try {
    panel.render(long);
    assert.equal(box.dataset.rows, '500');
    const first = drawnIds();
    assert.ok(first.length > 10 && first.length < 100, String(first.length));
    assert.deepEqual(first, rows.slice(0, first.length).map((r) => r.id), 'the first rows, in order');
    assert.match(box.style.paddingBottom, /px/, 'the rows not drawn keep their room');

    // Scrolled to the middle: the rows about row 300 are drawn, the first ones are gone, the room above kept.
    top = 300 * 60;
    box.dispatchEvent(new w.Event('scroll'));
    // Drawn on the next frame.
    for (let i = 0; i < 100 && !drawnIds().includes('!v300'); i++) await sleep(20);
    const middle = drawnIds();
    assert.ok(middle.includes('!v300') && !middle.includes('!v0'), middle.slice(0, 3).join());
    assert.equal(parseInt(box.style.paddingTop, 10), Number(middle[0].slice(2)) * 60);

    // A short list is drawn whole, without the padding.
    const short = { phase: 'ready', error: '', rooms: rows.slice(0, 40) };
    answers.state = () => short;
    panel.render(short);
    assert.equal(drawnIds().length, 40);
    assert.equal(box.style.paddingTop, '');
    assert.equal(box.style.paddingBottom, '');
  } finally {
    delete box.scrollTop;
    delete box.clientHeight;
    answers.state = () => ({ phase: 'starting', rooms: [] });
    panel.render({ phase: 'starting', rooms: [] });
  }
});
