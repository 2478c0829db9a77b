// The page's one context menu (the element `menu`): shown at the pointer, closed by any of its rows, by a
// click elsewhere and by Esc. The message menu and other modules fill it with their own rows.
import { node } from './dom.js';
const doc = () => globalThis.document;
const SVG_NS = 'http://www.w3.org/2000/svg';
const EDGE_PX = 4;

function host() {
  let el = doc().getElementById('menu');
  if (!el) {
    el = node('div', 'menu');
    el.id = 'menu';
    el.hidden = true;
    doc().body.appendChild(el);
  }
  if (!el.dataset.wired) {
    el.dataset.wired = '1';
    // Clicks inside go no further; a click elsewhere closes it.
    for (const kind of ['click', 'contextmenu', 'pointerdown']) el.addEventListener(kind, (e) => e.stopPropagation());
    doc().addEventListener('click', () => Menu.close());
    doc().addEventListener('contextmenu', (e) => { if (!el.contains(e.target)) Menu.close(); }, true);
  }
  return el;
}

// Keeps the menu `EDGE_PX` inside the window, as near the point as it fits.
export function keepInside(el, x, y) {
  const w = el.offsetWidth;
  const h = el.offsetHeight;
  const maxX = globalThis.innerWidth - w - EDGE_PX;
  const maxY = globalThis.innerHeight - h - EDGE_PX;
  el.style.left = Math.max(EDGE_PX, Math.min(x, maxX)) + 'px';
  el.style.top = Math.max(EDGE_PX, Math.min(y, maxY)) + 'px';
}

export const Menu = {
  host,
  show(e, items) {
    const el = host();
    if (e && e.stopPropagation) e.stopPropagation();
    el.replaceChildren(...items);
    el.style.width = '';
    el.hidden = false;
    el.dataset.x = String(e.clientX);
    el.dataset.y = String(e.clientY);
    keepInside(el, e.clientX, e.clientY);
    return el;
  },
  // A row that closes the menu and runs its action.
  act(icon, label, action, current = false, classes = '') {
    const b = node('button', 'menuItem' + (current ? ' on' : '') + (classes ? ' ' + classes : ''));
    b.type = 'button';
    if (icon) b.appendChild(icon);
    b.appendChild(node('span', 'menuLabel', label));
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      Menu.close();
      if (action) action();
    });
    return b;
  },
  svg(paths) {
    const svg = doc().createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    for (const d of [].concat(paths)) {
      const p = doc().createElementNS(SVG_NS, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    }
    return svg;
  },
  shown() {
    const el = doc().getElementById('menu');
    return Boolean(el && !el.hidden);
  },
  close() {
    const el = doc().getElementById('menu');
    if (!el || el.hidden) return false;
    el.hidden = true;
    el.replaceChildren();
    el.classList.remove('wide');
    return true;
  },
};
