// The new-chat dialog behind the chats tab's "+": a direct chat by address, or a new group with its photo,
// description and the people asked in; the new chat opens as soon as it shows up in the chat list.
import { node, button, svgIcon } from '../common/dom.js';

export const timing = { tries: 40, pauseMs: 250, photoToastMs: 5000 };

// What the panel hands over.
export const hooks = {
  invoke: () => Promise.reject(new Error('no bridge')),
  snap: () => null,
  openChat: () => {},
  toast: () => {},
  person: null,  // (user, name, avatar, note, run) → a person row
  host: () => globalThis.document.body,
};

const doc = () => globalThis.document;
const PLUS = ['M12 5v14M5 12h14'];
const CHECK = ['M5 12l5 5 9-10'];
const text = (e) => String(e && e.message ? e.message : e);

export const state = { box: null, gen: 0, mode: 'dm', chosen: [], contacts: null, photo: null, plus: null };

// --- opening the new chat --------------------------------------------------------------------------

// Looks for the room's row in the chat list, one pause at a time: `found` with the row, or `missing`
// after the last look.
function whenListed(room, found, missing) {
  let tries = 0;
  const look = () => {
    const row = (((hooks.snap() || {}).rooms) || []).find((r) => r.id === room);
    if (row) return found(row);
    tries += 1;
    if (tries >= timing.tries) return missing();
    setTimeout(look, timing.pauseMs);
  };
  look();
}

export function openWhenListed(room, late) {
  whenListed(room, (row) => hooks.openChat(row), () => hooks.toast(late));
}

// --- the box ---------------------------------------------------------------------------------------

export function close() {
  if (!state.box) return false;
  state.box.remove();
  state.box = null;
  state.gen += 1;
  return true;
}

function frame(head) {
  close();
  const box = node('div', 'askBox ncBox');
  box.id = 'newChat';
  box.setAttribute('role', 'dialog');
  const card = node('div', 'askCard ncCard');
  card.appendChild(node('h3', 'ncTitle', head));
  box.appendChild(card);
  box.addEventListener('click', (e) => {
    if (e.target === box) close();
  });
  card.addEventListener('click', (e) => e.stopPropagation());
  hooks.host().appendChild(box);
  state.box = box;
  return { card, gen: state.gen };
}

function field(cls, placeholder, max, area = false) {
  const f = node(area ? 'textarea' : 'input', 'ncField ' + cls);
  if (!area) f.type = 'text';
  else f.rows = 2;
  f.placeholder = placeholder;
  f.maxLength = max;
  f.spellcheck = false;
  return f;
}

function noteLine() {
  const p = node('p', 'ncNote');
  p.setAttribute('role', 'status');
  return p;
}

function say(p, words, bad = false) {
  p.textContent = words;
  p.classList.toggle('err', bad);
}

function bar(card, label, run) {
  const row = node('div', 'askBar');
  const cancel = button('askBtn ncCancel', '', 'Отмена');
  cancel.addEventListener('click', () => close());
  const go = button('askBtn primary ncGo', '', label);
  go.addEventListener('click', run);
  row.append(cancel, go);
  card.appendChild(row);
  return go;
}

const typed = (v) => {
  const t = String(v).trim();
  return t === '' || t === '@' ? '' : t;
};

export function openDm() {
  const { card, gen } = frame('Новый чат');
  state.mode = 'dm';
  const input = field('ncAddress', 'Адрес: имя на нашем сервере или @имя:сервер', 255);
  const toGroup = button('ncLink ncToGroup', '', 'Новая группа');
  toGroup.addEventListener('click', () => openGroup());
  const p = noteLine();
  card.append(input, toGroup, p);
  const go = bar(card, 'Начать', async () => {
    const user = typed(input.value);
    if (!user) return say(p, 'Впиши адрес.', true);
    go.disabled = true;
    say(p, 'Ищу…');
    let room;
    try {
      room = await hooks.invoke('start_dm', { user });
    } catch (e) {
      if (gen !== state.gen) return;
      go.disabled = false;
      return say(p, text(e), true);
    }
    if (gen === state.gen) close();
    openWhenListed(room, 'Чат создан, но ещё не пришёл в список.');
  });
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    go.click();
  });
  input.focus();
}

function personRow(user, name, avatar, run) {
  if (hooks.person) return hooks.person(user, name, avatar, null, run);
  const row = node('div', 'pRow pPerson click');
  row.dataset.user = user;
  row.appendChild(node('div', 'pName', name || user));
  row.addEventListener('click', run);
  return row;
}

export function openGroup() {
  const { card, gen } = frame('Новая группа');
  state.mode = 'group';
  state.chosen = [];
  state.contacts = null;
  state.photo = null;
  const photoRow = node('div', 'ncPhoto');
  const name = field('ncName', 'Название группы', 255);
  const topic = field('ncTopic', 'Описание — можно не писать', 1000, true);
  const whoHead = node('div', 'ncHead', 'Кого позвать');
  const list = node('div', 'ncPeople');
  const address = field('ncInvite', 'Позвать по адресу — Enter', 255);
  const p = noteLine();
  card.append(photoRow, name, topic, whoHead, list, address, p);

  const drawPhoto = () => {
    const pickBtn = button('ncLink ncPick', '', 'Выбрать фото');
    pickBtn.addEventListener('click', async () => {
      let paths;
      try {
        paths = await hooks.invoke('pick', { many: false });
      } catch (e) {
        if (gen === state.gen) say(p, 'Фото не выбралось: ' + text(e), true);
        return;
      }
      if (gen !== state.gen || !Array.isArray(paths) || !paths.length) return;
      state.photo = String(paths[0]);
      drawPhoto();
    });
    if (!state.photo) return photoRow.replaceChildren(pickBtn);
    const drop = button('ncLink ncNoPhoto', '', 'Без фото');
    drop.addEventListener('click', () => {
      state.photo = null;
      drawPhoto();
    });
    photoRow.replaceChildren(node('span', 'ncPhotoName', 'Фото: ' + state.photo.split('/').pop()), drop);
  };

  const drawPeople = () => {
    const rows = [];
    const contacts = Array.isArray(state.contacts) ? state.contacts : [];
    const known = new Set(contacts.map((c) => c.user));
    for (const user of state.chosen) if (!known.has(user)) rows.push(mark(personRow(user, '', null, () => toggle(user)), true));
    for (const c of contacts) rows.push(mark(personRow(c.user, c.name, c.avatar, () => toggle(c.user)), state.chosen.includes(c.user)));
    if (state.contacts === null) rows.push(node('div', 'ncWait', 'Загружаю контакты…'));
    else if (state.contacts === false) rows.push(node('div', 'ncWait', 'Контакты не загрузились — позови по адресу.'));
    else if (!contacts.length) rows.push(node('div', 'ncWait', 'Контактов пока нет — позови по адресу ниже.'));
    list.replaceChildren(...rows);
  };
  const mark = (row, on) => {
    row.classList.toggle('chosen', on);
    row.appendChild(svgIcon(on ? CHECK : [], 'ncCheck'));
    return row;
  };
  const toggle = (user) => {
    const at = state.chosen.indexOf(user);
    if (at >= 0) state.chosen.splice(at, 1);
    else state.chosen.push(user);
    drawPeople();
  };
  const addTyped = () => {
    const user = typed(address.value);
    if (!user || state.chosen.includes(user)) return;
    address.value = '';
    state.chosen.push(user);
    drawPeople();
  };

  name.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    topic.focus();
  });
  address.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    addTyped();
  });
  const go = bar(card, 'Создать', async () => {
    const title = name.value.trim();
    if (!title) {
      say(p, 'Впиши название группы.', true);
      return name.focus();
    }
    addTyped();
    go.disabled = true;
    say(p, 'Создаю группу…');
    let room;
    try {
      room = await hooks.invoke('group_new', { name: title, topic: topic.value, users: [...state.chosen] });
    } catch (e) {
      if (gen !== state.gen) return;
      go.disabled = false;
      return say(p, text(e), true);
    }
    const photo = state.photo;
    if (gen === state.gen) close();
    const late = 'Группа создана, но ещё не пришла в список.';
    if (!photo) return openWhenListed(room, late);
    // The core knows a room only once sync has brought it, so the photo waits for the row.
    const setPhoto = async (row) => {
      let photoError = null;
      try {
        await hooks.invoke('group_photo', { room, path: photo });
      } catch (e) {
        photoError = text(e);
      }
      if (row) hooks.openChat(row);
      if (photoError !== null) hooks.toast('Группа создана, а фото не поставилось: ' + photoError, timing.photoToastMs);
      else if (!row) hooks.toast(late);
    };
    whenListed(room, setPhoto, () => setPhoto(null));
  });
  topic.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.ctrlKey) {
      e.preventDefault();
      go.click();
    }
  });

  drawPhoto();
  drawPeople();
  name.focus();
  hooks.invoke('contacts').then((rows) => {
    if (gen !== state.gen) return;
    state.contacts = Array.isArray(rows) ? rows.filter((r) => r && typeof r.user === 'string') : [];
    drawPeople();
  }, () => {
    if (gen !== state.gen) return;
    state.contacts = false;
    drawPeople();
  });
}

// The "+" of the chats tab's head; shown only on that tab, and leaving the tab closes the box.
export function tab(chats) {
  if (!state.plus) {
    const head = doc().querySelector('#list .head');
    if (!head) return;
    const b = button('capBtn ncPlus', 'Новый чат или группа');
    b.id = 'newChatBtn';
    b.title = 'Новый чат или группа';
    b.appendChild(svgIcon(PLUS));
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      openDm();
    });
    head.appendChild(b);
    state.plus = b;
  }
  state.plus.hidden = !chats;
  if (!chats) close();
}

export const escape = () => close();

export const NewChat = { tab, escape, openDm, openGroup, close, hooks, state, timing };
