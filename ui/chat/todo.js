// In-chat lists: the list inside its bubble with a check box per item, and the one window that writes a new
// list or changes one. Anyone may check an item; the core decides who may change the list itself.
import { invoke } from '../common/journal.js';
import { node, button } from '../common/dom.js';
import { hooks, state as feed } from '../feed/feed.js';
import { errorText } from './attach.js';

const doc = () => globalThis.document;
const MAX_ITEMS = 200;
const ITEM_UNITS = 500;

// One marker at a line's start: a dash or bullet, "12." or "3)" before a blank, or a box "[ ]", "[x]".
const MARKER = /^\s*(?:[-*•–—]\s*|\d+[.)]\s+|\[[ xXхХ]?\]\s*)?/;

export function readItems(text) {
  const out = [];
  for (const raw of String(text).split(/\r?\n/)) {
    const line = raw.replace(MARKER, '').trim();
    if (line) out.push(line.slice(0, ITEM_UNITS));
  }
  return out;
}

function toast(text) {
  if (hooks.toast) hooks.toast(text);
}

const state = { list: null, saving: false, el: null };

// --- the bubble -------------------------------------------------------------------------------------------

function check(m, item, box, row) {
  const was = !box.checked;
  row.classList.toggle('done', box.checked);
  invoke('todo_check', { list: m.event, item: item.id, on: box.checked }).catch((e) => {
    box.checked = was;
    row.classList.toggle('done', was);
    toast(errorText(e));
  });
}

export function render(m) {
  const list = m.todo;
  const block = node('div', 'todo');
  if (list.t) block.appendChild(node('div', 'ttitle', list.t));
  for (const item of list.i || []) {
    const row = node('div', 'titem' + (item.d ? ' done' : ''));
    const label = node('label', '');
    const box = node('input', '');
    box.type = 'checkbox';
    box.checked = Boolean(item.d);
    // An own list still in the send queue has nothing on the server to check against.
    box.disabled = !m.event;
    label.append(box, node('span', 'ttext', item.x));
    // A click on an item is the item's, not the bubble's.
    label.addEventListener('click', (e) => e.stopPropagation());
    box.addEventListener('change', () => check(m, item, box, row));
    row.appendChild(label);
    block.appendChild(row);
  }
  if (list.n) block.appendChild(node('div', 'tnote', list.n));
  return block;
}

// --- the window -------------------------------------------------------------------------------------------

const $ = (id) => doc().getElementById(id);

function build() {
  if (state.el && state.el.isConnected) return state.el;
  const el = node('div', 'todoEdit');
  el.id = 'todoEdit';
  el.hidden = true;
  const head = node('h3', 'todoHead');
  head.id = 'todoHead';
  const form = node('form', 'todoForm');
  form.id = 'todoForm';
  const title = node('input', 'todoTitle');
  Object.assign(title, { id: 'todoTitle', type: 'text', placeholder: 'Заголовок', maxLength: 200 });
  const items = node('textarea', 'todoItems');
  Object.assign(items, { id: 'todoItems', placeholder: 'Пункты — каждый с новой строки', rows: 6 });
  const note = node('input', 'todoNote');
  Object.assign(note, { id: 'todoNote', type: 'text', placeholder: 'Сноска, например «купить до 9 часов»',
    maxLength: 500 });
  form.append(title, items, note);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    save();
  });
  const bar = node('div', 'todoBar');
  bar.id = 'todoBar';
  const line = node('span', 'todoNoteLine');
  line.id = 'todoNoteLine';
  const cancel = button('todoCancel', '', 'Отмена');
  cancel.id = 'todoCancel';
  cancel.addEventListener('click', () => close());
  const ok = button('todoSave primary', '', 'Отправить');
  ok.id = 'todoSave';
  ok.addEventListener('click', () => save());
  bar.append(line, cancel, ok);
  el.append(head, form, bar);
  (doc().getElementById('card') || doc().body).appendChild(el);
  state.el = el;
  return el;
}

function status(text, fail) {
  const line = $('todoNoteLine');
  line.textContent = text;
  line.classList.toggle('fail', Boolean(fail));
}

function show(list, heading, action, t, items, n, focus) {
  const el = build();
  state.list = list;
  $('todoHead').textContent = heading;
  $('todoSave').textContent = action;
  $('todoTitle').value = t;
  $('todoItems').value = items;
  $('todoNote').value = n;
  status('', false);
  el.hidden = false;
  $(focus).focus();
}

export function edit(m) {
  const open = feed.open;
  if (!open || !m || !m.todo || !m.event) return;
  const list = m.todo;
  show({ event: m.event, room: open.room.id }, 'Изменить список', 'Сохранить', list.t || '',
    (list.i || []).map((i) => i.x).join('\n'), list.n || '', 'todoItems');
}

export function create() {
  const open = feed.open;
  if (!open) return;
  show({ event: null, room: open.room.id }, 'Список', 'Отправить', '', '', '', 'todoTitle');
}

export function close() {
  if (!state.list) return false;
  state.list = null;
  if (state.el) state.el.hidden = true;
  return true;
}

export async function save() {
  if (state.saving || !state.list) return;
  const items = readItems($('todoItems').value);
  if (!items.length) return status('Добавь хотя бы один пункт.', true);
  if (items.length > MAX_ITEMS) return status('В списке до 200 пунктов.', true);
  const list = state.list;
  const open = feed.open;
  if (!open || open.room.id !== list.room) return void close();
  state.saving = true;
  status(list.event ? 'сохраняю…' : 'отправляю…', false);
  const fields = { title: $('todoTitle').value.trim(), items, note: $('todoNote').value.trim() };
  try {
    if (list.event) await invoke('todo_set', { list: list.event, ...fields });
    else await invoke('todo_new', fields);
    if (state.list === list) close();
  } catch (e) {
    if (state.list === list) status(errorText(e), true);
  } finally {
    state.saving = false;
  }
}

export const Todo = { render, edit, create, close, escape: close, save, readItems, state };

export function start() {
  hooks.todo = (m) => render(m);
  // No window outlives the chat it was opened for.
  const reset = hooks.reset;
  hooks.reset = () => {
    if (reset) reset();
    close();
  };
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
