// Calls in the panel: the open chat's call button and a group's running-call bar, and an incoming ring
// under the clock with "Ответить" and "Отклонить" in place of the player's buttons. Everything but the
// cache of group call rights and the guard against a double answer comes from the core.
import { invoke, listen, say } from '../common/journal.js';
import { Attach } from '../chat/attach.js';
import { svgIcon } from '../common/dom.js';
import { onSignedOut } from '../common/session.js';

const PHONE = 'M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2';
const CAMERA = 'M15 10l5-3v10l-5-3zM3 7h12v10H3z';
const HANG_UP = 'M3 14c5-5 13-5 18 0l-2.5 3-3-1.5v-3a10 10 0 0 0-7 0v3l-3 1.5z';
const NBSP = '\u00a0';
const LINE_PX = 21;

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

export const state = {
  open: null, // the row the open chat was opened with
  snap: null,
  can: new Map(), // group room id → may the user start its call
  ringBusy: false,
};

onSignedOut(() => {
  state.open = null;
  state.can.clear();
});

// The word for n participants.
export function word(n) {
  const a = n % 10;
  const b = n % 100;
  if (a === 1 && b !== 11) return 'участник';
  if (a >= 2 && a <= 4 && (b < 12 || b > 14)) return 'участника';
  return 'участников';
}

export function barText(n) {
  return ['Идёт', 'звонок', '·', n + NBSP + word(n)].join(NBSP);
}

function currentRow() {
  if (!state.open) return null;
  const rooms = (state.snap && state.snap.rooms) || [];
  return rooms.find((r) => r.id === state.open.id) || state.open;
}

export function paint() {
  const btn = $('callBtn');
  const bar = $('callBar');
  const r = currentRow();
  if (!r) {
    btn.hidden = true;
    bar.hidden = true;
    return;
  }
  const blockedList = (state.snap && state.snap.blocked) || [];
  const blocked = !!r.dm && !!r.peer && blockedList.includes(r.peer);
  const going = Number(r.call) > 0;
  btn.hidden = !!r.admin || !!r.saved || blocked || !(r.dm || going || state.can.get(r.id) === true);
  btn.classList.toggle('going', going);
  btn.title = going ? 'Войти в звонок' : 'Голосовой звонок';
  bar.hidden = !!r.dm || !going;
  if (!bar.hidden) $('callN').textContent = barText(Number(r.call));
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

async function startCall() {
  if (!state.open) return;
  try {
    await invoke('call_start', { room: state.open.id, video: false });
  } catch (e) {
    Attach.alert('Звонок не начался', errorText(e));
  }
}

function room(row) {
  state.open = row || null;
  paint();
  if (!row || row.dm) return;
  const id = row.id;
  invoke('call_can', { room: id }).then((may) => {
    state.can.set(id, may === true);
    if (state.open && state.open.id === id) paint();
  }, () => {});
}

function snap(s) {
  state.snap = s;
  paint();
}

// --- the ring under the clock ---------------------------------------------------------------------------

export function paintRing(r) {
  const on = !!r && typeof r === 'object';
  $('top').classList.toggle('ringing', on);
  $('clock').classList.toggle('ringing', on);
  const mini = $('ringMini');
  mini.classList.toggle('on', on);
  mini.hidden = !on;
  mini.setAttribute('aria-hidden', on ? 'false' : 'true');
  const caller = $('caller');
  if (!on) {
    caller.hidden = true;
    return;
  }
  $('ringYes').replaceChildren(svgIcon([r.video ? CAMERA : PHONE]));
  // From the top of the date line to 12 px above the card's bottom, clamped to whole lines.
  const card = $('clock').getBoundingClientRect();
  const date = $('date').getBoundingClientRect();
  const top = Math.max(0, date.top - card.top);
  const height = Math.max(0, card.height - 12 - top);
  caller.style.top = top + 'px';
  caller.style.left = '12px';
  caller.style.right = '12px';
  caller.style.height = height + 'px';
  caller.style.setProperty('-webkit-line-clamp', String(Math.max(1, Math.floor(height / LINE_PX))));
  caller.textContent = typeof r.title === 'string' ? r.title : '';
  caller.hidden = false;
}

function press(cmd, word) {
  return async () => {
    if (state.ringBusy) return;
    state.ringBusy = true;
    say('входящий у часов: ' + word);
    try {
      await invoke(cmd, {});
    } catch (_) {
      // The invoke wrapper journals it; the ring's end comes with the "ring" event.
    } finally {
      state.ringBusy = false;
    }
  };
}

function buildRing() {
  const mini = $('ringMini');
  const yes = doc().createElement('button');
  yes.id = 'ringYes';
  yes.type = 'button';
  yes.title = 'Ответить';
  yes.appendChild(svgIcon([PHONE]));
  const no = doc().createElement('button');
  no.id = 'ringNo';
  no.type = 'button';
  no.title = 'Отклонить';
  no.appendChild(svgIcon([HANG_UP]));
  mini.replaceChildren(yes, no);
  yes.addEventListener('click', press('ring_answer', 'ответил'));
  no.addEventListener('click', press('ring_decline', 'отклонил'));
}

function start() {
  buildRing();
  $('callBtn').addEventListener('click', startCall);
  $('callBar').addEventListener('click', startCall);
  listen('ring', (e) => paintRing(e && e.payload));
  invoke('ring_info', {}).then(paintRing, () => {});
}

export const Call = { room, snap, start };
