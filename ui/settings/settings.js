// The settings tab: its column lists the sections, a click opens one in the card beside the column. The page
// stores nothing itself: every change is a command of the core. Answers carry the showing they started
// with (`gen`) and are dropped when the section was left meanwhile.
import { invoke, say } from '../common/journal.js';
import { node, button } from '../common/dom.js';
import { onSignedOut, sessionEpoch } from '../common/session.js';
import { Attach, errorText } from '../chat/attach.js';
import { contactChecked, sizeText } from './readers.js';
import { cleanTelegram } from '../sheet/peer.js';
import { messengerPage } from './account.js';
import { birthBlock } from './birth.js';
import { themePage, makePicker } from './theme.js';

// id, title, note (null: built from what the section holds), shown when.
export const SECTIONS = [
  ['about', 'О себе', null, () => true],
  ['look', 'Настройки темы', 'Цвета и обои чатов', () => true],
  ['tabs', 'Вкладки', 'Какие вкладки видны в панели, какие приложения и в каком порядке', () => true],
  ['feed', 'Лента', 'Каналы Telegram и сайты для ленты и плеера', (c) => c.aiMemory],
  ['mx', 'Мессенджер', 'Вход, приватность, заблокированные', () => true],
  ['storage', 'Память и кэш', 'Сколько занимает на компьютере, очистка кэша', () => true],
];

export const SIGNED_OUT = 'Не вошёл. Чаты, приглашения и нейросети Дрелта — после входа.';

export function conditions(me, snap) {
  const signedIn = Boolean(snap && snap.phase !== 'starting' && snap.phase !== 'login');
  return {
    signedIn,
    astrology: Boolean(me && (me.owner || (Array.isArray(me.features) && me.features.includes('astro')))),
    aiMemory: Boolean(me && me.owner && me.port != null),
    aiName: me && me.owner ? 'Каву' : 'Дрелт',
  };
}

// One item alone; more joined with ", ", the last with " и ".
export function listed(items) {
  if (items.length <= 1) return items.join('');
  return items.slice(0, -1).join(', ') + ' и ' + items[items.length - 1];
}

export function aboutNote(c) {
  const items = ['Имя'];
  if (c.signedIn) items.push('фото', 'телефон');
  if (c.astrology) items.push('данные рождения');
  if (c.aiMemory) items.push('что ' + c.aiName + ' знает обо мне');
  return listed(items);
}

export function sectionsShown(c) {
  return SECTIONS.filter((s) => s[3](c)).map(([id, title, note]) => ({ id, title, note: note ?? aboutNote(c) }));
}

// Pages of sections told apart by their own modules (and `memory`, the block closing "О себе"); "О себе" is
// drawn here.
export const pages = {};

const st = { on: false, sec: null, gen: 0, me: null, lastSnap: null, version: '', flush: [], repaint: null };
export const state = st;
// tabs: {rows, pref, set} of the panel's tab choice; update: the update button's module ({state, on, go}).
export const hooks = { showCard: () => {}, hideCard: () => {}, toChats: () => {}, notice: () => {}, tabs: null,
  ask: () => {}, openChat: null, update: null, now: () => new Date() };

const $ = (id) => globalThis.document.getElementById(id);
const picker = makePicker();
// Whether the showing `g` is still on screen: late answers for an earlier one are dropped.
export const live = (g) => g === st.gen && st.on;
export const cond = () => conditions(st.me, st.lastSnap);

function flush() {
  for (const f of st.flush) f();
}

function drawColumn() {
  const col = $('scol');
  if (!col) return;
  col.replaceChildren();
  for (const s of sectionsShown(cond())) {
    const row = button('setRow' + (s.id === st.sec ? ' current' : ''), s.title);
    row.dataset.sec = s.id;
    row.append(node('span', 'setTitle', s.title), node('span', 'setNote', s.note));
    row.addEventListener('click', () => {
      const card = $('setCard');
      if (st.sec === s.id && card && !card.hidden && !card.classList.contains('away')) return close();
      open(s.id);
    });
    col.append(row);
  }
  if (st.version) col.append(node('div', 'setVersion', 'Версия ' + st.version));
  updateRow(col);
}

function updateRow(col) {
  const u = hooks.update && hooks.update.state();
  if (!u || u.ver === null || u.ver === undefined) return;
  const row = node('div', 'setUpdate');
  const go = button('setStoreBtn', '', u.busy ? 'Обновляю…' : 'Обновить');
  go.disabled = u.busy;
  go.addEventListener('click', () => hooks.update.go());
  row.append(node('span', 'setUpdVer', 'Есть версия ' + u.ver), go);
  col.append(row);
  if (u.note) col.append(node('div', 'setNoteLine' + (u.fail ? ' fail' : ''), u.note));
}

// The update's state changed: the column shows it at once.
export function updated() {
  if (st.on) drawColumn();
}

function cardParts() {
  const card = $('setCard');
  if (!$('setBody')) {
    const head = node('header', 'cardHead');
    const back = button('', 'Назад');
    back.title = 'Назад';
    back.innerHTML = '<svg viewBox="0 0 24 24"><path d="M15 6l-6 6 6 6"/></svg>';
    back.addEventListener('click', close);
    const title = node('span', '');
    title.id = 'setHead';
    head.append(back, title);
    const body = node('div', 'setBody');
    body.id = 'setBody';
    card.replaceChildren(head, body);
  }
  return { title: $('setHead'), body: $('setBody') };
}

export function open(id) {
  flush();
  st.flush = [];
  st.repaint = null;
  picker.close();
  st.sec = id;
  st.gen++;
  const { title, body } = cardParts();
  const s = SECTIONS.find((x) => x[0] === id);
  title.textContent = s ? s[1] : '';
  body.replaceChildren();
  body.scrollTop = 0;
  fill(id, body, st.gen);
  drawColumn();
  hooks.showCard('setCard');
  say('настройки: раздел ' + id);
}

export function close() {
  flush();
  st.flush = [];
  st.repaint = null;
  picker.close();
  if (!st.sec) return false;
  st.sec = null;
  st.gen++;
  drawColumn();
  hooks.hideCard('setCard');
  return true;
}

function signedOut(body) {
  body.append(node('p', 'setText', SIGNED_OUT));
  const go = button('primary setLogin', '', 'Войти');
  go.addEventListener('click', () => {
    close();
    hooks.toChats();
  });
  body.append(go);
}

function fill(id, body, g) {
  const needsAccount = id === 'about' || id === 'mx';
  if (needsAccount && !cond().signedIn) return signedOut(body);
  if (id === 'about') return aboutPage(body, g);
  if (id === 'mx') return messengerPage(body, g, mxContext);
  if (pages[id]) pages[id](body, g);
}

const mxContext = {
  live,
  hooks,
  snap: () => st.lastSnap,
  now: () => hooks.now(),
  clearMe: () => { st.me = null; },
  close: () => close(),
  setRepaint: (f) => { st.repaint = f; },
};

// --- "О себе" ------------------------------------------------------------------------------------------

const oneBlank = (t) => String(t).trim().replace(/\s+/g, ' ');

function aboutPage(body, g) {
  const c = cond();
  body.append(node('div', 'pCaption', 'Имя и фото'));
  const line = node('div', 'setNameRow');
  const ava = node('div', 'ava setAva');
  ava.title = 'Фото в чатах';
  ava.textContent = '📷';
  const name = node('input', 'setField');
  name.id = 'setName';
  name.placeholder = 'Имя';
  name.maxLength = 64;
  name.disabled = true;
  line.append(ava, name);
  const note = node('p', 'setNoteLine', c.aiMemory
    ? c.aiName + ' здоровается по этому имени, нейросеть обращается по нему, в чатах его видят собеседники. Фото — щёлкни по кругу.'
    : 'Дрелт здоровается по этому имени, в чатах его видят собеседники. Фото — щёлкни по кругу.');
  body.append(line, note);
  const say1 = (t, failed) => {
    note.textContent = t;
    note.classList.toggle('fail', !!failed);
  };
  let saved = null;
  let photo = null;
  const saveName = () => {
    if (saved === null) return;
    const v = oneBlank(name.value);
    if (v === saved) return;
    if (!v) {
      name.value = saved;
      return;
    }
    const before = saved;
    saved = v;
    name.value = v;
    say1('Сохраняю имя…');
    invoke('set_name', { name: v }).then(() => { if (live(g)) say1('Имя сохранено.'); }, (e) => {
      saved = before;
      if (live(g)) say1('Имя не сохранилось: ' + errorText(e), true);
    });
  };
  st.flush.push(saveName);
  name.addEventListener('blur', saveName);
  name.addEventListener('keydown', (e) => { if (e.key === 'Enter') name.blur(); });
  const paint = (url) => {
    photo = url || null;
    if (!photo) {
      ava.textContent = '📷';
      return;
    }
    invoke('avatar', { mxc: photo }).then((data) => {
      if (!live(g) || !data) return;
      const img = node('img', 'faceImg');
      img.alt = '';
      img.src = String(data);
      ava.replaceChildren(img);
    }, () => {});
  };
  const setPhoto = (path) => {
    say1(path ? 'Ставлю фото…' : 'Убираю фото…');
    invoke('my_photo', { path }).then((url) => {
      if (!live(g)) return;
      paint(url);
      say1(path ? 'Фото сохранено.' : 'Фото убрано.');
    }, (e) => { if (live(g)) say1(errorText(e), true); });
  };
  const pickPhoto = () => invoke('pick', { many: false }).then((paths) => {
    if (Array.isArray(paths) && paths[0]) setPhoto(paths[0]);
  }, (e) => Attach.alert('Фото не выбралось', errorText(e)));
  ava.addEventListener('click', (e) => {
    if (saved === null) return;
    if (!photo) return pickPhoto();
    if (hooks.menu) hooks.menu(ava, 'Фото в чатах', [{ label: 'Другое фото', run: pickPhoto },
      { label: 'Убрать фото', danger: true, run: () => setPhoto(null) }], e);
  });
  invoke('profile').then(async (p) => {
    if (!live(g)) return;
    saved = String((p && p.name) || '');
    name.value = saved;
    name.disabled = false;
    paint(p && p.avatar);
    if (!saved) {
      const part = await invoke('account_part', { name: 'name' }).catch(() => null);
      if (live(g) && part && part.name && !saved) {
        name.value = String(part.name);
        saveName();
      }
    }
  }, (e) => { if (live(g)) say1(errorText(e), true); }).finally(() => {
    if (!live(g)) return;
    contactBlock(body, g);
    const later = cond();
    if (later.astrology) birthBlock(body, g, { live, hooks, now: () => hooks.now() });
    if (later.aiMemory && pages.memory) pages.memory(body, g);
  });
}

// "телефон есть, Telegram пусто, о себе 12 знаков": what the journal says of the contact fields.
const contactLine = (v) => 'телефон ' + (v.phone ? 'есть' : 'пусто') + ', Telegram ' +
  (v.tg ? 'есть' : 'пусто') + ', о себе ' + [...v.about].length + ' знаков';

function contactBlock(body, g) {
  body.append(node('div', 'pCaption', 'Телефон, Telegram и о себе'));
  body.append(node('p', 'setNoteLine', 'Собеседник увидит их, только если включишь в «Настройке чата»: щёлкни по шапке переписки.'));
  const phone = node('input', 'setField');
  phone.id = 'setPhone';
  phone.placeholder = 'Телефон';
  const tg = node('input', 'setField');
  tg.id = 'setTg';
  tg.placeholder = 'Telegram: @имя';
  const about = node('textarea', 'setField');
  about.id = 'setAbout';
  about.rows = 3;
  about.placeholder = 'О себе';
  const note = node('p', 'setNoteLine');
  note.id = 'setContactNote';
  note.hidden = true;
  for (const f of [phone, tg, about]) f.disabled = true;
  body.append(phone, tg, about, note);
  const show = (t, failed) => {
    note.hidden = false;
    note.textContent = t;
    note.classList.toggle('fail', !!failed);
  };
  let stored = null;
  const fillIn = (v) => {
    phone.value = v.phone;
    about.value = v.about;
    tg.value = v.tg ? '@' + v.tg : '';
  };
  const save = () => {
    if (!stored) return;
    const { values, errors, same } = contactChecked({ phone: phone.value, about: about.value, tg: tg.value }, stored);
    if (errors.length) say('о себе: полей не прошло проверку: ' + errors.length);
    if (same) {
      if (errors.length) show('Не сохранилось. ' + errors.join(' '), true);
      return;
    }
    const before = stored;
    stored = values;
    show('Сохраняю…');
    say('о себе: сохраняю — ' + contactLine(values));
    invoke('contact_save', values).then(() => {
      if (!live(g)) return;
      if (errors.length) return show('Сохранено, кроме неверного. ' + errors.join(' '), true);
      show('Сохранено.');
      if (globalThis.document.activeElement !== tg) tg.value = values.tg ? '@' + values.tg : '';
    }, (e) => {
      stored = before;
      if (!live(g)) return;
      fillIn(before);
      show('Не сохранилось: ' + errorText(e), true);
    });
  };
  st.flush.push(save);
  for (const f of [phone, tg, about]) f.addEventListener('blur', save);
  for (const f of [phone, tg]) f.addEventListener('keydown', (e) => { if (e.key === 'Enter') f.blur(); });
  invoke('contact_me').then((c) => {
    if (!live(g)) return;
    stored = { phone: String((c && c.phone) || ''), about: String((c && c.about) || ''), tg: cleanTelegram(c && c.tg) };
    fillIn(stored);
    for (const f of [phone, tg, about]) f.disabled = false;
    say('о себе: загружено — ' + contactLine(stored));
  }, (e) => { if (live(g)) show('Телефон и «о себе» не загрузились: ' + errorText(e), true); });
}

// --- "Вкладки" -----------------------------------------------------------------------------------------

export const TABS_NOTE = 'Что видно в списке под стрелкой и в каком порядке. Сними галочку — вкладка пропадёт из ' +
  'панели, вернуть можно здесь же. Порядок — как в панели: удержи строку и перетащи. Настройки — всегда последние.';
export const LAST_TAB = 'Хотя бы одна вкладка должна остаться';
export const DRAG_PX = 4;

// The stored choice after one tab is switched: null when it would leave no tab shown.
export function tabToggled(pref, rows, id) {
  const off = pref.off.includes(id) ? pref.off.filter((x) => x !== id) : [...pref.off, id];
  if (rows.every((r) => off.includes(r.id))) return null;
  return { off, order: pref.order.filter((x) => x !== 'settings') };
}

// The new order from the rows as they stand; tabs without a row keep their places.
export function tabReordered(order, rowIds) {
  const moved = new Set(rowIds);
  const next = [...rowIds];
  const out = [];
  for (const id of order) {
    if (id === 'settings') continue;
    out.push(moved.has(id) ? next.shift() : id);
  }
  return out;
}

function tabsPage(body, g) {
  const t = hooks.tabs;
  if (!t) return;
  body.append(node('div', 'pCaption', 'Вкладки в панели'), node('p', 'setNoteLine', TABS_NOTE));
  const list = node('div', 'setTabs');
  body.append(list);
  const store = (pref, line) => Promise.resolve(t.set(pref)).then(() => {
    say(line);
    if (live(g)) draw();
  }, (e) => {
    if (live(g)) draw();
    Attach.alert('Не сохранилось', errorText(e));
  });
  const toggle = (id) => {
    const pref = t.pref();
    const next = tabToggled(pref, t.rows(), id);
    if (!next) return hooks.notice(LAST_TAB);
    store(next, 'настройки: вкладка ' + id + ' ' + (next.off.includes(id) ? 'снята' : 'возвращена'));
  };
  const draw = () => {
    list.replaceChildren();
    for (const r of t.rows()) {
      const row = node('div', 'pRow setTab' + (r.on ? ' on' : ''));
      row.dataset.tab = r.id;
      row.append(node('span', 'setCheck', r.on ? '✓' : ''), node('span', 'pLabel', r.title));
      dragRow(row, list, () => toggle(r.id), () => {
        const ids = [...list.children].map((el) => el.dataset.tab);
        store({ off: t.pref().off, order: tabReordered(t.pref().order, ids) }, 'настройки: порядок вкладок сменён');
      });
      list.append(row);
    }
  };
  draw();
  appsBlock(body, g);
}

// A row that a press and a move of DRAG_PX or more drags among its siblings; anything less is a click.
function dragRow(row, list, click, moved) {
  let start = null;
  let dragging = false;
  row.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    if (row.setPointerCapture && e.pointerId !== undefined) {
      try {
        row.setPointerCapture(e.pointerId);
      } catch {
        // A synthetic pointer has nothing to capture.
      }
    }
    start = e.clientY;
    dragging = false;
  });
  row.addEventListener('pointermove', (e) => {
    if (start === null) return;
    if (!dragging && Math.abs(e.clientY - start) < DRAG_PX) return;
    dragging = true;
    row.classList.add('dragging');
    const prev = row.previousElementSibling;
    const next = row.nextElementSibling;
    const mid = (el) => {
      const b = el.getBoundingClientRect();
      return b.top + b.height / 2;
    };
    if (prev && e.clientY < mid(prev)) list.insertBefore(row, prev);
    else if (next && e.clientY > mid(next)) list.insertBefore(next, row);
  });
  row.addEventListener('pointerup', () => {
    if (start === null) return;
    start = null;
    row.classList.remove('dragging');
    if (dragging) moved();
    else click();
    dragging = false;
  });
  row.addEventListener('pointercancel', () => {
    start = null;
    dragging = false;
    row.classList.remove('dragging');
  });
}

const APPS_SOME = 'Порядок — как в панели: удержи строку и перетащи. Убрать — крестик справа или правая кнопка по значку в панели.';
const APPS_NONE = 'Пока пусто. Добавь программы — они встанут столбиком под значком из четырёх квадратов у булавки.';

function appIcon(a) {
  const box = node('span', 'setAppIcon');
  if (a.icon) {
    const img = node('img', '');
    img.alt = '';
    img.src = String(a.icon);
    box.append(img);
  }
  return box;
}

function appsBlock(body, g) {
  body.append(node('div', 'pCaption', 'Приложения'));
  const note = node('p', 'setNoteLine', '');
  const chosen = node('div', 'setApps');
  const more = button('setMore', '', 'Добавить приложение');
  const all = node('div', 'setAppsAll');
  all.hidden = true;
  body.append(note, chosen, more, all);
  let list = [];
  let everything = null;
  const store = (ids) => Promise.resolve(invoke('set_pref', { key: 'apps', value: ids.length ? ids : null })).then(() => {
    say('настройки: приложений в панели ' + ids.length);
    if (hooks.appsReload) hooks.appsReload();
    load();
  }, (e) => {
    Attach.alert('Не сохранилось', errorText(e));
    load();
  });
  const drawAll = () => {
    if (!everything) return;
    all.replaceChildren(...everything.map((a) => {
      const on = list.some((c) => c.id === a.id);
      const r = node('div', 'pRow click setApp' + (on ? ' on' : ''));
      r.dataset.app = a.id;
      r.append(node('span', 'setCheck', on ? '✓' : ''), appIcon(a), node('span', 'pLabel', String(a.name || a.id)));
      r.addEventListener('click', () => {
        const ids = list.map((c) => c.id);
        store(on ? ids.filter((id) => id !== a.id) : [...ids, a.id]);
      });
      return r;
    }));
  };
  const draw = () => {
    note.textContent = list.length ? APPS_SOME : APPS_NONE;
    chosen.replaceChildren();
    for (const a of list) {
      const r = node('div', 'pRow setTab setApp');
      r.dataset.app = a.id;
      const cross = button('pIcon setAppOff', 'Убрать из панели', '×');
      cross.title = 'Убрать из панели';
      cross.addEventListener('pointerdown', (e) => e.stopPropagation());
      cross.addEventListener('click', (e) => {
        e.stopPropagation();
        say('настройки: приложение убрано из панели');
        store(list.filter((c) => c.id !== a.id).map((c) => c.id));
      });
      r.append(appIcon(a), node('span', 'pLabel', String(a.name || a.id)), cross);
      dragRow(r, chosen, () => {}, () => store([...chosen.children].map((el) => el.dataset.app)));
      chosen.append(r);
    }
    drawAll();
  };
  const load = () => Promise.resolve(invoke('apps_chosen')).catch(() => []).then((apps) => {
    if (!live(g)) return;
    list = (Array.isArray(apps) ? apps : []).filter((a) => a && a.id).map((a) => ({ ...a, id: String(a.id) }));
    draw();
  });
  appsShown = () => { if (live(g)) load(); };
  load();
  more.addEventListener('click', () => {
    if (!all.hidden) {
      all.hidden = true;
      more.textContent = 'Добавить приложение';
      return;
    }
    all.hidden = false;
    more.textContent = 'Скрыть список';
    all.replaceChildren(node('p', 'setNoteLine', 'Ищу программы…'));
    invoke('apps_all').then((apps) => {
      if (!live(g)) return;
      everything = (Array.isArray(apps) ? apps : []).filter((a) => a && a.id).map((a) => ({ ...a, id: String(a.id) }));
      drawAll();
    }, (e) => {
      if (live(g)) all.replaceChildren(node('p', 'setNoteLine fail', 'Список программ не получен: ' + errorText(e)));
    });
  });
}

// The programs column changed the choice itself: the list follows while it is shown.
let appsShown = () => {};
export function apps() {
  if (st.sec === 'tabs') appsShown();
}
pages.tabs = tabsPage;
pages.look = (body, g) => themePage(body, g, { live, picker });

// --- "Память и кэш" -------------------------------------------------------------------------------------

// key, name, note, button, shown when.
export const STORES = [
  ['mx', 'Переписка', 'стирается выходом из аккаунта', null, () => true],
  ['open', 'Открытые файлы', 'файлы из чатов, открытые программой', 'Очистить', () => true],
  ['feed', 'Картинки ленты', null, 'Очистить', (c) => c.aiMemory],
  ['kosmos', 'Астроновости', 'статьи и картинки', 'Очистить', (c) => c.astrology],
  ['downloads', 'Загрузки', 'папка Drelt', 'Открыть', () => true],
];

function storagePage(body, g) {
  body.append(node('div', 'pCaption', 'Память'));
  const rows = new Map();
  for (const [key, name, note, label, shown] of STORES) {
    if (!shown(cond())) continue;
    const row = node('div', 'pRow setStore');
    row.dataset.key = key;
    const main = node('div', 'pMain');
    const size = node('div', 'pNote', '…');
    main.append(node('div', 'pLabel', name), size);
    row.append(main);
    let b = null;
    if (label) {
      b = button('setStoreBtn', label, label);
      b.disabled = label === 'Очистить';
      b.addEventListener('click', () => (key === 'downloads' ? openDownloads() : clear(key, name)));
      row.append(b);
    }
    rows.set(key, { size, note, b, label });
    body.append(row);
  }
  const status = node('p', 'setNoteLine');
  status.id = 'setStoreNote';
  status.hidden = true;
  body.append(status);
  const show = (t, failed) => {
    status.hidden = !t;
    status.textContent = t;
    status.classList.toggle('fail', !!failed);
  };
  const measure = () => invoke('storage').then((sizes) => {
    if (!live(g)) return;
    for (const [key, r] of rows) {
      const bytes = Number((sizes || {})[key]) || 0;
      r.size.textContent = sizeText(bytes) + (r.note ? ' · ' + r.note : '');
      if (r.b && r.label === 'Очистить') r.b.disabled = bytes === 0;
    }
  }, (e) => { if (live(g)) show('Не посчиталось: ' + errorText(e), true); });
  const clear = (key, name) => {
    show('Стираю…');
    invoke('storage_clear', { key }).then(() => {
      if (!live(g)) return;
      show(name + ' — стёрто.');
      say('настройки: кэш ' + key + ' стёрт');
      measure();
    }, (e) => { if (live(g)) show('Не получилось: ' + errorText(e), true); });
  };
  const openDownloads = () => {
    try {
      Promise.resolve(invoke('show_downloads', { path: 'Drelt' }))
        .catch((e) => { if (live(g)) show(errorText(e), true); });
    } catch (e) {
      show(errorText(e), true);
    }
  };
  measure();
}
pages.storage = storagePage;

// --- what the panel calls ------------------------------------------------------------------------------

function askWho() {
  const asked = sessionEpoch();
  invoke('who').then((me) => {
    if (asked !== sessionEpoch()) return;
    st.me = me || null;
    if (st.on) drawColumn();
  }, () => {});
}

export function tab(on) {
  if (on === st.on) return;
  if (!on) {
    flush();
    close();
    st.on = false;
    st.gen++;
    return;
  }
  st.on = true;
  drawColumn();
  if (cond().signedIn) askWho();
}

export function snap(s) {
  const was = cond().signedIn;
  st.lastSnap = s;
  const now = cond().signedIn;
  // Shown or not: the account that left has no identity here any more.
  if (!now) st.me = null;
  if (!st.on) return;
  if (was === now) {
    if (st.repaint && st.sec === 'mx') st.repaint(s);
    return;
  }
  if (!now) {
    st.me = null;
    close();
    hooks.toChats();
  } else {
    askWho();
  }
  drawColumn();
}

export function hide() {
  return close();
}

// Signed out, whichever tab is on screen: the sections of the account that left close and forget it.
onSignedOut(() => {
  st.me = null;
  close();
  if (st.on) drawColumn();
});

export function escape() {
  return picker.close() || close();
}

export function start() {
  try {
    Promise.resolve(invoke('app_version')).then((v) => {
      st.version = String(v || '');
      if (st.on) drawColumn();
    }, () => {});
  } catch {
    // The version line stays away.
  }
  (globalThis.window || globalThis).addEventListener('blur', flush);
}

export const Settings = { tab, snap, hide, escape, start, open, close, updated, apps, state, hooks, pages };
