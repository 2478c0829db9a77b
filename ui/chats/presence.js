// "В сети": the own presence is kept online while the panel is on screen with the chats tab chosen and
// goes offline a while after that stops; the partners of direct chats are asked about meanwhile, and an
// online one gets a dot in the chat list and "в сети" under the open chat's name.
import { onSignedOut } from '../common/session.js';

export const timing = { keepMs: 120000, awayMs: 15000, pollMs: 30000 };

// What the panel hands over.
export const hooks = {
  invoke: () => Promise.reject(new Error('no bridge')),
  snap: () => null,
  tab: () => 'chats',
  open: () => null,
  online: new Set(),
  redraw: () => {},
  line: () => {},
};

export const state = { shown: false, me: false, keep: 0, away: 0, poll: 0, known: new Set() };

const here = () => state.shown && hooks.tab() === 'chats';

function send(online) {
  hooks.invoke('set_presence', { online }).catch(() => {});
}

export function screen() {
  clearTimeout(state.away);
  state.away = 0;
  if (here()) {
    if (!state.me) {
      state.me = true;
      send(true);
      state.keep = setInterval(() => send(true), timing.keepMs);
    }
    if (!state.poll) {
      poll();
      state.poll = setInterval(poll, timing.pollMs);
    }
    return;
  }
  clearInterval(state.poll);
  state.poll = 0;
  state.away = setTimeout(() => {
    state.away = 0;
    if (here() || !state.me) return;
    clearInterval(state.keep);
    state.keep = 0;
    state.me = false;
    send(false);
  }, timing.awayMs);
}

export function peers(snap) {
  const out = [];
  for (const r of (snap && snap.rooms) || []) if (r.dm && r.peer && !out.includes(r.peer)) out.push(r.peer);
  return out;
}

export async function poll() {
  const users = peers(hooks.snap());
  if (!users.length) return;
  let answer;
  try {
    answer = await hooks.invoke('presence', { users });
  } catch {
    return;
  }
  const online = hooks.online;
  let changed = false;
  for (const pair of Array.isArray(answer) ? answer : []) {
    if (!Array.isArray(pair) || typeof pair[0] !== 'string') continue;
    const [user, on] = pair;
    state.known.add(user);
    if (on === true && !online.has(user)) {
      online.add(user);
      changed = true;
    } else if (on !== true && online.delete(user)) {
      changed = true;
    }
  }
  if (changed) hooks.redraw();
  head();
}

// The line under the open chat's name: only for a direct chat whose partner the server told about.
export function head() {
  const open = hooks.open();
  const row = open && open.room;
  const partner = row && row.dm && !row.saved ? row.peer : null;
  if (!partner || !state.known.has(partner)) return hooks.line('');
  hooks.line(hooks.online.has(partner) ? 'в сети' : 'не в сети');
}

let told = false;

// The shell's "panel" event, handed on by the page.
export function panel(shown) {
  told = true;
  state.shown = shown === true;
  screen();
}

export function start() {
  // Asked once; an event that came first is newer.
  hooks.invoke('shown').then((v) => {
    if (told) return;
    state.shown = v === true;
    screen();
  }, () => {});
}

// Signed out: what is known of the partners of the account that left goes; the page's own presence goes on
// being kept, for whoever signs in next.
onSignedOut(() => {
  state.known.clear();
  hooks.online.clear();
});

export const Presence = { screen, poll, head, start, panel, peers, hooks, state, timing };
