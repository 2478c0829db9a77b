// Acting on a message of the open chat: the menu of a bubble (quick reactions, reply, forward, download,
// copy, edit, pin, select, delete), the chat picker for forwarding and sharing, the question window, the
// selection of several messages and the menu of a mentioned person.
import { invoke, listen, say } from '../common/journal.js';
import { node, button } from '../common/dom.js';
import { Menu, keepInside } from '../common/menu.js';
import { Rich } from '../common/rich.js';
import { Emoji } from './emoji.js';
import { Todo } from './todo.js';
import { Attach, errorText } from './attach.js';
import { Photos } from './photos.js';
import { Files } from '../feed/files.js';
import { linkOf } from '../common/clean.js';
import * as Feed from '../feed/feed.js';
import * as Composer from './composer.js';
import { onSignedOut } from '../common/session.js';
const doc = () => globalThis.document;

export const QUICK = ['\u{1F44D}', '\u{1F91D}', '\u{1F44C}', '\u2764\uFE0F\u200D\u{1F525}', '\u{1F610}', '\u{1F4AF}',
  '\u{1F601}'];
export const EDIT_FOR = 48 * 3600000;
const HOVER_MS = 150;
const TITLE_MAX = 80;
const QUOTE_MAX = 1000;
const SWEEP_PX = 8;
export const timing = { dmTries: 40, dmPauseMs: 250 };
// Matrix user links: the permalink service's address, a "#/" and the user id.
export const PERMALINK = 'https://matrix.to/#/';

// What the page provides: the last snapshot, opening a chat, short notices; the players add theirs.
export const page = {
  snap: () => null,
  openChat: null,             // (row)
  toast: (text, ms, link) => { if (Feed.hooks.toast) Feed.hooks.toast(text, ms, link); },
  circleDanger: null,         // (m) -> the circle view found its video dangerous
  transcript: null,           // (event) -> the speech-to-text of a voice message, or null
  savedRecording: null,       // (event, path) after a recording was downloaded
  face: null,                 // (element, row): draws a chat's photo circle
};

const st = { picker: null, downloading: 0, picked: new Set(), swept: false, me: null };

const openChat = () => Feed.state.open;
const rights = () => (openChat() && openChat().rights) || {};
const toast = (text, ms, link) => page.toast(text, ms, link);

// --- the message in one line -----------------------------------------------------------------------------

export function describe(m) {
  if (!m) return '';
  const t = String(m.body || '').replace(/[\r\n]+/g, ' ').trim();
  if (m.kind === 'audio') return 'Голосовое сообщение';
  if (m.kind === 'circle') return 'Видеосообщение';
  if (Feed.art(m)) return 'Статья: ' + t.replace(/^[#\s]+/, '');
  if (m.todo) return 'Список' + (m.todo.t ? ': ' + m.todo.t : '');
  if (m.kind === 'image') return (m.media && m.media.length > 1 ? 'Альбом' : 'Фото') + (t ? ': ' + t : '');
  if (m.files && m.files.length) {
    if (m.files.length > 1) return 'Файлы (' + m.files.length + ')';
    return 'Файл: ' + (m.files[0].name || '') + (t ? ' — ' + t : '');
  }
  return t;
}

export function title(m) {
  const t = describe(m);
  return t.length > TITLE_MAX ? t.slice(0, TITLE_MAX) + '…' : t;
}

// --- conditions ------------------------------------------------------------------------------------------

export function dangerous(m) {
  return Photos.danger(m) || Files.danger(m) || Boolean(page.circleDanger && page.circleDanger(m));
}

// The attachments a download hands the shell, photos first.
export function attachments(m) {
  const photos = (m.media || []).map((p) => ({ src: p.src, name: p.name || 'Фото.jpg', photo: true }));
  const files = (m.files || []).map((f) => ({ src: f.src, name: f.name, photo: false, size: f.size || null }));
  return { photos, all: [...photos, ...files] };
}

function recording(m) {
  return m.kind === 'audio' && m.audio && m.audio.rec ? m.audio : null;
}

// The phrase selected inside this bubble's text: {raw, t, at}, or null.
export function selected(row) {
  const text = row && row.querySelector('.bubble .text');
  const sel = globalThis.getSelection && globalThis.getSelection();
  if (!text || !sel || !sel.rangeCount || sel.isCollapsed) return null;
  const r = sel.getRangeAt(0);
  if (!text.contains(r.startContainer) || !text.contains(r.endContainer)) return null;
  const raw = r.toString();
  const lead = raw.length - raw.trimStart().length;
  const t = raw.trim().slice(0, QUOTE_MAX);
  if (!t) return null;
  const before = doc().createRange();
  before.setStart(text, 0);
  before.setEnd(r.startContainer, r.startOffset);
  return { raw, t, at: before.toString().length + lead };
}

// --- the menu -------------------------------------------------------------------------------------------

const ICONS = {
  reply: 'M10 9V5l-7 7 7 7v-4c5 0 8 1.5 11 5-1-5-4-10-11-11z',
  quote: 'M7 7h4v4H8c0 2 1 3 3 3v2c-3 0-5-2-5-5zM14 7h4v4h-3c0 2 1 3 3 3v2c-3 0-5-2-5-5z',
  saved: 'M6 4h12v16l-6-4-6 4z',
  forward: 'M14 9V5l7 7-7 7v-4c-5 0-8 1.5-11 5 1-5 4-10 11-11z',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  copy: 'M9 9h10v11H9zM5 15V4h10',
  link: 'M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1',
  edit: 'M4 20h4L19 9l-4-4L4 16zM13 7l4 4',
  list: 'M5 6h2M5 12h2M5 18h2M10 6h9M10 12h9M10 18h9',
  pin: 'M9 3h6l-1 6 3 3v2h-4v6l-1 1-1-1v-6H7v-2l3-3z',
  pick: 'M4 12l5 5L20 6',
  trash: 'M5 7h14M9 7V4h6v3M7 7l1 13h8l1-13',
  arrow: 'M7 10l5 5 5-5',
  person: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0',
};
const item = (icon, label, action, classes) => Menu.act(Menu.svg(ICONS[icon]), label, action, false, classes);

function react(m, key) {
  invoke('react', { id: m.id, key }).catch((e) => toast(errorText(e)));
}

function quickRow(m) {
  const row = node('div', 'quickRow');
  for (const key of QUICK) {
    const b = button('quick', key, key);
    if ((m.reacts || []).some((r) => r.key === key && r.mine)) b.classList.add('mine');
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      Menu.close();
      react(m, key);
    });
    row.appendChild(b);
  }
  const more = button('quick quickMore', 'Все эмодзи');
  more.title = 'Все эмодзи';
  more.appendChild(Menu.svg(ICONS.arrow));
  let timer = 0;
  more.addEventListener('click', (e) => {
    e.stopPropagation();
    clearTimeout(timer);
    wholeSet(m, row);
  });
  more.addEventListener('pointerenter', () => {
    clearTimeout(timer);
    timer = setTimeout(() => wholeSet(m, row), HOVER_MS);
  });
  more.addEventListener('pointerleave', () => clearTimeout(timer));
  row.appendChild(more);
  return row;
}

// The menu turned into the row and the whole emoji set; a pick reacts.
async function wholeSet(m, row) {
  const el = Menu.host();
  if (el.hidden || el.classList.contains('wide') || !el.contains(row)) return;
  el.classList.add('wide');
  const box = node('div', 'menuEmoji');
  el.replaceChildren(row, box);
  const shown = await Emoji.into(box, (key) => {
    Menu.close();
    react(m, key);
  });
  if (!shown) box.remove();
  if (!el.hidden) keepInside(el, Number(el.dataset.x), Number(el.dataset.y));
  say('меню сообщения: весь набор эмодзи');
}

export function items(m, ctx = {}) {
  const r = rights();
  const locked = r.secure === true;
  const danger = dangerous(m);
  const out = [];
  if (m.event) out.push(quickRow(m));
  const line = title(m);
  if (line) out.push(node('div', 'menuTitle', line));
  const phrase = ctx.phrase || null;
  if (m.can_reply && !locked && phrase) {
    out.push(item('quote', 'Ответить с цитатой', () => Composer.startReply(m, { t: phrase.t, at: phrase.at })));
  }
  if (m.can_reply) out.push(item('reply', 'Ответить', () => Composer.startReply(m)));
  if (m.can_reply && !danger && !locked) {
    const snap = page.snap();
    const saved = ((snap && snap.rooms) || []).find((row) => row.saved);
    const here = openChat() && openChat().room.id;
    if (saved && saved.id !== here) out.push(item('saved', 'В избранное', () => forwardTo(m, saved, 'В избранном.')));
    out.push(item('forward', 'Переслать', () => picker({ m })));
  }
  const { photos, all } = attachments(m);
  if (!danger && !locked) {
    if (photos.length > 1) {
      const i = Math.min(ctx.photo || 0, photos.length - 1);
      out.push(item('download', 'Скачать фото', () => download([photos[i]])));
      out.push(item('download', 'Скачать альбом (' + all.length + ')', () => download(all)));
    } else if (all.length > 1) {
      out.push(item('download', 'Скачать все (' + all.length + ')', () => download(all)));
    }
  }
  const rec = recording(m);
  if (!danger && !locked && all.length === 1) {
    out.push(item('download', 'Скачать', () => download(all)));
  } else if (rec && m.event && !danger && !locked) {
    out.push(item('download', 'Скачать', () => download([{ src: rec.src, name: m.body || 'Запись звонка.m4a',
      photo: false, calls: true }], m.event)));
  }
  if (m.can_reply && m.kind !== 'audio' && m.body && !locked) {
    out.push(item('copy', 'Скопировать', () => copyMessage(m, phrase)));
  }
  const heard = !locked && m.kind === 'audio' && !rec && m.event && page.transcript ? page.transcript(m.event) : null;
  if (heard) out.push(item('copy', 'Скопировать текст', () => copy(heard, 'расшифровка скопирована', 'Скопировано.')));
  if (!locked && ctx.link && !mentionOf(ctx.link)) {
    out.push(item('link', 'Скопировать ссылку', () => copyLink(ctx.link)));
  }
  if (m.can_edit && Date.now() - m.ts < EDIT_FOR) out.push(item('edit', 'Изменить', () => Composer.startEdit(m)));
  if (m.todo && m.todo.can_edit && m.event) out.push(item('list', 'Изменить список', () => Todo.edit(m)));
  if (m.event && r.pin) {
    out.push(item('pin', m.pinned ? 'Открепить' : 'Закрепить', () =>
      invoke('pin', { event: m.event, on: !m.pinned }).catch((e) => toast(errorText(e)))));
  }
  out.push(item('pick', 'Выбрать', () => startPick(m)));
  out.push(item('trash', m.event ? 'Удалить' : 'Отменить отправку', () => askDelete(m), 'danger'));
  return out;
}

export function open(e, m, photo = 0) {
  const row = e.target && e.target.closest ? e.target.closest('.msgRow') : null;
  const ctx = { photo, phrase: selected(row), link: e.target ? linkOf(e.target) : null };
  const el = Menu.show(e, items(m, ctx));
  el.classList.add('msgMenu');
}

// --- actions ---------------------------------------------------------------------------------------------

function report(text) {
  toast(text);
}

function refused(text, tell) {
  if (text.startsWith('Антивирус')) Attach.alert('Не переслано', text);
  else tell(text);
}

async function forwardTo(m, row, done, tell = report) {
  try {
    await invoke('forward', { id: m.id, to: row.id });
    tell(done || 'Отправлено: ' + row.name);
  } catch (e) {
    refused(errorText(e), tell);
  }
}

async function copy(text, line, done, tell = toast) {
  say(line + ', знаков ' + text.length);
  try {
    await invoke('copy_text', { text });
    tell(done);
  } catch (e) {
    tell(errorText(e));
  }
}

export function plainOf(m, phrase) {
  if (phrase) return phrase.raw;
  if (m.html) return Rich.parse(m.html, false).t;
  return m.body || '';
}

function copyMessage(m, phrase) {
  return copy(plainOf(m, phrase), 'сообщение скопировано' + (phrase ? ', выделенное' : ''), 'Скопировано.');
}

// `tell` shows the note where the caller wants it; the toast by default.
export function copyLink(address, done = 'Ссылка скопирована.', tell = toast) {
  return copy(address, 'ссылка скопирована', done, tell);
}

// The notice over a download's answer.
export function saveNotice(r) {
  const n = r.saved;
  const total = r.total;
  const p = r.place;
  if (r.danger > 0) {
    return n > 0 ? 'Скачано ' + n + ' из ' + total + ', остальное антивирус закрыл как опасное.'
      : 'Антивирус нашёл угрозу — файл закрыт, скачать нельзя.';
  }
  if (n === 0) return 'Не скачалось — нет соединения или файл уже удалили.';
  if (n < total) return 'Скачано ' + n + ' из ' + total + ' — в папке ' + p + '.';
  if (total === 1) return 'В папке ' + p + ': ' + r.last;
  return 'Все ' + total + ' — в папке ' + p + '.';
}

export function fetchingNotice(index, count, frac) {
  let t = 'Скачиваю';
  if (count > 1) t += ' ' + (index + 1) + ' из ' + count;
  if (frac === null || frac === undefined) return t + '…';
  if (frac >= 1) return t + ' — проверяю антивирусом';
  return t + ' — ' + Math.round(frac * 100) + '%';
}

async function download(list, recordingEvent) {
  toast('Скачиваю…', 60000);
  st.downloading = list.length;
  let r;
  try {
    r = await invoke('download', { items: list });
  } catch (e) {
    st.downloading = 0;
    toast(errorText(e));
    return;
  }
  st.downloading = 0;
  const text = saveNotice(r);
  const link = r.saved > 0 && r.place ? { word: r.place, run: () => invoke('show_downloads', { path: r.show || null })
    .catch((e) => toast(errorText(e))) } : null;
  toast(text, 4500, link);
  if (recordingEvent && r.saved > 0 && page.savedRecording) page.savedRecording(recordingEvent, r.show);
}

function onFetching(payload) {
  if (!st.downloading || !payload || typeof payload.key !== 'string' || !payload.key.startsWith('dl:')) return;
  const index = Number(payload.key.slice(3));
  toast(fetchingNotice(index, st.downloading, payload.frac), 60000);
}

// --- deleting --------------------------------------------------------------------------------------------

function remove(m, all) {
  return invoke('delete', { id: m.id, event: m.event || null, all });
}

function askDelete(m) {
  if (!m.event) {
    remove(m, true).catch((e) => toast(errorText(e)));
    return;
  }
  const both = m.own || rights().redact === true;
  const run = (all) => () => remove(m, all).catch((e) => toast(errorText(e)));
  const buttons = [['Отмена', '', null], ['У себя', '', run(false)]];
  if (both) buttons.push(['У обоих', 'danger', run(true)]);
  ask('Удалить сообщение?', both ? 'У себя — пропадёт только на этом компьютере. У обоих — сотрётся у всех в чате.'
    : 'Пропадёт только на этом компьютере: стирать чужие сообщения в этом чате нельзя.', buttons);
}

// --- the question window ---------------------------------------------------------------------------------

export function ask(head, text, buttons) {
  closeAsk();
  const box = node('div', 'askBox');
  box.id = 'askBox';
  box.setAttribute('role', 'dialog');
  const card = node('div', 'askCard');
  card.appendChild(node('h3', '', head));
  if (text) card.appendChild(node('p', '', text));
  const bar = node('div', 'askBar');
  let last = null;
  let cancel = null;
  let risky = false;
  for (const [label, classes, action] of buttons) {
    const b = button('askBtn' + (classes ? ' ' + classes : ''), '', label);
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      closeAsk();
      if (action) action();
    });
    bar.appendChild(b);
    last = b;
    if (!action && !cancel) cancel = b;
    if (String(classes || '').split(' ').includes('danger')) risky = true;
  }
  card.appendChild(bar);
  box.appendChild(card);
  box.addEventListener('click', (e) => { if (e.target === box) closeAsk(); });
  doc().body.appendChild(box);
  // A stray Enter must not delete: with a dangerous choice on offer the focus stays on the harmless one.
  const focus = risky && cancel ? cancel : last;
  if (focus) focus.focus();
  return box;
}

function closeAsk() {
  const box = doc().getElementById('askBox');
  if (!box) return false;
  box.remove();
  return true;
}

// --- the chat picker ------------------------------------------------------------------------------------

export const fold = (s) => String(s || '').toLowerCase().replace(/ё/g, 'е');

// The chats offered: not the server's administration room, the name holding the search, saved first.
export function chatsFor(rows, search) {
  const q = fold(search);
  const fit = (rows || []).filter((r) => !r.admin && fold(r.name).includes(q));
  return [...fit.filter((r) => r.saved), ...fit.filter((r) => !r.saved)];
}

function pickerHost(sharing) {
  const host = sharing ? doc().getElementById('newsCard') : doc().getElementById('card');
  return host || doc().body;
}

// {m} forwards a message; {text, report} shares a text.
export function picker(what) {
  closePicker();
  const sharing = what.text !== undefined;
  const tell = what.report || report;
  const box = node('div', 'pickBox');
  box.id = 'pickBox';
  const card = node('div', 'pickCard');
  card.appendChild(node('h3', '', sharing ? 'Поделиться постом' : 'Переслать в чат'));
  const search = node('input', 'pickSearch');
  search.type = 'text';
  search.placeholder = 'Поиск';
  search.value = '';
  const list = node('div', 'pickList');
  const bar = node('div', 'pickBar');
  if (sharing) {
    const copyBtn = button('pickCopy', '', 'Скопировать');
    copyBtn.addEventListener('click', async () => {
      closePicker();
      try {
        await invoke('copy_text', { text: what.text });
        tell('Скопировано.');
      } catch (e) {
        tell(errorText(e));
      }
    });
    bar.appendChild(copyBtn);
  }
  const cancel = button('pickCancel', '', 'Отмена');
  cancel.addEventListener('click', () => closePicker());
  bar.appendChild(cancel);
  card.append(search, list, bar);
  box.appendChild(card);
  box.addEventListener('click', (e) => { if (e.target === box) closePicker(); });
  let shown = [];
  const choose = (row) => {
    closePicker();
    if (!sharing) return forwardTo(what.m, row, null, tell);
    return invoke('share_text', { to: row.id, text: what.text })
      .then(() => tell('Отправлено: ' + row.name), (e) => refused(errorText(e), tell));
  };
  const draw = () => {
    const rows = ((page.snap() || {}).rooms) || [];
    shown = chatsFor(rows, search.value);
    list.replaceChildren(...shown.map((r) => {
      const b = button('pickRow', '', '');
      const ava = node('span', 'pickAva');
      if (page.face) page.face(ava, r);
      b.append(ava, node('span', 'pickName', r.name));
      b.addEventListener('click', () => choose(r));
      return b;
    }));
    if (!shown.length) list.appendChild(node('div', 'pickNone', rows.some((r) => !r.admin) ? 'Не нашлось.' : 'Чатов нет.'));
  };
  search.addEventListener('input', draw);
  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    if (shown.length) choose(shown[0]);
  });
  st.picker = { box, sharing };
  draw();
  pickerHost(sharing).appendChild(box);
  search.focus();
  return box;
}

function closePicker(keepSharing = false) {
  if (!st.picker || (keepSharing && st.picker.sharing)) return false;
  st.picker.box.remove();
  st.picker = null;
  return true;
}

// --- selecting several messages --------------------------------------------------------------------------

// The Russian plural of "сообщение" for a count.
export function plural(n) {
  const two = n % 100;
  const one = n % 10;
  if (two >= 11 && two <= 19) return 'сообщений';
  if (one === 1) return 'сообщение';
  if (one >= 2 && one <= 4) return 'сообщения';
  return 'сообщений';
}

let sweepOn = null;

// Signed out: the next account has another user id.
onSignedOut(() => {
  st.me = null;
  st.picked.clear();
});

function startPick(m) {
  if (!openChat()) return;
  if (Feed.state.el && sweepOn !== Feed.state.el) {
    sweepOn = Feed.state.el;
    wireSweep(sweepOn);
  }
  st.picked.add(m.id);
  paintPick();
}

export function picking() {
  return st.picked.size > 0;
}

export function pickClick(id) {
  if (st.swept) {
    st.swept = false;
    return;
  }
  if (st.picked.has(id)) st.picked.delete(id);
  else st.picked.add(id);
  paintPick();
}

function clearPick() {
  if (!st.picked.size) return false;
  st.picked.clear();
  paintPick();
  return true;
}

function pickBar() {
  let bar = doc().getElementById('pickBar');
  if (bar) return bar;
  bar = node('div', 'pickSel');
  bar.id = 'pickBar';
  bar.hidden = true;
  const count = node('span', 'pickCount');
  const del = button('pickDel', 'Удалить', '');
  del.title = 'Удалить';
  del.appendChild(Menu.svg(ICONS.trash));
  del.addEventListener('click', () => deletePicked());
  const clear = button('pickClear', 'Снять выбор', '');
  clear.title = 'Снять выбор';
  clear.appendChild(Menu.svg('M6 6l12 12M18 6L6 18'));
  clear.addEventListener('click', () => clearPick());
  bar.append(count, del, clear);
  const composer = doc().querySelector('#card .composer');
  if (composer) composer.parentElement.insertBefore(bar, composer);
  else doc().body.appendChild(bar);
  return bar;
}

export function paintPick() {
  const n = st.picked.size;
  const bar = n || doc().getElementById('pickBar') ? pickBar() : null;
  if (bar) {
    bar.hidden = !(n && openChat());
    bar.querySelector('.pickCount').textContent = n + ' ' + plural(n);
  }
  const feed = Feed.state.el;
  if (!feed) return;
  for (const row of feed.querySelectorAll('.msgRow')) row.classList.toggle('picked', st.picked.has(row.dataset.id));
}

function deletePicked() {
  const open = openChat();
  const chosen = open ? open.items.filter((m) => st.picked.has(m.id)) : [];
  if (!chosen.length) return clearPick();
  if (chosen.every((m) => !m.event)) return carryOut(chosen, false);
  const r = rights();
  const removable = (m) => m.own || r.redact === true;
  const some = chosen.filter(removable).length;
  const n = chosen.length;
  const text = some === 0 ? 'Пропадут только на этом компьютере: стирать чужие сообщения в этом чате нельзя.'
    : some === n ? 'У себя — пропадут только на этом компьютере. У обоих — сотрутся у всех в чате.'
      : 'У обоих — сотрутся те, которые можно убрать у всех. Остальные пропадут только здесь.';
  const buttons = [['Отмена', '', null], ['У себя', '', () => carryOut(chosen, false)]];
  if (some) buttons.push(['У обоих', 'danger', () => carryOut(chosen, true)]);
  ask('Удалить ' + n + ' ' + plural(n) + '?', text, buttons);
}

async function carryOut(chosen, both) {
  const r = rights();
  st.picked.clear();
  paintPick();
  say('удаление сообщений ' + chosen.length);
  for (const m of chosen) {
    const all = !m.event || (both && (m.own || r.redact === true));
    try {
      await remove(m, all);
    } catch (e) {
      toast(errorText(e));
    }
  }
}

// A press on a message that moves 8 pixels or more sweeps: every message passed over joins the selection.
function wireSweep(feed) {
  let from = null;
  feed.addEventListener('pointerdown', (e) => {
    if (!picking() || e.button !== 0) return;
    const row = e.target.closest('.msgRow');
    from = row ? { x: e.clientX, y: e.clientY, sweeping: false } : null;
  });
  feed.addEventListener('pointermove', (e) => {
    if (!from || (e.buttons & 1) === 0) return;
    if (!from.sweeping && Math.hypot(e.clientX - from.x, e.clientY - from.y) < SWEEP_PX) return;
    if (!from.sweeping) {
      from.sweeping = true;
      const first = doc().elementFromPoint(from.x, from.y);
      const row0 = first && first.closest('.msgRow');
      if (row0) st.picked.add(row0.dataset.id);
    }
    const under = doc().elementFromPoint(e.clientX, e.clientY);
    const row = under && under.closest('.msgRow');
    if (row && feed.contains(row) && !st.picked.has(row.dataset.id)) {
      st.picked.add(row.dataset.id);
      paintPick();
    }
  });
  const end = () => {
    if (from && from.sweeping) {
      st.swept = true;
      paintPick();
      // The click that ends a sweep is eaten; one that never comes must not eat the next.
      setTimeout(() => { st.swept = false; }, 0);
    }
    from = null;
  };
  feed.addEventListener('pointerup', end);
  feed.addEventListener('pointercancel', end);
}

// --- mentions --------------------------------------------------------------------------------------------

export function mentionOf(address) {
  const a = String(address || '');
  if (!a.startsWith(PERMALINK)) return null;
  let id;
  try {
    id = decodeURIComponent(a.slice(PERMALINK.length).split('?')[0]);
  } catch {
    return null;
  }
  return /^@[^:\s]+:\S+$/.test(id) ? id : null;
}

async function myId() {
  if (st.me) return st.me;
  try {
    st.me = await invoke('me');
  } catch {
    return null;
  }
  return st.me;
}

export async function mention(e, user, text) {
  if (!openChat()) return;
  const me = await myId();
  if (user === me || !openChat()) return;
  const name = String(text || '').replace(/^[@#!+]/, '').trim() || user;
  const el = Menu.show(e, [node('div', 'menuTitle', name), item('person', 'Написать лично', () => writeTo(user))]);
  el.classList.add('msgMenu');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function writeTo(user) {
  let room;
  try {
    room = await invoke('start_dm', { user });
  } catch (e) {
    toast(errorText(e));
    return;
  }
  for (let i = 0; i < timing.dmTries; i++) {
    const row = (((page.snap() || {}).rooms) || []).find((r) => r.id === room);
    if (row) {
      if (page.openChat) page.openChat(row);
      return;
    }
    await sleep(timing.dmPauseMs);
  }
  toast('Чат создан, но ещё не пришёл в список.');
}

// --- the page's calls ------------------------------------------------------------------------------------

export function reset() {
  closeAsk();
  closePicker(true);
  clearPick();
}

export function escape() {
  return closeAsk() || closePicker() || clearPick();
}

export const MsgMenu = {
  open, describe, ask, share: (text, tell) => picker({ text, report: tell }), copyLink, mentionOf, mention,
  writeTo, reset, picking, paintPick, pickClick, escape, page, state: st,
};

export function start() {
  const feed = Feed.hooks;
  feed.menu = (e, m, photo) => open(e, m, photo);
  feed.picking = picking;
  feed.pickClick = pickClick;
  feed.mention = (e, url, text) => {
    const user = mentionOf(url);
    if (!user) return false;
    mention(e, user, text);
    return true;
  };
  const after = feed.after;
  feed.after = () => {
    if (after) after();
    paintPick();
  };
  const resetOthers = feed.reset;
  feed.reset = () => {
    if (resetOthers) resetOthers();
    reset();
  };
  Composer.hooks.describe = describe;
  listen('fetching', (e) => onFetching(e.payload));
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
