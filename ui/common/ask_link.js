// Opening a link of a message: its shown text may name another address than the one it opens, so a click
// opens at once only when the text shows the target's own host; any other asks first, the way an outside
// link of the news feed does.
import { Menu } from './menu.js';
import { node } from './dom.js';

// The host of an address, lower-case, without "www."; null when it is none.
export function hostOf(url) {
  try {
    return new URL(url).hostname.toLowerCase().replace(/^www\./, '');
  } catch {
    return null;
  }
}

// The host a link's text shows when the text reads as a web address (with its scheme or without); else null.
export function shownHost(text) {
  const t = String(text ?? '').trim();
  if (!t || /\s/.test(t)) return null;
  if (/^https?:\/\//i.test(t)) return hostOf(t);
  if (!/^[^/:?#@]+\.[^/:?#@]+([/:?#].*)?$/.test(t)) return null;
  return hostOf('https://' + t);
}

// Whether a click on a link with this text may open `url` without asking: a web link whose text shows
// its host, a mail link whose text is its address.
export function opensAtOnce(url, text) {
  const u = String(url ?? '');
  if (/^mailto:/i.test(u)) {
    const shown = String(text ?? '').trim().replace(/^mailto:/i, '');
    return !!shown && u.slice(7).toLowerCase() === shown.toLowerCase();
  }
  const shown = shownHost(text);
  return !!shown && hostOf(u) === shown;
}

// The question at the point of the click (or near the top corner): the title, the host, the address, and
// the answers "Нет" and "Открыть", which runs `go`.
export function askToOpen(e, url, host, go) {
  const bar = node('div', 'menuAsk');
  bar.append(Menu.act(null, 'Нет', null), Menu.act(null, 'Открыть', go, false, 'danger'));
  const at = e && e.clientX !== undefined ? e : { clientX: 40, clientY: 80 };
  Menu.show(at, [node('div', 'menuTitle', 'Открыть ссылку?'), node('div', 'menuLine', host),
    node('div', 'menuLine menuUrl', url), bar]);
}
