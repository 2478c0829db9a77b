// The chat sheet in a DOM built from the page's own markup: late answers dropped, its timers under fake
// time, the header's rules per kind of chat, the member menu, the link and the typed-text rules.
import test, { mock } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makePage, makeBridge } from '../feed/dom.mjs';

const window = makePage();
const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
document.body.innerHTML = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));
globalThis.requestAnimationFrame = (f) => setTimeout(f, 16);
// Time moves only when a test moves it.
mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
globalThis.innerWidth = 400;

// Answers the test hands out by hand: each call to a held command waits for `release`.
const held = new Map();
const hold = (cmd) => (args) => new Promise((resolve, reject) => {
  if (!held.has(cmd)) held.set(cmd, []);
  held.get(cmd).push({ args, resolve, reject });
});
const release = (cmd, value, fail) => {
  const w = held.get(cmd).shift();
  if (fail) w.reject(value);
  else w.resolve(value);
};
const flush = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };

const answers = { me: '@me:hs' };
const bridge = makeBridge(answers);
const P = await import('../../ui/sheet/peer.js');
const { Peer, hooks, state } = P;

const rows = {
  dm: { id: '!dm:hs', name: 'Боб', dm: true, peer: '@bob:hs' },
  group: { id: '!g:hs', name: 'Поход', dm: false },
  other: { id: '!o:hs', name: 'Другая', dm: false },
  saved: { id: '!s:hs', name: 'Избранное', dm: true, saved: true },
  invite: { id: '!i:hs', name: 'Зовут', dm: false, invite: true },
};
let open = null;
hooks.open = () => open;
hooks.snap = () => ({ rooms: Object.values(rows) });
Peer.start();

const $ = (id) => document.getElementById(id);
const openChat = (row) => {
  open = row;
  Peer.watch(row);
};
const tabs = () => [...$('peerTabs').children].map((b) => b.textContent);
const member = (user, over = {}) => ({ user, name: '', avatar: null, role: 0, invited: false, level: 0, app: null, ...over });
const rights = (over = {}) => ({ level: 0, invite: false, kick: false, edit: false, rights: false, roles: false,
  writeAll: true, inviteAll: true, editAll: false, callAll: true, ...over });
const sheet = (over = {}) => ({ topic: null, members: [member('@me:hs')], rights: rights(), muted: false, knocks: [],
  link: null, open: false, count: 1, hidden: false, inside: ['@me:hs'], ...over });

test('the header per kind of chat: tabs, the arrow and an invitation that does nothing', async () => {
  answers.group_info = sheet();
  answers.knocks = 0;
  const cases = [
    ['dm', ['О контакте', 'Настройка чата', 'Медиа'], 'Открыть сведения о чате'],
    ['group', ['О группе', 'Настройка', 'Медиа', 'Выйти'], 'Открыть сведения о чате'],
    ['saved', null, 'Открыть галерею'],
  ];
  for (const [kind, want, title] of cases) {
    openChat(rows[kind]);
    assert.equal($('peerArrow').hidden, false, kind);
    assert.equal($('peerArrow').title, title, kind);
    $('cardName').click();
    await flush();
    assert.equal($('peer').hidden, false, kind);
    if (want) assert.deepEqual(tabs(), want, kind);
    else {
      assert.equal($('peerTabs').hidden, true);
      assert.equal($('peerBody').querySelector('.mediaHead').textContent, 'Галерея');
    }
    assert.equal($('peerArrow').title, title.replace('Открыть', 'Закрыть'), kind);
    $('peerArrow').click();
    assert.equal(state.up, false, kind);
  }
  openChat(rows.invite);
  assert.equal($('peerArrow').hidden, true);
  $('cardName').click();
  $('cardAva').click();
  assert.equal(state.up, false);
  Peer.hide(true);
});

test('"Выйти" is a button that asks, never a page', async () => {
  answers.chat_owner = false;
  openChat(rows.group);
  $('cardName').click();
  await flush();
  $('peerTabs').children[3].click();
  await flush();
  assert.equal(state.page, 0);
  assert.equal($('peerAsk').querySelector('h3').textContent, 'Выйти из группы «Поход»?');
  assert.deepEqual([...$('peerAsk').querySelectorAll('button')].map((b) => b.textContent), ['Отмена', 'Выйти']);
  $('peerAsk').querySelector('button').click();
  Peer.hide(true);
});

test('answers that come after a tab or chat change are not drawn', async () => {
  {
    answers.group_info = hold('group_info');
    answers.contact_of = hold('contact_of');
    answers.knocks = hold('knocks');
    answers.room_dm_mode = '';
    answers.group_kind = null;

    // group_info for the about page lands after the settings tab was picked.
    openChat(rows.group);
    release('knocks', 0);
    $('cardName').click();
    await flush();
    $('peerTabs').children[1].click();
    release('group_info', sheet({ members: [member('@late:hs', { name: 'Поздний' })] }));
    await flush();
    assert.equal($('peerBody').textContent.includes('Поздний'), false);
    assert.equal($('peerBody').textContent.includes('Личные сообщения'), true);

    // contact_of lands after another chat was opened and its sheet shown.
    openChat(rows.dm);
    $('cardName').click();
    await flush();
    openChat(rows.group);
    release('knocks', 0);
    $('cardName').click();
    await flush();
    release('contact_of', { phone: '+7 999', tg: '', about: '' });
    await flush();
    assert.equal($('peerBody').textContent.includes('+7 999'), false);
    assert.equal($('peerBody').textContent.includes('Загружаю участников…'), true);
    release('group_info', sheet());

    // A request count for a group the user left is not shown.
    openChat(rows.other);
    openChat(rows.group);
    release('knocks', 4);
    await flush();
    assert.equal($('knockBar').hidden, true);
    release('knocks', 2);
    await flush();
    assert.equal($('knockBar').hidden, false);
    assert.equal($('knockN').textContent, 'Заявки: 2');
    Peer.hide(true);
  }
  held.clear();
});

test('hiding waits 170 ms, and a sheet shown again meanwhile stays', async () => {
  {
    answers.group_info = sheet();
    answers.knocks = 0;
    openChat(rows.group);
    $('cardName').click();
    await flush();
    $('cardName').click();
    mock.timers.tick(169);
    assert.equal($('peer').hidden, false);
    mock.timers.tick(1);
    assert.equal($('peer').hidden, true);

    $('cardName').click();
    $('cardName').click();
    mock.timers.tick(100);
    $('cardName').click();
    mock.timers.tick(500);
    assert.equal($('peer').hidden, false);
    assert.equal(state.up, true);
    Peer.hide(true);
  }
});

test('a change redraws after 800 ms unless redrawn meanwhile, and asks the request count at once', async () => {
  {
    const owner = sheet({ rights: rights({ level: 100, roles: true, kick: true }),
      members: [member('@me:hs', { role: 2, level: 100 }), member('@ann:hs', { name: 'Аня' })], count: 2 });
    answers.group_info = owner;
    answers.knocks = 0;
    answers.group_admin = null;
    openChat(rows.group);
    $('cardName').click();
    await flush();
    const infos = () => bridge.named('group_info').length;
    const knocks = () => bridge.named('knocks').length;
    const pick = async (label) => {
      $('peerBody').querySelector('[data-user="@ann:hs"]').click();
      [...$('menu').querySelectorAll('.menuItem')].find((b) => b.textContent === label).click();
      await flush();
    };
    let before = [infos(), knocks()];
    await pick('Сделать админом');
    assert.deepEqual(bridge.named('group_admin').at(-1)[1], { room: '!g:hs', user: '@ann:hs', admin: true });
    assert.equal(knocks(), before[1] + 1);
    mock.timers.tick(799);
    assert.equal(infos(), before[0]);
    mock.timers.tick(1);
    assert.equal(infos(), before[0] + 1);

    await flush();
    before = [infos(), knocks()];
    await pick('Сделать админом');
    $('peerTabs').children[2].click();
    $('peerTabs').children[0].click();
    await flush();
    mock.timers.tick(800);
    assert.equal(infos(), before[0] + 1, 'only the tab change drew it');
    Peer.hide(true);
  }
});

test('the request poll runs every 30000 ms until the next watch', async () => {
  {
    answers.knocks = 1;
    const count = () => bridge.named('knocks').filter(([, a]) => a.room === '!g:hs').length;
    const start = count();
    openChat(rows.group);
    assert.equal(count(), start + 1);
    mock.timers.tick(29999);
    assert.equal(count(), start + 1);
    mock.timers.tick(1);
    assert.equal(count(), start + 2);
    openChat(rows.dm);
    assert.equal($('knockBar').hidden, true);
    mock.timers.tick(90000);
    assert.equal(count(), start + 2);
    assert.equal(bridge.named('knocks').filter(([, a]) => a.room === '!dm:hs').length, 0, 'a direct chat is not polled');

    // A failed poll leaves the bar as it was.
    openChat(rows.group);
    await flush();
    assert.equal($('knockBar').hidden, false);
    answers.knocks = () => { throw new Error('сеть'); };
    mock.timers.tick(30000);
    await flush();
    assert.equal($('knockBar').hidden, false);
    assert.equal($('knockN').textContent, 'Заявки: 1');
    answers.knocks = 0;
    mock.timers.tick(30000);
    await flush();
    assert.equal($('knockBar').hidden, true);
  }
});

test('a press inside and a release outside does not hide; both outside does', async () => {
  answers.group_info = sheet();
  openChat(rows.group);
  $('cardName').click();
  await flush();
  const sheetEl = $('peer');
  const at = (el, type) => el.dispatchEvent(new window.MouseEvent(type, { bubbles: true }));
  at($('peerBody'), 'pointerdown');
  at(sheetEl, 'pointerup');
  assert.equal(state.up, true);
  at(sheetEl, 'pointerdown');
  at($('peerBody'), 'pointerup');
  assert.equal(state.up, true);
  at(sheetEl, 'pointerdown');
  at(sheetEl, 'pointerup');
  assert.equal(state.up, false);
  Peer.hide(true);
});

test('the member menu by my level and theirs', () => {
  const owner = rights({ level: 100, roles: true, kick: true });
  const admin = rights({ level: 50, kick: true });
  const cases = [
    ['owner, admin at 50', owner, member('@a:hs', { role: 1, level: 50 }), ['Написать лично', 'Снять админа', 'Удалить из группы']],
    ['owner, invited', owner, member('@a:hs', { invited: true }), ['Написать лично', 'Отозвать приглашение']],
    ['admin, member at 0', admin, member('@a:hs'), ['Написать лично', 'Удалить из группы']],
    ['admin, admin at 50', admin, member('@a:hs', { role: 1, level: 50 }), ['Написать лично']],
    ['anyone, me', owner, member('@me:hs', { role: 2, level: 100 }), null],
  ];
  for (const [name, r, m, want] of cases) {
    const items = P.memberMenu(sheet({ rights: r }), m, '@me:hs');
    assert.deepEqual(items && items.map((i) => i.label), want, name);
  }
  const removal = P.memberMenu(sheet({ rights: owner }), member('@a:hs'), '@me:hs').at(-1);
  assert.equal(removal.danger, true);
});

test('member notes joined by " · "', () => {
  const cases = [
    [member('@me:hs', { role: 2, app: 'Дрелт' }), 'это ты · владелец · Дрелт'],
    [member('@a:hs', { role: 1, invited: true }), 'позван'],
    [member('@a:hs', { role: 1 }), 'админ'],
    [member('@a:hs'), ''],
  ];
  for (const [m, want] of cases) assert.equal(P.memberNote(m, '@me:hs'), want);
});

test('"Ссылка на группу" by the group and my level', () => {
  const cases = [
    ['private, level 50', sheet({ rights: rights({ level: 50 }) }), 'ask'],
    ['open with a link, member', sheet({ open: true, link: 'drelt.ru/g/hike' }), 'open'],
    ['private, member', sheet({ link: 'x' }), null],
  ];
  for (const [name, s, want] of cases) assert.equal(P.linkWay(s), want, name);
  assert.deepEqual(P.linkBox('L', false), { text: 'L\n\nКто откроет ссылку, отправит заявку. Одобряют её админы.',
    buttons: ['Сбросить ссылку', 'Скопировать'] });
  assert.deepEqual(P.linkBox('L', true).buttons, ['Скопировать']);
  assert.ok(P.linkBox('L', true).text.endsWith('Группа публичная: кто откроет ссылку, вступит сразу.'));
});

test('typed text: the address, the Telegram name', () => {
  assert.equal(P.addressTyped('Ab-C_d1ё'), 'abc_d1');
  const checks = [
    ['abc_d1', '', { address: 'abc_d1' }],
    ['ab', '', { error: P.ADDRESS_WRONG }],
    ['1abcde', '', { error: P.ADDRESS_WRONG }],
    ['a'.repeat(33), '', { error: P.ADDRESS_WRONG }],
    ['hike_1', 'hike_1', { close: true }],
  ];
  for (const [typed, had, want] of checks) assert.deepEqual(P.addressCheck(typed, had), want, typed);
  const tg = [[' HTTPS://www.t.me/@Bob// ', 'Bob'], ['@ann', 'ann'], ['telegram.me/x_y', 'x_y'], ['', '']];
  for (const [raw, want] of tg) assert.equal(P.cleanTelegram(raw), want, raw);
  assert.equal(P.telegramLink('Bob'), 't.me/Bob');
});

test('the field dialog: address typing, the invite rule, Enter, and Esc in order', async () => {
  answers.group_info = sheet({ rights: rights({ invite: true }) });
  answers.contacts = [];
  answers.group_invite = null;
  openChat(rows.group);
  $('cardName').click();
  await flush();
  [...$('peerBody').querySelectorAll('.pAction')].find((b) => b.textContent === 'Пригласить').click();
  await flush();
  assert.equal($('pinvNote').textContent, 'Все твои контакты уже в группе — позови по адресу.');
  $('pinvAddr').click();
  assert.equal($('peerInvite').hidden, true);
  assert.equal($('pinTitle').textContent, 'Пригласить по адресу');
  const sent = bridge.named('group_invite').length;
  for (const typed of ['', '  ', '@']) {
    $('pinField').value = typed;
    $('pinField').dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
    assert.equal($('pinNote').textContent, 'Впиши адрес.', JSON.stringify(typed));
  }
  assert.equal(bridge.named('group_invite').length, sent);

  // Esc: the field dialog, then the invitation dialog, then the sheet.
  [...$('peerBody').querySelectorAll('.pAction')].find((b) => b.textContent === 'Пригласить').click();
  await flush();
  assert.equal(Peer.escape(), true);
  assert.equal($('peerInput').hidden, true);
  assert.equal($('peerInvite').hidden, false);
  assert.equal(Peer.escape(), true);
  assert.equal($('peerInvite').hidden, true);
  assert.equal(state.up, true);
  assert.equal(Peer.escape(), true);
  assert.equal(state.up, false);
  assert.equal(Peer.escape(), false);
  Peer.hide(true);
});

test('names and topics of markup stay text', async () => {
  const bad = '<img src=x onerror="window.pwned++">';
  answers.group_info = sheet({ topic: '<b onmouseover="window.pwned++">тема</b>',
    members: [member('@me:hs'), member('@x:hs', { name: bad, app: bad })], count: 2 });
  openChat({ ...rows.group, name: bad });
  rows.group.name = bad;
  $('cardName').click();
  await flush();
  assert.equal($('peerBody').querySelector('img'), null);
  assert.equal($('peerBody').querySelector('b'), null);
  assert.ok($('peerBody').textContent.includes(bad));
  assert.equal(window.pwned, 0);
  rows.group.name = 'Поход';
  Peer.hide(true);
});

test('the link base follows the links the program gives', () => {
  const cases = [['https://hs.test/g/+tok', 'hs.test/g/'], ['nonsense', 'hs.test/g/'], ['http://a.b/g/x', 'a.b/g/']];
  for (const [link, want] of cases) {
    P.learnLinkBase(link);
    assert.equal(P.settings.linkBase, want, link);
  }
});

const fail = (text) => () => { throw new Error(text); };
const rowBy = (text) => [...$('peerBody').querySelectorAll('.pRow')].find((r) => r.textContent.includes(text));
const menuPick = (label) => [...$('menu').querySelectorAll('.menuItem')].find((b) => b.textContent === label).click();
const alertText = () => { const b = $('dangerBox'); return b ? b.textContent : ''; };
const showGroup = async (page = 0) => {
  openChat(rows.group);
  $('cardName').click();
  await flush();
  if (page) {
    $('peerTabs').children[page].click();
    await flush();
  }
};

test('failed changes flip back: a rights row, the mute switch, a flag switch, what the contact sees', async () => {
  answers.knocks = 0;
  answers.group_info = sheet({ rights: rights({ level: 100, rights: true, roles: true }) });
  answers.group_right = hold('group_right');
  answers.set_muted = fail('нет связи');
  await showGroup();
  rowBy('Кто пишет').click();
  menuPick('Только админы');
  assert.equal(rowBy('Кто пишет').value.textContent, 'Сохраняю…');
  // A second choice while the first one runs sends nothing.
  rowBy('Кто пишет').click();
  assert.equal(bridge.named('group_right').length, 1);
  release('group_right', new Error('запрещено'), true);
  await flush();
  assert.equal(rowBy('Кто пишет').value.textContent, 'Все');
  assert.match(alertText(), /Не сохранилось.*запрещено/);
  $('dangerBox').remove();
  const mute = rowBy('Уведомления').switch;
  rowBy('Уведомления').click();
  await flush();
  assert.equal(mute.getAttribute('aria-checked'), 'true');
  assert.match(alertText(), /Не сохранилось/);
  $('dangerBox').remove();

  answers.room_dm_mode = 'contacts';
  answers.group_kind = { open: false, address: null, admin: true, history: false, hide: false, secure: false };
  answers.group_flag = fail('нет прав');
  await showGroup(1);
  const hideRow = rowBy('Участников видят только админы');
  hideRow.click();
  assert.equal(hideRow.nextSibling.textContent.startsWith('Остальные видят только число участников.'), true);
  await flush();
  assert.equal(hideRow.switch.getAttribute('aria-checked'), 'false');
  assert.equal(hideRow.nextSibling.textContent, 'Список участников видят все.');
  assert.deepEqual(bridge.named('group_flag').at(-1)[1], { room: '!g:hs', key: 'hide_members', on: true });
  $('dangerBox').remove();
  assert.equal(rowBy('Кто из участников').value.textContent, 'Только контактам');
  rowBy('Кто может вступить').click();
  answers.group_type = null;
  menuPick('Приватная');
  assert.equal(bridge.named('group_type').length, 0, 'already private: nothing to do');
  Peer.hide(true);

  answers.contact_me = { phone: '+7 1', tg: 'bob_1', about: '' };
  answers.contact_show = (a) => (a.fields === null ? ['phone'] : fail('сбой')());
  openChat(rows.dm);
  $('cardName').click();
  await flush();
  $('peerTabs').children[1].click();
  await flush();
  const about = $('peerBody').querySelector('.pToggle[data-key="about"]');
  assert.equal(about.textContent.includes('не заполнено — «О себе» в настройках'), true);
  assert.equal($('peerBody').querySelector('.pToggle[data-key="tg"]').textContent.includes('@bob_1'), true);
  about.click();
  assert.deepEqual(bridge.named('contact_show').at(-1)[1], { user: '@bob:hs', fields: ['phone', 'about'] });
  await flush();
  assert.equal(about.switch.getAttribute('aria-checked'), 'false');
  assert.equal($('peerBody').querySelector('.pNote.err').textContent, 'Не сохранилось: сбой');
  Peer.hide(true);
});

test('leaving: the owner may delete after a second question; a failed owner check only drops that button', async () => {
  answers.remove_chat = null;
  const notices = [];
  hooks.notice = (t) => notices.push(t);
  let closed = 0;
  hooks.closeChat = () => closed++;
  const buttons = () => [...$('peerAsk').querySelectorAll('button')].map((b) => b.textContent);
  const press = (label) => [...$('peerAsk').querySelectorAll('button')].find((b) => b.textContent === label).click();

  answers.chat_owner = fail('нет связи');
  await showGroup();
  $('peerTabs').children[3].click();
  await flush();
  assert.deepEqual(buttons(), ['Отмена', 'Выйти']);
  press('Отмена');

  answers.chat_owner = true;
  $('peerTabs').children[3].click();
  await flush();
  assert.deepEqual(buttons(), ['Отмена', 'Выйти', 'Удалить группу']);
  press('Удалить группу');
  assert.equal($('peerAsk').querySelector('h3').textContent, 'Удалить группу «Поход»?');
  press('Удалить');
  await flush();
  assert.deepEqual(bridge.named('remove_chat').at(-1)[1], { room: '!g:hs', all: true });
  assert.deepEqual(notices, ['Группа «Поход» удалена.']);
  assert.equal(closed, 1);
  assert.equal(state.up, false);
});

test('the link box an admin gets: a public group\'s address to copy, a private group\'s link to reset too', async () => {
  answers.knocks = 0;
  const buttons = () => [...$('peerAsk').querySelectorAll('button')].map((b) => b.textContent);
  const cases = [
    ['public', true, 'hs.test/g/hike', 'Группа публичная: кто откроет ссылку, вступит сразу.', ['Скопировать']],
    ['private', false, 'hs.test/g/+tok', 'Кто откроет ссылку, отправит заявку. Одобряют её админы.',
      ['Сбросить ссылку', 'Скопировать']],
  ];
  for (const [name, open, link, note, want] of cases) {
    answers.group_info = sheet({ rights: rights({ level: 50 }), open, link: open ? link : null });
    answers.group_link = link;
    await showGroup();
    [...$('peerBody').querySelectorAll('.pAction')].find((b) => b.textContent === 'Ссылка на группу').click();
    await flush();
    assert.deepEqual(bridge.named('group_link').at(-1)[1], { room: '!g:hs', reset: false }, name);
    assert.equal($('peerAsk').querySelector('.askText').textContent, link + '\n\n' + note, name);
    assert.deepEqual(buttons(), want, name);
    $('peerAsk').remove();
    Peer.hide(true);
  }
});

test('the invitation list takes one click at a time; a failure allows another', async () => {
  answers.group_info = sheet({ rights: rights({ invite: true }), inside: ['@me:hs', '@in:hs'] });
  answers.contacts = [{ user: '@in:hs', name: 'Внутри', avatar: null }, { user: '@a:hs', name: 'Аня', avatar: null },
    { user: '@b:hs', name: 'Борис', avatar: null }];
  answers.group_invite = hold('group_invite');
  await showGroup();
  [...$('peerBody').querySelectorAll('.pAction')].find((b) => b.textContent === 'Пригласить').click();
  await flush();
  const people = [...$('pinvList').children];
  assert.deepEqual(people.map((p) => p.dataset.user), ['@a:hs', '@b:hs']);
  people[0].click();
  assert.equal($('pinvNote').textContent, 'Зову…');
  people[1].click();
  assert.equal(bridge.named('group_invite').length, held.get('group_invite').length);
  assert.equal(held.get('group_invite').length, 1);
  release('group_invite', new Error('не в сети'), true);
  await flush();
  assert.equal($('pinvNote').textContent, 'Не позвал: не в сети');
  people[1].click();
  assert.equal(held.get('group_invite').length, 1);
  release('group_invite', null);
  await flush();
  assert.equal($('peerInvite').hidden, true);
  held.clear();
  Peer.hide(true);
});

test('the contact page: a valid Telegram name is a link opened in the browser, anything else stays text', async () => {
  answers.knocks = 0;
  const cases = [
    [' HTTPS://www.t.me/@Bob_1// ', 't.me/Bob_1', 'https://t.me/Bob_1'],
    ['evil.example/x?y', '@evil.example/x?y', null],
  ];
  for (const [tg, shown, opened] of cases) {
    answers.contact_of = { phone: '', tg, about: '' };
    openChat(rows.dm);
    $('cardName').click();
    await flush();
    const row = [...$('peerBody').querySelectorAll('.pRow')].find((r) => r.textContent.startsWith('Telegram'));
    assert.equal(row.value.textContent, shown, tg);
    const before = bridge.named('open_link').length;
    row.click();
    await flush();
    const sent = bridge.named('open_link').slice(before).map(([, a]) => a.url);
    assert.deepEqual(sent, opened ? [opened] : [], tg);
    Peer.hide(true);
  }
});

test('the chat\'s wallpaper: the choice is kept per computer, a refused save goes back', async () => {
  const Look = await import('../../ui/common/look.js');
  answers.prefs = {};
  answers.wall_photo = null;
  await Look.start({ invoke: (c, a) => bridge.invoke(c, a), say: () => {}, alert: () => {}, openRoom: () => null,
    doc: document });
  answers.contact_me = { phone: '', tg: '', about: '' };
  answers.contact_show = [];
  answers.set_pref = null;
  openChat(rows.dm);
  $('cardName').click();
  await flush();
  $('peerTabs').children[1].click();
  await flush();
  const cells = () => [...$('peerBody').querySelectorAll('.pWall')];
  assert.deepEqual(cells().map((c) => c.textContent),
    ['Как везде', 'Без обоев', 'Сумерки', 'Звёзды', 'Волны', 'Точки', 'Сетка', 'Своё фото']);
  const note = () => $('peerBody').querySelector('.pWalls').nextSibling.textContent;
  assert.equal(note(), 'Выбрано: как во всех чатах');
  cells().find((c) => c.dataset.wall === 'dots').click();
  await flush();
  assert.deepEqual(bridge.named('set_pref').at(-1)[1], { key: 'walls', value: { '!dm:hs': 'dots' } });
  assert.equal(note(), 'Выбрано: точки');
  assert.equal($('peerBody').querySelector('.pWall.current').dataset.wall, 'dots');
  answers.set_pref = () => { throw new Error('диск полон'); };
  cells().find((c) => c.dataset.wall === 'waves').click();
  await flush();
  assert.equal(note(), 'Выбрано: точки');
  assert.match(alertText(), /Не сохранилось.*диск полон/);
  $('dangerBox').remove();
  // "Своё фото" without a photo yet opens the picker.
  answers.pick = [];
  cells().find((c) => c.dataset.wall === 'photo').click();
  await flush();
  assert.equal(bridge.named('pick').length > 0, true);
  Peer.hide(true);
  Look.reset();
});
