// The message field under the open chat: what is typed becomes a plain text and Matrix HTML through the
// rich-text model and goes out with `send`; a reply mode sends it with `reply`, an edit mode changes an own
// message with `edit`. The bar over the field names the mode. A message that did not go out is never lost:
// it comes back into the field, or when the field holds something new, it is kept to be brought back.
import { invoke } from '../common/journal.js';
import { Rich } from '../common/rich.js';

// What the page provides: the open chat, notices, holding the feed at its end. Later modules (the message
// menu, the formatting bar, attachments) plug in here too.
export const hooks = {
  open: () => null,       // () -> the open chat ({room, items}) or null
  toast: null,            // (text, ms, link {word, run})
  holdEnd: null,          // () -> release: keeps the feed at its end until the own echo is drawn
  describe: null,         // (m) -> the message in one line; `describe` below until the menu brings its own
  changed: null,          // () after the mode changed: the record button follows
};

const HOLD_AFTER_MS = 3000;
const KEEP_MS = 10000;

export const state = { field: null, bar: null, barText: null, send: null, save: null, mode: null, draft: null,
  failed: [] };

// --- the message in one line -------------------------------------------------------------------------------

export function describe(m) {
  if (!m) return '';
  const t = String(m.body || '').replace(/\n/g, ' ').trim();
  if (m.kind === 'audio') return 'Голосовое сообщение';
  if (m.kind === 'circle') return 'Видеосообщение';
  if (m.todo) return 'Список' + (m.todo.t ? ': ' + m.todo.t : '');
  if (m.kind === 'image') return ((m.media && m.media.length > 1) ? 'Альбом' : 'Фото') + (t ? ': ' + t : '');
  if (m.files && m.files.length) {
    if (m.files.length > 1) return 'Файлы (' + m.files.length + ')';
    return 'Файл: ' + (m.files[0].name || '') + (t ? ' — ' + t : '');
  }
  return t;
}

function line(m) {
  return (hooks.describe || describe)(m);
}

// --- the field -------------------------------------------------------------------------------------------

function fieldEmpty() {
  return !state.field.textContent && !state.field.querySelector('img');
}

function caretToEnd() {
  const field = state.field;
  field.focus();
  const sel = globalThis.getSelection && globalThis.getSelection();
  if (!sel) return;
  const range = globalThis.document.createRange();
  range.selectNodeContents(field);
  range.collapse(false);
  sel.removeAllRanges();
  sel.addRange(range);
}

function takeNodes() {
  const nodes = [...state.field.childNodes];
  state.field.replaceChildren();
  return nodes;
}

function toast(text, ms, link) {
  if (hooks.toast) hooks.toast(text, ms, link);
}

// --- modes and the bar ------------------------------------------------------------------------------------

function drawBar() {
  const mode = state.mode;
  if (state.bar) state.bar.hidden = !mode;
  if (state.send) state.send.hidden = Boolean(mode && mode.kind === 'edit');
  if (state.save) state.save.hidden = !(mode && mode.kind === 'edit');
  if (hooks.changed) hooks.changed();
  if (!mode || !state.barText) return;
  if (mode.kind === 'edit') {
    state.barText.textContent = 'Редактирование: ' + line(mode.m);
  } else {
    const what = mode.quote ? '«' + mode.quote.t + '»' : line(mode.m);
    state.barText.textContent = 'Ответ: ' + (mode.m.name || mode.m.sender || '') + ': ' + what;
  }
}

// Ends an edit: the field gets back what it held before.
function endEdit() {
  if (!state.mode || state.mode.kind !== 'edit') return;
  state.mode = null;
  state.field.replaceChildren(...(state.draft || []));
  state.draft = null;
}

export function startReply(m, quote) {
  endEdit();
  state.mode = { kind: 'reply', m, quote: quote || null };
  drawBar();
  state.field.focus();
}

export function startEdit(m) {
  // A second edit in a row keeps the first draft.
  if (!state.mode || state.mode.kind !== 'edit') state.draft = takeNodes();
  else state.field.replaceChildren();
  state.mode = { kind: 'edit', m };
  const nodes = m.html ? Rich.toDom(Rich.parse(m.html)) : [globalThis.document.createTextNode(m.body || '')];
  state.field.replaceChildren(...nodes);
  drawBar();
  caretToEnd();
}

// The cross in the bar.
export function cancelMode() {
  if (!state.mode) return false;
  if (state.mode.kind === 'edit') endEdit();
  else state.mode = null;
  drawBar();
  return true;
}

export function escape() {
  return cancelMode();
}

export function mode() {
  return state.mode;
}

// When the chat changes or closes: no mode outlives its chat.
export function reset() {
  cancelMode();
}

// --- sending ----------------------------------------------------------------------------------------------

// A failed message while the field holds something new: kept, and brought back on request after what is
// typed, with its reply mode when no other mode has begun.
function keepFailed(entry, error) {
  state.failed.push(entry);
  toast(error + '. Вернуть', KEEP_MS, { word: 'Вернуть', run: () => bringBack(entry) });
}

function bringBack(entry) {
  const at = state.failed.indexOf(entry);
  if (at < 0) return;
  state.failed.splice(at, 1);
  const field = state.field;
  if (!fieldEmpty()) field.appendChild(globalThis.document.createElement('br'));
  field.append(...entry.nodes);
  if (entry.reply && !state.mode) {
    state.mode = { kind: 'reply', m: entry.reply, quote: entry.quote };
    drawBar();
  }
  caretToEnd();
}

async function saveEdit(model) {
  const m = state.mode.m;
  const text = Rich.body(model);
  const html = Rich.toHtml(model);
  endEdit();
  drawBar();
  state.field.focus();
  if (text === (m.body ?? '') && (html ?? null) === (m.html ?? null)) return;
  try {
    await invoke('edit', { id: m.id, text, html });
  } catch (e) {
    toast(String(e));
  }
}

export async function submit() {
  const field = state.field;
  if (!field) return;
  const model = Rich.trim(Rich.fromDom(field));
  if (!hooks.open() || !model.t) return;
  if (state.mode && state.mode.kind === 'edit') return saveEdit(model);

  const nodes = takeNodes();
  const reply = state.mode && state.mode.kind === 'reply' ? state.mode : null;
  state.mode = null;
  drawBar();
  const release = hooks.holdEnd ? hooks.holdEnd() : () => {};
  const text = Rich.body(model);
  const html = Rich.toHtml(model);
  try {
    if (reply) {
      await invoke('reply', { id: reply.m.id, text, html, quote: reply.quote ? reply.quote.t : null,
        at: reply.quote ? reply.quote.at : null });
    } else {
      await invoke('send', { text, html });
    }
    setTimeout(release, HOLD_AFTER_MS);
  } catch (e) {
    release();
    if (fieldEmpty()) {
      field.replaceChildren(...nodes);
      if (reply && !state.mode) {
        state.mode = reply;
        drawBar();
      }
    } else {
      keepFailed({ nodes, reply: reply ? reply.m : null, quote: reply ? reply.quote : null }, String(e));
    }
  }
  field.focus();
}

function onKey(e) {
  if (e.key !== 'Enter' || e.shiftKey) return;
  // Enter that ends a composition belongs to the input method, not to sending.
  if (e.isComposing || e.keyCode === 229) return;
  e.preventDefault();
  submit();
}

export function start({ field, bar, barText, cross, send, save }) {
  if (!field || state.field === field) return;
  Object.assign(state, { field, bar, barText, send, save });
  field.addEventListener('keydown', onKey);
  for (const button of [send, save]) {
    if (!button) continue;
    // Pressing the button must not take the focus and the caret from the field.
    button.addEventListener('pointerdown', (e) => e.preventDefault());
    button.addEventListener('click', () => submit());
  }
  if (cross) cross.addEventListener('click', () => {
    cancelMode();
    field.focus();
  });
  drawBar();
}

export const Composer = { hooks, state, describe, startReply, startEdit, cancelMode, escape, mode, reset, submit,
  start };
