// The round "down" button at the feed's bottom edge with the count of new messages below.
import { hooks, state } from './feed.js';
import { node, button } from '../common/dom.js';
const doc = () => globalThis.document;

let lastSeen = null;
let downBtn = null;

function downButton() {
  if (downBtn && downBtn.isConnected) return downBtn;
  downBtn = button('downBtn', 'Вниз');
  downBtn.appendChild(node('span', 'downArrow', '↓'));
  downBtn.appendChild(node('span', 'downBadge'));
  downBtn.hidden = true;
  downBtn.addEventListener('click', () => {
    if (state.el) state.el.scrollTo({ top: state.el.scrollHeight, behavior: 'smooth' });
  });
  const host = state.el && state.el.parentElement ? state.el.parentElement : doc().body;
  host.appendChild(downBtn);
  return downBtn;
}

export const Down = {
  update() {
    const open = state.open;
    const el = state.el;
    if (!open || !el) return;
    const items = open.items;
    const btn = downButton();
    if (!items.length) {
      btn.hidden = true;
      return;
    }
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    let lastIndex = items.length - 1;
    if (gap >= 24) {
      const bottom = el.getBoundingClientRect().bottom;
      const index = new Map(items.map((m, i) => [m.id, i]));
      lastIndex = -1;
      for (const row of el.querySelectorAll('.msgRow')) {
        if (row.getBoundingClientRect().top < bottom && index.has(row.dataset.id))
          lastIndex = Math.max(lastIndex, index.get(row.dataset.id));
      }
    }
    if (lastSeen === null) lastSeen = items[items.length - 1].ts;
    if (lastIndex >= 0) lastSeen = Math.max(lastSeen, items[lastIndex].ts);
    const below = items.slice(lastIndex + 1);
    const fresh = below.filter((m) => !m.own && m.ts > lastSeen).length;
    btn.hidden = !(below.length > 3 || fresh > 0);
    const badge = btn.querySelector('.downBadge');
    badge.textContent = fresh > 99 ? '99+' : String(fresh);
    badge.hidden = fresh === 0;
    const r = el.getBoundingClientRect();
    const host = btn.offsetParent ? btn.offsetParent.getBoundingClientRect() : { left: 0, top: 0 };
    btn.style.left = (r.right - host.left - 52) + 'px';
    btn.style.top = (r.bottom - host.top - 12 - 40) + 'px';
  },
  reset() {
    lastSeen = null;
    if (downBtn) downBtn.hidden = true;
  },
};

export function start() {
  const reset = hooks.reset;
  hooks.reset = () => {
    if (reset) reset();
    Down.reset();
  };
  const after = hooks.after;
  hooks.after = () => {
    if (after) after();
    Down.update();
  };
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
