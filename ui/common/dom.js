// The few element builders every part of the page uses.
import { oops } from './journal.js';

const doc = () => globalThis.document;

export function node(tag, cls, text) {
  const el = doc().createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}

export function button(cls, label, text) {
  const b = node('button', cls, text);
  b.type = 'button';
  if (label) b.setAttribute('aria-label', label);
  return b;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

// A 24 × 24 line icon: one path per text, in order; `extra` joins the class "ic".
export function svgIcon(paths, extra) {
  const svg = doc().createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', extra ? 'ic ' + extra : 'ic');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of paths) {
    const path = doc().createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  return svg;
}

// One entry of a list drawn from what servers and members sent: `draw` builds its element. An entry that
// throws shows as its plain text (`text`, a string or a function giving one) or not at all, with one
// journal line naming the list and the entry, and the rest of the list draws.
export function entry(list, id, draw, text) {
  try {
    return draw();
  } catch (e) {
    oops(list + ': запись ' + String(id).slice(0, 80) + ' не нарисовалась: ' + (e && e.name ? e.name : typeof e));
    let t = text;
    try {
      if (typeof t === 'function') t = t();
    } catch {
      t = '';
    }
    return typeof t === 'string' && t ? node('div', 'plainEntry', t) : null;
  }
}
