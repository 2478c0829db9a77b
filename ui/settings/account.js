// The settings page's "Мессенджер" section: who is signed in, the privacy rows, the blocked list, the key
// row, signing out, the devices and, for the server's administrator, the room and the users list. The part
// that follows the run state (admin rows, blocked list, key row) is repainted from each snapshot.
import { invoke, say } from '../common/journal.js';
import { node, button, svgIcon } from '../common/dom.js';
import { Attach, errorText } from '../chat/attach.js';
import { kit } from '../sheet/peer.js';
import { deviceSubtitle } from './readers.js';

export const MODES = [['all', 'Все'], ['contacts', 'Мои контакты'], ['none', 'Никто']];

// key, row title, note before loading, notes by mode ({} is the login).
export const PRIVACY = [
  ['find', 'Кто может найти меня', 'В «Контактах» людей ищут по имени и по адресу.', {
    all: 'Все: в «Контактах» тебя находят по имени и по адресу.',
    contacts: 'Мои контакты: по имени тебя находят только те, кто у тебя в контактах. Остальные найдут лишь по точному адресу {}.',
    none: 'Никто: по имени тебя не найдут — только по точному адресу {}.',
  }],
  ['write', 'Кто может писать мне', 'Кто может начать с тобой новый чат.', {
    all: 'Все: новый чат с тобой может начать любой.',
    contacts: 'Мои контакты: новый чат начнут только те, кто у тебя в контактах, остальных телефон отклонит сам. Чаты, что уже есть, работают как раньше.',
    none: 'Никто: новые чаты телефон отклоняет сам. Чаты, что уже есть, работают как раньше.',
  }],
  ['groups', 'Кто может приглашать меня в группы', 'Кто может позвать тебя в группу.', {
    all: 'Все: в группу тебя может позвать любой.',
    contacts: 'Мои контакты: в группу позовут только те, кто у тебя в контактах, остальные приглашения телефон отклонит сам. В группах, где ты уже есть, ничего не меняется.',
    none: 'Никто: приглашения в группы телефон отклоняет сам. В группах, где ты уже есть, ничего не меняется.',
  }],
  ['calls', 'Кто может мне звонить', 'Кто может тебе звонить.', {
    all: 'Все: позвонить тебе может любой собеседник.',
    contacts: 'Мои контакты: звонят только те, кто у тебя в контактах. От остальных звонок не звонит — остаётся «Пропущенный звонок».',
    none: 'Никто: звонки не звонят, от каждого остаётся «Пропущенный звонок». Сам звонить ты можешь как раньше.',
  }],
];

export const NOBODY_BLOCKED = 'Никого. Заблокировать — правой кнопкой по чату в списке.';
export const DEVICES_NOTE = 'Где открыт твой аккаунт. Отключённое устройство выйдет из аккаунта, переписка и данные ' +
  'аккаунта с него сотрутся.';
export const LOGOUT_TEXT = 'С компьютера сотрутся переписка, черновики статей и картинки ленты. В аккаунте всё ' +
  'останется и вернётся, когда войдёшь снова. Плеер, цвета и вкладки останутся на компьютере.';
export const OFF_NOTE = 'На нём закроется вход в аккаунт, переписка и данные аккаунта с него сотрутся. Чтобы ' +
  'подтвердить, введи пароль аккаунта.';
const KEY_ON = 'Копия ключей переписки работает. Ключ на компьютере не хранится: он там, где ты его сохранил, и на ' +
  'телефоне, где ты уже вошёл, — в настройках, в разделе «Мессенджер», строка «Ключ восстановления».';
const KEY_PHONE = 'Копию ключей переписки заводит телефон: открой на нём настройки, раздел «Мессенджер», строка ' +
  '«Ключ восстановления».';
const NO_USERS = 'Пока никого. Аккаунт появляется здесь, когда открывает Дрелту.';
export const FEATURES = [['astro', 'Астрологический слой']];

// The login the findability notes name: the user id up to its ":".
export const loginOf = (user) => (user ? String(user).split(':')[0] : '@имя');

export function privacyNote(key, mode, login) {
  const row = PRIVACY.find((p) => p[0] === key);
  return row[3][mode] ? row[3][mode].replace('{}', login) : row[2];
}

export function keyValue(snap) {
  if (snap.phase === 'need_key') return { text: 'нужен ключ — переписка закрыта', warn: true };
  if (snap.recovery === 'Enabled') return { text: 'копия ключей работает', warn: false };
  if (!snap.recovery || snap.recovery === 'Unknown') return { text: 'проверяю…', warn: false };
  return { text: 'копии ключей нет', warn: false };
}

const adminRoom = (snap) => (snap.rooms || []).find((r) => r.admin) || null;

// What the live part draws from; a snapshot that leaves it alone repaints nothing.
export function liveKey(snap) {
  return JSON.stringify([snap.blocked || [], snap.recovery ?? null, snap.phase, Boolean(adminRoom(snap))]);
}

// The blocked users with the name and photo of their direct chat, else the id's local part.
export function blockedRows(snap) {
  return (snap.blocked || []).map((user) => {
    const dm = (snap.rooms || []).find((r) => r.dm && r.peer === user);
    const name = dm ? dm.real || dm.name : String(user).replace(/^@/, '').split(':')[0];
    return { user, name, avatar: dm ? dm.avatar : null };
  });
}

const LAPTOP = ['M4 6h16v10H4z', 'M2 19h20'];
const PHONE = ['M8 3h8v18H8z', 'M11 18h2'];
const PENCIL = ['M4 20h4L19 9l-4-4L4 16z'];

// ctx: {live(g), snap(), hooks, me(), clearMe(), close(), setRepaint(fn)}.
export function messengerPage(body, g, ctx) {
  const { live, hooks } = ctx;
  const who = node('p', 'setText setWho', 'Вошёл');
  const admin = node('div', 'setAdmin');
  const keyRow = kit.field('Ключ восстановления', '…', true, null, () => keyClick());
  keyRow.classList.add('setKey');
  const blocked = node('div', 'setBlocked');
  const out = kit.action(null, 'Выйти', () => askLogout());
  out.classList.add('setOut');
  body.append(who, admin, keyRow, kit.caption('Заблокированные'), blocked, out);
  let login = '@имя';
  const modes = {};
  const busy = new Set();
  const rows = {};
  for (const [key, title, first] of PRIVACY) {
    const row = kit.field(title, '…', true, null, (e) => privacyMenu(key, e));
    row.dataset.privacy = key;
    const note = node('p', 'setNoteLine', first);
    rows[key] = { row, note };
    body.append(row, note);
  }
  const devList = node('div', 'setDevices');
  const devState = node('p', 'setNoteLine', 'Загружаю…');
  devState.id = 'setDevState';
  body.append(kit.caption('Устройства'), node('p', 'setNoteLine', DEVICES_NOTE), devList, devState);

  const paintPrivacy = (key) => {
    const { row, note } = rows[key];
    const mode = modes[key];
    row.value.textContent = (MODES.find((m) => m[0] === mode) || [null, '…'])[1];
    row.value.classList.toggle('dim', !mode);
    note.textContent = privacyNote(key, mode, login);
    note.classList.remove('fail');
  };
  const failUnder = (key, text) => {
    rows[key].note.textContent = text;
    rows[key].note.classList.add('fail');
  };
  function privacyMenu(key, e) {
    if (!modes[key] || busy.has(key) || !hooks.menu) return;
    const title = PRIVACY.find((p) => p[0] === key)[1];
    hooks.menu(rows[key].row, title, MODES.map(([mode, label]) => ({
      label, current: mode === modes[key], run: () => setMode(key, mode),
    })), e);
  }
  function setMode(key, mode) {
    if (mode === modes[key] || busy.has(key)) return;
    const before = modes[key];
    modes[key] = mode;
    paintPrivacy(key);
    busy.add(key);
    const sent = key === 'find' ? invoke('set_find', { mode }) : invoke('set_privacy', { key, mode });
    say('настройки: ' + key + ' → ' + mode);
    sent.then((now) => {
      if (!live(g)) return;
      if (key === 'find' && typeof now === 'string' && now) modes.find = now;
      paintPrivacy(key);
    }, (err) => {
      if (!live(g)) return;
      modes[key] = before;
      paintPrivacy(key);
      failUnder(key, 'Не сохранилось: ' + errorText(err));
    }).finally(() => busy.delete(key));
  }

  const loaded = invoke('profile').catch(() => null).then((p) => {
    if (!live(g)) return;
    const user = p && p.user ? String(p.user) : '';
    who.textContent = user ? 'Вошёл: ' + user : 'Вошёл';
    login = loginOf(user);
  });
  loaded.then(() => Promise.all([
    invoke('contact_me').then((c) => {
      if (!live(g)) return;
      modes.find = (c && c.find) || 'all';
      paintPrivacy('find');
    }, (err) => { if (live(g)) failUnder('find', 'Не загрузилось: ' + errorText(err)); }),
    invoke('privacy_modes').then((list) => {
      if (!live(g)) return;
      ['write', 'groups', 'calls'].forEach((key, i) => {
        modes[key] = Array.isArray(list) && list[i] ? String(list[i]) : 'all';
        paintPrivacy(key);
      });
    }, (err) => {
      if (live(g)) for (const key of ['write', 'groups', 'calls']) failUnder(key, 'Не загрузилось: ' + errorText(err));
    }),
  ]));

  // --- the live part ---
  let shownKey = null;
  let users = null;
  const repaint = (snap) => {
    if (!snap) return;
    const k = liveKey(snap);
    if (k === shownKey) return;
    shownKey = k;
    paintAdmin(snap);
    const kv = keyValue(snap);
    keyRow.value.textContent = kv.text;
    keyRow.value.classList.toggle('warn', kv.warn);
    keyRow.value.classList.remove('dim');
    blocked.replaceChildren();
    const list = blockedRows(snap);
    if (!list.length) blocked.append(node('p', 'setNoteLine', NOBODY_BLOCKED));
    for (const b of list) {
      blocked.append(kit.person(b.user, b.name, b.avatar, '', (e) => {
        if (hooks.menu) hooks.menu(e.currentTarget, b.name, [{ label: 'Разблокировать', run: () => unblock(b.user) }], e);
      }));
    }
  };
  const unblock = (user) => invoke('block', { user, on: false }).then(() => hooks.notice('Разблокирован.'),
    (err) => Attach.alert('Не разблокировался', errorText(err)));
  function keyClick() {
    const snap = ctx.snap() || {};
    if (snap.phase === 'need_key') return hooks.toChats();
    Attach.alert('Ключ восстановления', snap.recovery === 'Enabled' ? KEY_ON : KEY_PHONE);
  }
  function paintAdmin(snap) {
    const room = adminRoom(snap);
    if (!room) {
      admin.replaceChildren();
      users = null;
      return;
    }
    if (admin.firstChild) return;
    const go = kit.action(null, 'Комната сервера', () => {
      const r = adminRoom(ctx.snap() || {});
      if (!r) return;
      say('настройки: комната сервера');
      hooks.toChats();
      if (hooks.openChat) hooks.openChat(r);
    });
    go.classList.add('setServerRoom');
    const head = kit.action(null, 'Пользователи Дрелта', () => toggleUsers(head));
    head.classList.add('setUsersHead');
    users = node('div', 'setUsers');
    users.hidden = true;
    admin.append(go, head, users);
  }
  function toggleUsers(head) {
    const label = head.querySelector('.pAccent');
    if (!users.hidden) {
      users.hidden = true;
      return;
    }
    label.textContent = 'Пользователи Дрелта — загружаю…';
    invoke('drelt_users').then((list) => {
      label.textContent = 'Пользователи Дрелта';
      if (!live(g) || !users) return;
      users.replaceChildren();
      const all = Array.isArray(list) ? list : [];
      if (!all.length) users.append(node('p', 'setNoteLine', NO_USERS));
      for (const u of all) users.append(userRow(u));
      users.hidden = false;
    }, (err) => {
      label.textContent = 'Пользователи Дрелта';
      Attach.alert('Список не загрузился', errorText(err));
    });
  }

  // --- sign-out ---
  function askLogout() {
    hooks.ask('Выйти из аккаунта?', LOGOUT_TEXT, [['Отмена', '', null], ['Выйти', 'danger primary', () => {
      hooks.notice('Выхожу…');
      invoke('logout').then(() => {
        ctx.clearMe();
        say('настройки: вышел из аккаунта');
        ctx.close();
        hooks.toChats();
        hooks.notice('Вышел из аккаунта.');
      }, (err) => Attach.alert('Не вышел', errorText(err)));
    }]]);
  }

  // --- devices ---
  const loadDevices = () => invoke('devices').then((list) => {
    if (!live(g)) return;
    devState.hidden = true;
    devList.replaceChildren(...(Array.isArray(list) ? list : []).map(deviceRow));
  }, (err) => {
    if (!live(g)) return;
    devState.hidden = false;
    devState.textContent = 'Не загрузилось: ' + errorText(err);
    devState.classList.add('fail');
  });
  function deviceRow(d) {
    const title = d.alias || d.name || d.id;
    const row = node('div', 'pRow setDevice');
    row.dataset.device = d.id;
    row.append(svgIcon(d.kind === 'computer' ? LAPTOP : PHONE, 'setDevIcon'));
    const main = node('div', 'pMain');
    const name = button('setDevName', 'Название устройства');
    name.append(node('span', 'pLabel', title), svgIcon(PENCIL, 'setPencil'));
    name.addEventListener('click', () => renameDevice(d));
    main.append(name, node('div', 'pNote', deviceSubtitle(d, ctx.now())));
    row.append(main);
    if (!d.mine) {
      const off = button('setStoreBtn setDevOff', '', 'Отключить');
      off.addEventListener('click', () => deviceOff(d, title));
      row.append(off);
    }
    return row;
  }
  function renameDevice(d) {
    kit.input({ title: 'Название устройства', hint: 'Пусто — снова «' + d.name + '»', ok: 'Сохранить', max: 40,
      value: d.alias || '', run: (alias, box) => {
        box.busy(true);
        invoke('device_alias', { id: d.id, alias }).then(() => {
          box.close();
          if (live(g)) loadDevices();
        }, (err) => {
          box.busy(false);
          box.status('Не сохранилось: ' + errorText(err));
        });
      } });
  }
  function deviceOff(d, title) {
    kit.input({ title: 'Отключить «' + title + '»?', hint: 'Пароль аккаунта', ok: 'Отключить', max: 200,
      password: true, note: OFF_NOTE, run: (password, box) => {
        if (!password) return box.status('Введи пароль аккаунта.');
        box.busy(true);
        invoke('device_off', { id: d.id, password }).then(() => {
          box.close();
          hooks.notice('«' + title + '» отключено.');
          if (live(g)) loadDevices();
        }, (err) => {
          box.busy(false);
          box.status(errorText(err));
        });
      } });
  }

  ctx.setRepaint(repaint);
  repaint(ctx.snap());
  loadDevices();
}

// One account of the administrator's list: the AI switch and the folding feature switches.
function userRow(u) {
  const user = String(u.user || '');
  const name = String(u.name || '').trim();
  const box = node('div', 'setUser');
  box.dataset.user = user;
  let busy = false;
  const sw = kit.toggle(name || user, u.ai === true, (on, back) => {
    if (busy) return back();
    busy = true;
    invoke('drelt_ai', { user, on }).then((now) => {
      if (typeof now === 'boolean' && now !== on) back();
    }, (err) => {
      back();
      Attach.alert('Не переключилось', errorText(err));
    }).finally(() => { busy = false; });
  });
  if (name) sw.main.append(node('div', 'pNote', user));
  let features = new Set(Array.isArray(u.features) ? u.features.map(String) : []);
  const head = button('setFeatHead', '');
  const fold = node('div', 'setFeats');
  fold.hidden = true;
  const label = () => { head.textContent = 'Доп. функции' + (features.size ? ' · ' + features.size : ''); };
  label();
  head.addEventListener('click', () => { fold.hidden = !fold.hidden; });
  for (const [feature, title] of FEATURES) {
    let running = false;
    const row = kit.toggle(title, features.has(feature), (on, back) => {
      if (running) return back();
      running = true;
      invoke('drelt_feature', { user, feature, on }).then((now) => {
        features = new Set(Array.isArray(now) ? now.map(String) : []);
        label();
        if (features.has(feature) !== on) back();
      }, (err) => {
        back();
        Attach.alert('Не переключилось', errorText(err));
      }).finally(() => { running = false; });
    });
    row.dataset.feature = feature;
    fold.append(row);
  }
  box.append(sw, head, fold);
  return box;
}
