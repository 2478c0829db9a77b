// The pins row under the open chat's header: one pinned message at a time with its place among them;
// each click goes to the one shown and moves on to the next. The arrow folds out the whole list.
import { listen } from '../common/journal.js';
import { entry as guarded, node } from '../common/dom.js';

export const state = { now: [], cur: 0, room: null, jump: null, unfolded: false };

const $ = (id) => globalThis.document.getElementById(id);

function same(a, b) {
  return a.length === b.length && a.every((p, i) => p.event === b[i].event);
}

function fold(on) {
  state.unfolded = on;
  const list = $('pinList');
  if (list) list.hidden = !on || state.now.length === 0;
  const arrow = $('pinMore');
  if (arrow) arrow.classList.toggle('up', on);
}

export function draw() {
  const row = $('pins');
  if (!row) return;
  const pins = state.now;
  row.hidden = pins.length === 0;
  const list = $('pinList');
  if (pins.length === 0) {
    if (list) list.replaceChildren();
    fold(false);
    return;
  }
  const pin = pins[state.cur];
  $('pinText').textContent = pin.text;
  $('pinCount').textContent = `${state.cur + 1} из ${pins.length}`;
  if (list) {
    list.replaceChildren(...pins.map((p, i) => guarded('закреплённые', p && p.id, () => {
      const entry = node('button', 'pinEntry');
      entry.type = 'button';
      entry.appendChild(node('span', 'pinWho', p.who));
      entry.appendChild(node('span', 'pinLine', p.text));
      entry.addEventListener('click', () => {
        fold(false);
        go(i);
      });
      return entry;
    })).filter(Boolean));
  }
  fold(state.unfolded);
}

// Shows the next pin in the row and has the feed find this one.
export function go(i) {
  const pin = state.now[i];
  if (!pin) return;
  state.cur = (i + 1) % state.now.length;
  draw();
  if (state.jump) state.jump(pin.event);
}

export function onPins(payload) {
  if (!payload || payload.room !== state.room || !Array.isArray(payload.pins)) return;
  const kept = same(payload.pins, state.now);
  state.now = payload.pins;
  if (!kept || state.cur >= state.now.length) state.cur = 0;
  draw();
}

// A chat opened (its id) or closed (null): nothing is shown until its pins arrive.
export function reset(room = null) {
  state.now = [];
  state.cur = 0;
  state.room = room;
  state.unfolded = false;
  draw();
}

export function start(jump) {
  if (state.jump) return;
  state.jump = jump;
  $('pinText').addEventListener('click', () => go(state.cur));
  $('pinMore').addEventListener('click', () => fold(!state.unfolded));
  listen('pins', (e) => onPins(e.payload));
  reset();
}
