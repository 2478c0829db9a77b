// The chat sheet: the page about the open chat that slides down from under the card's header. It shows the
// contact's card or the group sheet, starts every change of a group, and counts a group's join requests in
// a bar under the header. Every answer carries the generation it started with and is dropped when the
// sheet was redrawn or hidden meanwhile, so an answer for an earlier page or chat is never drawn.
import { invoke, say } from '../common/journal.js';
import { entry, node, button } from '../common/dom.js';
import { Attach, errorText } from '../chat/attach.js';
import { Media } from './media.js';
import * as Look from '../common/look.js';
import { onSignedOut } from '../common/session.js';

export const ROLE_OWNER = 2;
export const ROLE_ADMIN = 1;
export const ADMIN_LEVEL = 50;
export const ADDRESS_RULE = /^[a-z][a-z0-9_]{4,31}$/;
export const ADDRESS_WRONG = 'Адрес — от 5 до 32 знаков: латиница, цифры и «_», первая — буква.';
export const ALL = 'Все';
export const ADMINS = 'Только админы';
export const OPEN = 'Публичная';
export const PRIVATE = 'Приватная';
// Where group pages live, shown without a scheme: the program's default until a group link tells.
export const settings = { linkBase: 'dastrin.ru/g/' };

export function learnLinkBase(link) {
  const m = /^(?:https?:\/\/)?([^/\s]+\/g\/)/i.exec(String(link || ''));
  if (m) settings.linkBase = m[1];
}
export const timings = { hideMs: 170, laterMs: 800, pollMs: 30000, copiedMs: 1200 };

// What the sheet needs of the rest of the page; the panel fills these in.
export const hooks = {
  open: () => null,             // the open chat's row
  snap: () => null,             // the last polled snapshot
  closeChat: () => {},
  face: null,                   // (element, id, name, avatar): the panel's photo circle
  menu: null,                   // (x, y, title, items): a context menu; items {label, run, current, danger}
  ask: null,                    // (title, text, buttons): the question window
  writeTo: () => {},            // (user): open or start the direct chat
  notice: () => {},             // (text): a line over the chat list
  wrote: () => [],              // who wrote in the open chat's loaded timeline
};

// --- rules the pages follow ----------------------------------------------------------------------------

// The Telegram name as people paste it: links, hosts, an at sign and trailing slashes taken away.
export function cleanTelegram(raw) {
  return String(raw || '').trim().replace(/^https?:\/\//i, '').replace(/^www\./i, '')
    .replace(/^(t\.me|telegram\.me)\//i, '').replace(/^@/, '').replace(/\/+$/, '');
}

// A Telegram user name: a Latin letter, then letters, digits or "_", ending in a letter or digit; 5 to 32 in all.
export const telegramOk = (t) => t === '' || /^[A-Za-z][A-Za-z0-9_]{3,30}[A-Za-z0-9]$/.test(t);

export const telegramLink = (name) => 't.me/' + name;

// Address typing: lower case, and only a-z, 0-9 and "_".
export function addressTyped(text) {
  return String(text).toLowerCase().replace(/[^a-z0-9_]/g, '');
}

export function memberNote(m, me) {
  const parts = [];
  if (m.user === me) parts.push('это ты');
  if (m.invited) parts.push('позван');
  else if (m.role === ROLE_OWNER) parts.push('владелец');
  else if (m.role === ROLE_ADMIN) parts.push('админ');
  if (m.app) parts.push(m.app);
  return parts.join(' · ');
}

const nameOf = (m) => m.name || m.user;

// The member menu's entries (labels and what they do), or null for me.
export function memberMenu(sheet, m, me) {
  if (m.user === me) return null;
  const r = sheet.rights;
  const below = m.level < r.level;
  const items = [{ label: 'Написать лично', act: 'write' }];
  if (r.roles && below && !m.invited)
    items.push({ label: m.role === ROLE_ADMIN ? 'Снять админа' : 'Сделать админом', act: 'admin' });
  if (r.kick && below)
    items.push(m.invited ? { label: 'Отозвать приглашение', act: 'kick' }
      : { label: 'Удалить из группы', act: 'kick', danger: true });
  return items;
}

// How "Ссылка на группу" behaves: ask the server, show the group's open link, or not offered.
export function linkWay(sheet) {
  if (sheet.rights.level >= ADMIN_LEVEL) return 'ask';
  if (sheet.open && sheet.link) return 'open';
  return null;
}

export function linkBox(link, open) {
  if (open) {
    return { text: link + '\n\nГруппа публичная: кто откроет ссылку, вступит сразу.', buttons: ['Скопировать'] };
  }
  return { text: link + '\n\nКто откроет ссылку, отправит заявку. Одобряют её админы.',
    buttons: ['Сбросить ссылку', 'Скопировать'] };
}

// --- state ---------------------------------------------------------------------------------------------

const st = {
  room: null,
  page: 0,
  up: false,
  gen: 0,
  head: null,        // {name, photo} of the drawn group page
  topic: '',
  hideTimer: 0,
  me: null,          // a promise of my user id
  poll: { room: null, timer: 0 },
  watched: null,
  inviting: false,
};

const $ = (id) => globalThis.document.getElementById(id);

function myId() {
  if (!st.me) st.me = invoke('me').then((v) => String(v || ''), () => '');
  return st.me;
}

function rowOf(id) {
  const snap = hooks.snap();
  const row = snap && Array.isArray(snap.rooms) ? snap.rooms.find((r) => r.id === id) : null;
  if (row) return row;
  const open = hooks.open();
  return open && open.id === id ? open : null;
}

const shownName = (row) => row.real || row.name;
const isGroup = (row) => !row.dm && !row.saved;

function alertOf(title) {
  return (e) => Attach.alert(title, errorText(e));
}

// --- the services the sheet uses, with plain stand-ins until the page gives its own -------------------

function face(el, id, name, avatar) {
  if (hooks.face) return hooks.face(el, id, name, avatar);
  const first = [...String(name || '').trim()].find((c) => /[\p{L}\p{N}]/u.test(c));
  el.textContent = first ? first.toUpperCase() : '#';
  if (avatar) {
    invoke('avatar', { mxc: avatar }).then((url) => {
      if (!url) return;
      const img = node('img', 'faceImg');
      img.alt = '';
      img.src = String(url);
      el.replaceChildren(img);
    }, () => {});
  }
}

function closeMenu() {
  const menu = $('menu');
  if (menu) menu.hidden = true;
}

export function menu(x, y, title, items) {
  if (hooks.menu) return hooks.menu(x, y, title, items, opener);
  const box = $('menu');
  box.replaceChildren();
  if (title) box.append(node('div', 'menuTitle', title));
  for (const it of items) {
    const b = button('menuItem' + (it.current ? ' current' : '') + (it.danger ? ' danger' : ''), '', it.label);
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      closeMenu();
      it.run();
    });
    box.append(b);
  }
  box.style.left = Math.max(4, Math.min(x, globalThis.innerWidth - 200)) + 'px';
  box.style.top = Math.max(4, y) + 'px';
  box.hidden = false;
  const away = (e) => {
    if (box.contains(e.target)) return;
    closeMenu();
    globalThis.document.removeEventListener('pointerdown', away, true);
  };
  globalThis.document.addEventListener('pointerdown', away, true);
}

// buttons: [label, classes, action or none]; every button closes the window, the last one takes the focus.
function ask(title, text, buttons) {
  if (hooks.ask) return hooks.ask(title, text, buttons);
  const old = $('peerAsk');
  if (old) old.remove();
  const box = node('div', 'dangerBox');
  box.id = 'peerAsk';
  box.setAttribute('role', 'dialog');
  const card = node('div', 'dangerCard askCard');
  card.append(node('h3', 'askTitle', title), node('p', 'askText', text));
  const row = node('div', 'askButtons');
  let last = null;
  for (const [label, cls, run] of buttons) {
    const b = button(cls || '', '', label);
    b.addEventListener('click', () => {
      box.remove();
      if (run) run();
    });
    row.append(b);
    last = b;
  }
  card.append(row);
  box.append(card);
  box.addEventListener('click', (e) => { if (e.target === box) box.remove(); });
  globalThis.document.body.append(box);
  if (last) last.focus();
}

// Where a menu opens, and the event that opened it, so the page's menu can keep that click to itself.
let opener = null;
const at = (e) => {
  opener = e || null;
  return [e && e.clientX ? e.clientX : 40, e && e.clientY ? e.clientY : 80];
};

// --- row builders (kit) --------------------------------------------------------------------------------

function text(cls, t) {
  return node('div', cls, t);
}

function field(label, value, empty, icon, run) {
  const row = node('div', 'pRow pField' + (run ? ' click' : ''));
  const main = node('div', 'pMain');
  main.append(node('div', 'pLabel', label));
  const v = node('div', 'pValue' + (empty ? ' dim' : ''), value);
  main.append(v);
  row.append(main);
  row.value = v;
  if (icon) row.append(icon);
  if (run) row.addEventListener('click', (e) => run(e, row));
  return row;
}

function action(icon, label, run) {
  const row = button('pRow pAction', label);
  if (icon) row.append(icon);
  row.append(node('span', 'pAccent', label));
  row.addEventListener('click', (e) => run(e, row));
  return row;
}

function caption(t) {
  return node('div', 'pCaption', t);
}

function toggle(title, on, change) {
  const row = node('div', 'pRow pToggle');
  const main = node('div', 'pMain');
  main.append(node('div', 'pLabel', title));
  row.append(main);
  row.main = main;
  const sw = button('pSwitch', title);
  sw.setAttribute('role', 'switch');
  const set = (v) => {
    sw.setAttribute('aria-checked', v ? 'true' : 'false');
    sw.classList.toggle('on', v);
  };
  set(on);
  row.append(sw);
  row.switch = sw;
  row.addEventListener('click', () => {
    const now = sw.getAttribute('aria-checked') !== 'true';
    set(now);
    change(now, () => set(!now));
  });
  return row;
}

function person(user, name, avatar, note, run) {
  const row = node('div', 'pRow pPerson' + (run ? ' click' : ''));
  row.dataset.user = user;
  const ava = node('div', 'ava pAva');
  face(ava, user, name || user, avatar);
  const main = node('div', 'pMain');
  main.append(node('div', 'pName', name || user));
  if (note) main.append(node('div', 'pNote', note));
  row.append(ava, main);
  if (run) {
    row.addEventListener('click', (e) => run(e));
    row.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      run(e);
    });
  }
  return row;
}

// The field dialog. The value given to run is trimmed, except a password.
let dialog = null;

function closeInput() {
  const box = $('peerInput');
  if (!box || box.hidden) return false;
  box.hidden = true;
  $('pinField').value = '';
  $('pinArea').value = '';
  dialog = null;
  return true;
}

function input(o) {
  const box = $('peerInput');
  const one = $('pinField');
  const area = $('pinArea');
  const el = o.multi ? area : one;
  $('pinTitle').textContent = o.title || '';
  one.hidden = !!o.multi;
  area.hidden = !o.multi;
  one.type = o.password ? 'password' : 'text';
  el.placeholder = o.hint || '';
  el.maxLength = o.max || 524288;
  el.value = o.value || '';
  const note = $('pinNote');
  note.textContent = o.note || '';
  note.classList.remove('err');
  $('pinOk').textContent = o.ok || 'Сохранить';
  $('pinOk').disabled = false;
  const handle = {
    status(t) {
      note.textContent = t;
      note.classList.add('err');
    },
    note(t) {
      note.textContent = t;
      note.classList.remove('err');
    },
    busy(on) { $('pinOk').disabled = !!on; },
    close: closeInput,
  };
  dialog = { o, el, handle };
  box.hidden = false;
  el.focus();
  return handle;
}

function inputOk() {
  if (!dialog || $('pinOk').disabled) return;
  const { o, el, handle } = dialog;
  o.run(o.password ? el.value : el.value.trim(), handle);
}

function wireInput() {
  const box = $('peerInput');
  $('pinOk').addEventListener('click', inputOk);
  $('pinCancel').addEventListener('click', closeInput);
  box.addEventListener('click', (e) => { if (e.target === box) closeInput(); });
  $('pinField').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      inputOk();
    }
  });
  $('pinArea').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.ctrlKey) {
      e.preventDefault();
      inputOk();
    }
  });
  $('pinField').addEventListener('input', () => {
    if (!dialog || !dialog.o.address) return;
    const el = $('pinField');
    const typed = addressTyped(el.value);
    if (typed !== el.value) el.value = typed;
  });
}

export const kit = { text, field, action, caption, toggle, input, person };

// --- opening and closing -------------------------------------------------------------------------------

function arrowTitle(row) {
  const up = st.up;
  return (up ? 'Закрыть ' : 'Открыть ') + (row && row.saved ? 'галерею' : 'сведения о чате');
}

function setArrow() {
  const arrow = $('peerArrow');
  if (!arrow) return;
  const row = hooks.open();
  arrow.classList.toggle('up', st.up);
  arrow.title = arrowTitle(row);
  arrow.setAttribute('aria-label', arrow.title);
}

function headerClick() {
  const row = hooks.open();
  if (!row || row.invite) return;
  if (st.up && st.room === row.id) {
    say('лист чата: закрыт из шапки');
    return hide(false);
  }
  show(row.id, 0);
}

function show(room, page) {
  clearTimeout(st.hideTimer);
  st.hideTimer = 0;
  st.room = room;
  st.page = page;
  st.up = true;
  Media.reset();
  const sheet = $('peer');
  const head = globalThis.document.querySelector('#card .cardHead');
  if (head) sheet.style.top = head.offsetHeight + 'px';
  sheet.hidden = false;
  setArrow();
  draw();
  globalThis.requestAnimationFrame(() => { if (st.up) sheet.classList.add('in'); });
  const row = rowOf(room);
  say('лист чата: ' + (row && row.dm ? 'личный' : 'группа'));
}

export function hide(now) {
  if (!st.up) return;
  st.up = false;
  Media.release();
  st.gen++;
  st.head = null;
  closeInput();
  closeInvite();
  setArrow();
  const sheet = $('peer');
  sheet.classList.remove('in');
  clearTimeout(st.hideTimer);
  if (now) {
    sheet.hidden = true;
    return;
  }
  st.hideTimer = setTimeout(() => {
    st.hideTimer = 0;
    if (!st.up) sheet.hidden = true;
  }, timings.hideMs);
}

// A press and a release both on the free background hide; a selection that ends there does not.
function wireOutside() {
  const sheet = $('peer');
  let pressed = false;
  sheet.addEventListener('pointerdown', (e) => { pressed = e.target === sheet; });
  sheet.addEventListener('pointerup', (e) => {
    const both = pressed && e.target === sheet;
    pressed = false;
    if (!both) return;
    say('лист чата: закрыт щелчком мимо');
    hide(false);
  });
}

// --- drawing -------------------------------------------------------------------------------------------

function draw() {
  const row = rowOf(st.room);
  if (!row) return hide(true);
  st.gen++;
  st.head = null;
  Media.release();
  const body = $('peerBody');
  body.replaceChildren();
  body.scrollTop = 0;
  const tabs = $('peerTabs');
  if (row.saved) {
    tabs.hidden = true;
    return Media.render(body, true);
  }
  drawTabs(row);
  if (st.page === 2) return Media.render(body, false);
  if (st.page === 1) return row.dm ? directSettings(row, body) : groupSettings(row, body);
  return row.dm ? contactPage(row, body) : groupPage(row, body);
}

function drawTabs(row) {
  const tabs = $('peerTabs');
  tabs.hidden = false;
  tabs.replaceChildren();
  const titles = row.dm ? ['О контакте', 'Настройка чата', 'Медиа'] : ['О группе', 'Настройка', 'Медиа', 'Выйти'];
  titles.forEach((t, i) => {
    const b = button('peerTab' + (i === st.page ? ' current' : ''), '', t);
    b.dataset.page = String(i);
    b.addEventListener('click', () => {
      if (i === 3) return leave(row.id);
      if (i === st.page) return;
      st.page = i;
      Media.reset();
      draw();
    });
    tabs.append(b);
  });
}

// Redraw a little later, when nothing else was drawn meanwhile; the request count at once.
function later() {
  const gen = st.gen;
  setTimeout(() => { if (gen === st.gen && st.up) draw(); }, timings.laterMs);
  pollOnce();
}

const current = (gen) => gen === st.gen;

function heading(row, body, clickName, clickPhoto) {
  const head = node('div', 'pHead');
  const photo = node('div', 'ava pBig' + (row.dm ? '' : ' group'));
  face(photo, row.id, shownName(row), row.avatar);
  const name = node('div', 'pTitle', shownName(row));
  head.append(photo);
  const words = node('div', 'pWords');
  words.append(name);
  head.append(words);
  if (clickPhoto) {
    photo.classList.add('click');
    photo.addEventListener('click', clickPhoto);
  }
  if (clickName) {
    name.classList.add('click', 'pencil');
    name.addEventListener('click', clickName);
  }
  body.append(head);
  return { head, photo, name, words };
}

function copy(textToCopy, row) {
  invoke('copy_text', { text: textToCopy }).then(() => {
    if (!row || !row.value) return;
    const was = row.value.textContent;
    row.value.textContent = 'скопировано';
    setTimeout(() => { row.value.textContent = was; }, timings.copiedMs);
  }, alertOf('Не скопировалось'));
}

function copyIcon(run) {
  const b = button('pIcon', 'Скопировать', '⧉');
  b.title = 'Скопировать';
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    run();
  });
  return b;
}

// --- the contact page ----------------------------------------------------------------------------------

function contactPage(row, body) {
  const gen = st.gen;
  const h = heading(row, body);
  h.words.append(node('div', 'pSub', row.peer || ''));
  const alias = row.real ? row.name : '';
  body.append(field('Псевдоним', alias || 'не задан', !alias, null, () => input({
    title: 'Псевдоним', hint: 'Пусто — снова «' + shownName(row) + '»', ok: 'Сохранить', max: 60, value: alias,
    run(value, dlg) {
      dlg.busy(true);
      invoke('set_alias', { user: row.peer, alias: value }).then(() => {
        dlg.close();
        later();
      }, (e) => {
        dlg.busy(false);
        dlg.status('Не сохранилось: ' + errorText(e));
      });
    },
  })));
  const wait = text('pWait', 'Загружаю…');
  body.append(wait);
  invoke('contact_of', { user: row.peer }).then((card) => {
    if (!current(gen)) return;
    const c = card || {};
    const phone = String(c.phone || '').trim();
    const tg = cleanTelegram(c.tg);
    const about = String(c.about || '').trim();
    const rows = [];
    if (!phone && !tg && !about) {
      wait.replaceWith(text('pNote', 'Телефон, Telegram и «о себе» собеседник тебе не показывает.'));
      return;
    }
    if (phone) {
      const r = field('Телефон', phone, false, copyIcon(() => copy(phone, r)), () => copy(phone, r));
      rows.push(r);
    }
    // Only a valid name becomes a link; anything else the contact wrote stays text.
    if (tg && telegramOk(tg)) {
      const r = field('Telegram', telegramLink(tg), false, copyIcon(() => copy('@' + tg, r)),
        () => invoke('open_link', { url: 'https://' + telegramLink(tg) }).catch(alertOf('Ссылка не открылась')));
      r.value.classList.add('pAccent');
      rows.push(r);
    } else if (tg) {
      rows.push(field('Telegram', '@' + tg, false));
    }
    if (about) rows.push(field('О себе', about, false));
    wait.replaceWith(...rows);
  }, (e) => {
    if (current(gen)) wait.textContent = 'Не загрузилось: ' + errorText(e);
  });
}

// --- direct-chat settings ------------------------------------------------------------------------------

const SHOWN = [['Телефон', 'phone'], ['Telegram', 'tg'], ['О себе', 'about']];

function directSettings(row, body) {
  const gen = st.gen;
  wallpaper(row, body);
  body.append(caption('Что видит ' + (row.name || shownName(row))));
  body.append(text('pNote', 'Имя, фото и адрес видны всегда.'));
  const wait = text('pWait', 'Загружаю…');
  body.append(wait);
  Promise.all([invoke('contact_me'), invoke('contact_show', { user: row.peer, fields: null })]).then(([mine, shown]) => {
    if (!current(gen)) return;
    let list = Array.isArray(shown) ? shown.slice() : [];
    const m = mine || {};
    const note = text('pNote err', '');
    const rows = SHOWN.map(([title, key]) => {
      const value = key === 'tg' ? (m.tg ? '@' + cleanTelegram(m.tg) : '') : String(m[key] || '').trim();
      const r = toggle(title, list.includes(key), (on, back) => {
        const before = list;
        list = on ? [...before.filter((k) => k !== key), key] : before.filter((k) => k !== key);
        note.textContent = '';
        invoke('contact_show', { user: row.peer, fields: list }).catch((e) => {
          list = before;
          back();
          note.textContent = 'Не сохранилось: ' + errorText(e);
        });
      });
      r.dataset.key = key;
      r.main.append(node('div', 'pNote' + (value ? '' : ' dim'), value || 'не заполнено — «О себе» в настройках'));
      return r;
    });
    wait.replaceWith(...rows, note);
  }, (e) => {
    if (current(gen)) wait.textContent = 'Не загрузилось: ' + errorText(e);
  });
}

// The chat's own wallpaper, kept per computer: "Как везде", the built-in ones and its own photo.
export function wallNote(kind) {
  if (kind === null || kind === undefined) return 'Выбрано: как во всех чатах';
  if (kind === Look.PHOTO) return 'Выбрано: своё фото';
  const w = Look.WALLS.find(([k]) => k === kind);
  return 'Выбрано: ' + (w ? w[1] : kind).toLowerCase();
}

function wallpaper(row, body) {
  body.append(caption('Обои этого чата'));
  const box = node('div', 'pWalls');
  const note = text('pNote', '');
  body.append(box, note);
  const gen = st.gen;
  const draw = () => {
    const now = Look.roomWall(row.id);
    box.replaceChildren();
    const cells = [[null, 'Как везде'], ...Look.WALLS, [Look.PHOTO, 'Своё фото']];
    for (const [kind, label] of cells) {
      const cell = button('pWall' + (kind === now ? ' current' : ''), label);
      cell.dataset.wall = kind === null ? 'default' : kind || 'none';
      cell.title = label;
      const pic = node('span', 'pWallPic');
      cell.append(pic, node('span', 'pWallName', label));
      try {
        Look.tile(kind === null ? Look.wall() : kind, pic, 48, row.id);
      } catch {
        // A tile that cannot draw stays plain.
      }
      cell.addEventListener('click', () => {
        const run = kind === Look.PHOTO && (!Look.hasRoomPhoto(row.id) || now === Look.PHOTO)
          ? Look.pickRoomPhoto(row.id) : Look.setRoomWall(row.id, kind);
        Promise.resolve(run).then(() => { if (current(gen)) draw(); }, (e) => {
          if (current(gen)) draw();
          Attach.alert('Не сохранилось', errorText(e));
        });
      });
      box.append(cell);
    }
    note.textContent = wallNote(now);
  };
  draw();
  // The chat's own photo is read only when it is the chat's choice; "Своё фото" picks one otherwise.
  if (Look.roomWall(row.id) === Look.PHOTO && !Look.hasRoomPhoto(row.id))
    Look.loadRoomPhoto(row.id).then(() => { if (current(gen)) draw(); }, () => {});
}

// --- the group page ------------------------------------------------------------------------------------

function groupPage(row, body) {
  const gen = st.gen;
  const wait = text('pWait', 'Загружаю участников…');
  const open = hooks.open();
  const wrote = open && open.id === row.id ? [...new Set(hooks.wrote().filter(Boolean))] : [];
  const h = heading(row, body);
  st.head = { name: h.name, photo: h.photo };
  body.append(wait);
  Promise.all([invoke('group_info', { room: row.id, wrote }), myId()]).then(([sheet, me]) => {
    if (!current(gen)) return;
    wait.remove();
    drawGroup(row, body, h, sheet, me, gen);
  }, (e) => {
    if (current(gen)) wait.textContent = 'Не загрузилось: ' + errorText(e);
  });
}

function drawGroup(row, body, h, sheet, me, gen) {
  const r = sheet.rights;
  learnLinkBase(sheet.link);
  st.topic = sheet.topic || '';
  if (r.edit) {
    h.photo.classList.add('click');
    h.photo.addEventListener('click', (e) => photoMenu(row, e));
    h.name.classList.add('click', 'pencil');
    h.name.addEventListener('click', () => rename(row, h.name));
    const topic = field('Описание', st.topic || 'нет', !st.topic, null, () => editTopic(row, topic));
    topic.classList.add('pTopic');
    body.append(topic);
  } else if (st.topic) {
    body.append(text('pTopicText', st.topic));
  }
  body.append(toggle('Уведомления', !sheet.muted, (on, back) => {
    invoke('set_muted', { room: row.id, muted: !on }).catch((e) => {
      back();
      Attach.alert('Не сохранилось', errorText(e));
    });
  }));
  if (sheet.knocks.length) {
    body.append(caption('Заявки · ' + sheet.knocks.length));
    for (const k of sheet.knocks) {
      const el = entry('анкета: просьбы', k && k.user, () =>
        person(k.user, k.name, k.avatar, 'просится в группу', (e) => knockMenu(row, k, e)), () => k.name);
      if (el) body.append(el);
    }
  }
  body.append(caption('Участники · ' + sheet.count));
  if (r.invite) body.append(action(null, 'Пригласить', () => inviteDialog(row, sheet)));
  const way = linkWay(sheet);
  if (way) {
    body.append(action(null, 'Ссылка на группу', () => {
      if (way === 'open') return showLink(row, sheet.link, true);
      askLink(row, false, sheet.open);
    }));
  }
  if (!sheet.hidden) {
    for (const m of sheet.members) {
      const el = entry('анкета: участники', m && m.user, () => {
        const items = memberMenu(sheet, m, me);
        return person(m.user, m.name, m.avatar, memberNote(m, me), items ? (e) => openMemberMenu(row, m, items, e) : null);
      }, () => m.name);
      if (el) body.append(el);
    }
  }
  if (r.rights) {
    body.append(caption('Права участников'));
    const rows = [['Кто пишет', 'writeAll', 0], ['Кто зовёт людей', 'inviteAll', 1],
      ['Кто меняет название, фото и описание', 'editAll', 2], ['Кто начинает звонок', 'callAll', 3]];
    for (const [title, key, which] of rows) body.append(rightRow(row, title, r[key], which, gen));
  }
}

function rightRow(row, title, all, which, gen) {
  let now = all;
  let busy = false;
  const r = field(title, now ? ALL : ADMINS, false, null, (e) => {
    if (busy) return;
    menu(...at(e), title, [ALL, ADMINS].map((label) => ({ label, current: (label === ALL) === now, run() {
      const want = label === ALL;
      if (want === now || busy) return;
      busy = true;
      r.value.textContent = 'Сохраняю…';
      invoke('group_right', { room: row.id, which, all: want }).then(() => {
        now = want;
      }, (err) => Attach.alert('Не сохранилось', errorText(err))).finally(() => {
        busy = false;
        if (current(gen)) r.value.textContent = now ? ALL : ADMINS;
      });
    } })));
  });
  r.dataset.which = String(which);
  return r;
}

function openMemberMenu(row, m, items, e) {
  menu(...at(e), nameOf(m), items.map((it) => ({ label: it.label, danger: it.danger, run() {
    if (it.act === 'write') {
      hide(true);
      return hooks.writeTo(m.user);
    }
    if (it.act === 'admin') {
      return invoke('group_admin', { room: row.id, user: m.user, admin: m.role !== ROLE_ADMIN })
        .then(later, alertOf('Не получилось'));
    }
    const q = m.invited ? ['Отозвать приглашение для «' + nameOf(m) + '»?', 'Отозвать']
      : ['Удалить «' + nameOf(m) + '» из группы?', 'Удалить'];
    ask(q[0], 'Позвать снова можно через «Пригласить».', [['Отмена', '', null], [q[1], 'danger primary', () =>
      invoke('group_kick', { room: row.id, user: m.user }).then(later, alertOf('Не получилось'))]]);
  } })));
}

function knockMenu(row, k, e) {
  menu(...at(e), nameOf(k), [
    { label: 'Принять в группу', current: true,
      run: () => invoke('group_invite', { room: row.id, user: k.user }).then(later, alertOf('Не принялось')) },
    { label: 'Отклонить',
      run: () => invoke('group_kick', { room: row.id, user: k.user }).then(later, alertOf('Не отклонилось')) },
  ]);
}

function showLink(row, link, open) {
  const box = linkBox(link, open);
  const buttons = [];
  if (!open) {
    buttons.push(['Сбросить ссылку', '', () => ask('Сбросить ссылку?',
      'Старая ссылка перестанет работать, вместо неё будет новая. Заявки, которые уже пришли, останутся.',
      [['Отмена', '', null], ['Сбросить', 'primary', () => askLink(row, true, false)]])]);
  }
  buttons.push(['Скопировать', 'primary', () => copy(link, null)]);
  ask('Ссылка на группу', box.text, buttons);
}

// A public group's link is its address, which joins at once and has nothing to reset.
function askLink(row, reset, open) {
  invoke('group_link', { room: row.id, reset }).then((link) => {
    learnLinkBase(link);
    showLink(row, String(link), open);
  },
    alertOf('Ссылка не создалась'));
}

function rename(row, nameEl) {
  input({ title: 'Название группы', hint: 'Название', ok: 'Сохранить', max: 60, value: nameEl.textContent,
    run(value, dlg) {
      if (!value) return dlg.status('Впиши название.');
      dlg.busy(true);
      invoke('group_name', { room: row.id, name: value }).then(() => {
        dlg.close();
        nameEl.textContent = value;
      }, (e) => {
        dlg.busy(false);
        dlg.status('Не сохранилось: ' + errorText(e));
      });
    } });
}

function editTopic(row, topicRow) {
  input({ title: 'Описание группы', hint: 'Пусто — без описания', ok: 'Сохранить', max: 250, value: st.topic,
    multi: true, run(value, dlg) {
      dlg.busy(true);
      invoke('group_topic', { room: row.id, topic: value }).then(() => {
        dlg.close();
        st.topic = value;
        topicRow.value.textContent = value || 'нет';
        topicRow.value.classList.toggle('dim', !value);
      }, (e) => {
        dlg.busy(false);
        dlg.status('Не сохранилось: ' + errorText(e));
      });
    } });
}

function photoMenu(row, e) {
  const items = [{ label: 'Выбрать фото', run() {
    invoke('pick', { many: false }).then((paths) => {
      const path = Array.isArray(paths) ? paths[0] : null;
      if (!path) return;
      invoke('group_photo', { room: row.id, path }).then(later, alertOf('Фото не поставилось'));
    }, alertOf('Фото не выбралось'));
  } }];
  if (row.avatar) {
    items.push({ label: 'Убрать фото', danger: true,
      run: () => invoke('group_photo', { room: row.id, path: null }).then(later, alertOf('Фото не убралось')) });
  }
  menu(...at(e), 'Фото группы', items);
}

// --- the invitation dialog -----------------------------------------------------------------------------

function closeInvite() {
  const box = $('peerInvite');
  if (!box || box.hidden) return false;
  box.hidden = true;
  $('pinvList').replaceChildren();
  st.inviting = false;
  return true;
}

function inviteDialog(row, sheet) {
  const gen = st.gen;
  const box = $('peerInvite');
  const list = $('pinvList');
  const note = $('pinvNote');
  list.replaceChildren();
  note.textContent = 'Загружаю…';
  st.inviting = false;
  box.hidden = false;
  $('pinvAddr').onclick = () => {
    closeInvite();
    inviteByAddress(row);
  };
  invoke('contacts').then((all) => {
    if (!current(gen) || box.hidden) return;
    const inside = new Set(sheet.inside || []);
    const left = (Array.isArray(all) ? all : []).filter((c) => !inside.has(c.user));
    note.textContent = left.length ? '' : 'Все твои контакты уже в группе — позови по адресу.';
    for (const c of left) {
      list.append(person(c.user, c.name, c.avatar, c.user, () => {
        if (st.inviting) return;
        st.inviting = true;
        note.textContent = 'Зову…';
        invoke('group_invite', { room: row.id, user: c.user }).then(() => {
          closeInvite();
          later();
        }, (e) => {
          st.inviting = false;
          note.textContent = 'Не позвал: ' + errorText(e);
        });
      }));
    }
  }, (e) => {
    if (current(gen)) note.textContent = 'Не загрузилось: ' + errorText(e);
  });
}

function inviteByAddress(row) {
  input({ title: 'Пригласить по адресу', hint: 'Адрес: имя на нашем сервере или @имя:сервер', ok: 'Позвать',
    max: 255, run(value, dlg) {
      if (!value || value === '@') return dlg.status('Впиши адрес.');
      dlg.busy(true);
      invoke('group_invite', { room: row.id, user: value }).then(() => {
        dlg.close();
        later();
      }, (e) => {
        dlg.busy(false);
        dlg.status('Не позвал: ' + errorText(e));
      });
    } });
}

// --- group settings ------------------------------------------------------------------------------------

const DM_MODES = [['all', 'Всем участникам', 'Любой участник группы может начать со мной личный чат.'],
  ['contacts', 'Только контактам', 'Из участников группы личный чат со мной начнут только мои контакты.'],
  ['', 'Как в общих настройках', 'Как в «Кто может писать мне» в настройках мессенджера.']];

function groupSettings(row, body) {
  const gen = st.gen;
  wallpaper(row, body);
  const dmBox = node('div', 'pBlock');
  const kindBox = node('div', 'pBlock');
  body.append(dmBox, kindBox);
  invoke('room_dm_mode', { room: row.id }).then((mode) => {
    if (current(gen)) dmBlock(row, dmBox, String(mode || ''));
  }, () => {});
  invoke('group_kind', { room: row.id }).then((kind) => {
    if (current(gen) && kind && kind.admin) kindBlock(row, kindBox, kind, gen);
  }, () => {});
}

function dmBlock(row, box, mode) {
  const [, label, note] = DM_MODES.find((m) => m[0] === mode) || DM_MODES[2];
  const r = field('Кто из участников может писать мне лично', label, false, null, (e) => {
    menu(...at(e), 'Личные сообщения от участников', DM_MODES.map(([key, l]) => ({ label: l, current: key === mode,
      run() {
        if (key === mode) return;
        invoke('set_room_dm_mode', { room: row.id, mode: key }).then(() => { if (st.up) draw(); },
          alertOf('Не сохранилось'));
      } })));
  });
  box.replaceChildren(caption('Личные сообщения'), r, text('pNote', note));
}

const FLAGS = [
  ['Новым видна история', 'history', null,
    'Кого позовут или чью заявку примут, увидят переписку до своего вступления.',
    'Новые участники видят переписку с момента вступления.'],
  ['Участников видят только админы', 'hide', 'hide_members',
    'Остальные видят только число участников. В других приложениях Matrix список виден: его получает каждый участник.',
    'Список участников видят все.'],
  ['Запрет снимков экрана и пересылки', 'secure', 'secure',
    'Окно группы не снимается, сообщения не пересылаются, не копируются и не скачиваются. В других приложениях ' +
    'Matrix запрета нет, и от съёмки другим телефоном он не спасает. На компьютере окно снять можно: в Linux ' +
    'такого запрета нет.',
    'Сообщения можно пересылать, копировать и скачивать.'],
];

function kindBlock(row, box, kind, gen) {
  box.append(caption('Тип группы'));
  box.append(field('Кто может вступить', kind.open ? OPEN : PRIVATE, false, null, (e) => {
    menu(...at(e), 'Тип группы', [OPEN, PRIVATE].map((label) => ({ label, current: (label === OPEN) === kind.open,
      run() {
        if ((label === OPEN) === kind.open) return;
        if (label === OPEN) return addressDialog(row, kind);
        ask('Сделать группу приватной?', 'Её адрес перестанет работать, в поиске Дрелта группы не будет. Вступать ' +
          'будут по приглашению, а ссылку с заявкой можно создать в «О группе».', [['Отмена', '', null],
          ['Сделать приватной', 'primary', () => invoke('group_type', { room: row.id, address: null })
            .then(later, alertOf('Не сохранилось'))]]);
      } })));
  }));
  box.append(text('pNote', kind.open ? 'Группу находят в поиске Дрелта по названию и адресу, вступают в неё сразу.'
    : 'Вступают по приглашению или по ссылке с заявкой, которую одобряет админ.'));
  if (kind.open && kind.address) {
    box.append(field('Адрес', settings.linkBase + kind.address, false, null, () => addressDialog(row, kind)));
  }
  for (const [title, key, flag, onNote, offNote] of FLAGS) {
    const note = text('pNote', kind[key] ? onNote : offNote);
    const t = toggle(title, !!kind[key], (on, back) => {
      note.textContent = on ? onNote : offNote;
      const sent = flag ? invoke('group_flag', { room: row.id, key: flag, on })
        : invoke('group_history', { room: row.id, on });
      sent.catch((e) => {
        back();
        if (current(gen)) note.textContent = on ? offNote : onNote;
        Attach.alert('Не сохранилось', errorText(e));
      });
    });
    t.dataset.key = key;
    box.append(t, note);
  }
}

// The address the user typed, checked: null when it just closes, else the address or an error.
export function addressCheck(typed, current) {
  const value = String(typed).toLowerCase();
  if (current && value === current) return { close: true };
  if (!ADDRESS_RULE.test(value)) return { error: ADDRESS_WRONG };
  return { address: value };
}

function addressDialog(row, kind) {
  const had = kind.address || '';
  input({ title: had ? 'Адрес группы' : 'Сделать группу публичной', hint: 'адрес: латиница, цифры и «_»',
    ok: 'Сохранить', max: 32, address: true, value: had,
    note: had ? 'Прежний адрес перестанет работать.' : 'Ссылка будет ' + settings.linkBase +
      'адрес. Группу начнут находить в поиске Дрелта, вступать в неё — сразу.',
    run(value, dlg) {
      const c = addressCheck(value, had);
      if (c.close) return dlg.close();
      if (c.error) return dlg.status(c.error);
      dlg.busy(true);
      invoke('group_type', { room: row.id, address: c.address }).then(() => {
        dlg.close();
        later();
      }, (e) => {
        dlg.busy(false);
        dlg.status('Не сохранилось: ' + errorText(e));
      });
    } });
}

// --- leaving -------------------------------------------------------------------------------------------

function leave(room) {
  const row = rowOf(room);
  if (!row) return;
  const name = shownName(row);
  invoke('chat_owner', { room }).then((v) => v === true, () => false).then((owner) => {
    if (!st.up || st.room !== room) return;
    const go = (all) => () => {
      hide(true);
      const open = hooks.open();
      if (open && open.id === room) hooks.closeChat();
      invoke('remove_chat', { room, all }).then(
        () => hooks.notice(all ? 'Группа «' + name + '» удалена.' : 'Ты больше не в группе «' + name + '».'),
        (e) => hooks.notice(errorText(e)));
    };
    const buttons = [['Отмена', '', null], ['Выйти', owner ? '' : 'danger primary', go(false)]];
    if (owner) {
      buttons.push(['Удалить группу', 'danger primary', () => ask('Удалить группу «' + name + '»?',
        'Переписка сотрётся у всех, участники выйдут, ссылка перестанет работать. Вернуть группу нельзя.',
        [['Отмена', '', null], ['Удалить', 'danger primary', go(true)]])]);
    }
    ask('Выйти из группы «' + name + '»?', 'Переписка у остальных останется. Вернуться можно, только если позовут снова.',
      buttons);
  });
}

// --- the join-request bar ------------------------------------------------------------------------------

function pollOnce() {
  const room = st.poll.room;
  if (!room) return;
  invoke('knocks', { room }).then((n) => {
    if (st.poll.room !== room) return;
    const count = Number(n) || 0;
    $('knockN').textContent = 'Заявки: ' + count;
    $('knockBar').hidden = count <= 0;
  }, () => {});
}

function stopPoll() {
  clearInterval(st.poll.timer);
  st.poll = { room: null, timer: 0 };
  const bar = $('knockBar');
  if (bar) bar.hidden = true;
}

// --- the module ----------------------------------------------------------------------------------------

export function watch(row) {
  st.watched = row || null;
  if (st.up && (!row || row.id !== st.room)) hide(true);
  const arrow = $('peerArrow');
  if (arrow) arrow.hidden = !row || !!row.invite;
  setArrow();
  stopPoll();
  if (row && isGroup(row) && !row.invite) {
    st.poll.room = row.id;
    pollOnce();
    st.poll.timer = setInterval(pollOnce, timings.pollMs);
  }
}

export function live(row) {
  if (!row || !st.up || st.room !== row.id || !st.head) return;
  st.head.name.textContent = shownName(row);
  face(st.head.photo, row.id, shownName(row), row.avatar);
}

export function escape() {
  if (closeInput()) return true;
  if (closeInvite()) return true;
  if (st.up) {
    hide(false);
    return true;
  }
  return false;
}

// Wires the sheet to its markup once.
export function start() {
  const head = globalThis.document.querySelector('#card .cardHead');
  for (const id of ['cardAva', 'cardName', 'cardSub', 'peerArrow']) {
    const el = $(id);
    if (el) el.addEventListener('click', headerClick);
  }
  if (head) head.classList.add('sheetHead');
  wireOutside();
  wireInput();
  $('pinvCancel').addEventListener('click', closeInvite);
  $('peerInvite').addEventListener('click', (e) => { if (e.target === $('peerInvite')) closeInvite(); });
  $('knockBar').addEventListener('click', () => {
    const row = hooks.open();
    if (row) show(row.id, 0);
  });
}

// For tests: the state as it stands.
// Signed out: the next account has another user id, and no sheet of the last one stays asked for.
onSignedOut(() => {
  clearTimeout(st.hideTimer);
  clearTimeout(st.poll.timer);
  Object.assign(st, { room: null, head: null, topic: '', me: null, poll: { room: null, timer: 0 }, watched: null,
    inviting: false });
  st.gen++;
});

export const state = st;

export const Peer = { watch, live, hide, kit, escape, start, hooks, state };
