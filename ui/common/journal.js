// The page's one way into the program: invoke a command, and journal how it went through `say` and `oops`.
// The first script of every page; page errors take the same road.

export const QUIET = new Set([
  'vault', 'link_view', 'krug', 'krug_reading', 'krug_text', 'kosmos', 'kosmos_img', 'say', 'oops', 'state',
  'presence', 'set_presence', 'shown', 'draft_save', 'drafts', 'hold', 'drag_start', 'drag_move', 'drag_end',
  'look', 'avatar', 'chat_photo', 'face', 'article_image', 'read', 'search_city', 'set_wide', 'panel_widths',
  'panel_input', 'hide', 'weather', 'feed_img', 'player_view', 'player_cover', 'knocks',
]);

const LINE_UNITS = 400;
const REPEAT_MS = 60000;

let clock = () => Date.now();
const lastSent = new Map();

// Tests move time by hand.
export function setClock(fn) {
  clock = fn;
  lastSent.clear();
}

const bridge = () => globalThis.__DRELT__;

// The first 400 UTF-16 code units; a character outside the BMP is not split in two.
export function cut(line) {
  const text = String(line);
  if (text.length <= LINE_UNITS) return text;
  const code = text.charCodeAt(LINE_UNITS - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? LINE_UNITS - 1 : LINE_UNITS);
}

function send(cmd, line) {
  try {
    Promise.resolve(bridge().invoke(cmd, { line: cut(line) })).catch(() => {});
  } catch {
    // The journal must never break the page.
  }
}

export function say(line) {
  send('say', line);
}

// The error road: the same text at most once a minute.
export function oops(line) {
  const text = cut(line);
  const now = clock();
  const last = lastSent.get(text);
  if (last !== undefined && now - last < REPEAT_MS) return;
  lastSent.set(text, now);
  send('oops', text);
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export async function invoke(cmd, args, opts) {
  const started = performance.now();
  try {
    const answer = await bridge().invoke(cmd, args, opts);
    if (!QUIET.has(cmd)) say('команда ' + cmd + ': ' + Math.round(performance.now() - started) + ' мс');
    return answer;
  } catch (error) {
    if (cmd !== 'say' && cmd !== 'oops') oops('команда ' + cmd + ' не прошла: ' + errorText(error));
    throw error;
  }
}

export function listen(event, handler) {
  return bridge().listen(event, handler);
}

function lastSegment(address) {
  const text = String(address || '');
  return text.slice(text.lastIndexOf('/') + 1);
}

if (typeof window !== 'undefined' && window.addEventListener) {
  window.addEventListener('error', (e) => {
    oops('интерфейс: ' + e.message + ' (' + lastSegment(e.filename) + ':' + e.lineno + ')');
  });
  window.addEventListener('unhandledrejection', (e) => {
    oops('интерфейс, без обработки: ' + String(e.reason));
  });
}
