// The progress ring over a file icon or a picture: filled to a share, or spinning while no share is known
// (before an upload, and once everything is out and the server is awaited).
import { hooks } from './feed.js';

const doc = () => globalThis.document;
const SVG = 'http://www.w3.org/2000/svg';
const SPIN_ARC = 22;

export const Ring = {
  // frac 0..1: filled to that share (at least 2 of 100); null: spinning; undefined: removed. pic: centred on
  // a picture rather than around an icon.
  put(host, frac, pic) {
    if (host.classList.contains('files')) {
      // An upload of file rows shows on each row's icon.
      for (const icon of host.querySelectorAll('.fileIcon')) Ring.put(icon, frac, false);
      return;
    }
    let ring = host.querySelector(':scope > .uring');
    if (frac === undefined) {
      if (ring) ring.remove();
      return;
    }
    if (!ring) {
      ring = doc().createElementNS(SVG, 'svg');
      ring.setAttribute('viewBox', '0 0 36 36');
      for (const cls of ['utrack', 'udone']) {
        const c = doc().createElementNS(SVG, 'circle');
        c.setAttribute('class', cls);
        c.setAttribute('cx', '18');
        c.setAttribute('cy', '18');
        c.setAttribute('r', '16');
        c.setAttribute('pathLength', '100');
        ring.appendChild(c);
      }
      host.appendChild(ring);
    }
    ring.setAttribute('class', 'uring' + (pic ? ' upic' : '') + (frac === null ? ' spin' : ''));
    const share = frac === null ? SPIN_ARC : Math.max(2, Math.min(100, frac * 100));
    ring.querySelector('.udone').setAttribute('stroke-dasharray', share + ' ' + (100 - share));
  },

  // The share of part i when the parts of these sizes fill one after another to the overall share frac.
  part(sizes, i, frac) {
    const all = sizes.reduce((a, b) => a + b, 0);
    if (all === 0) return frac;
    const before = sizes.slice(0, i).reduce((a, b) => a + b, 0);
    const own = sizes[i] || 1;
    return Math.max(0, Math.min(1, (frac * all - before) / own));
  },
};

export function start() {
  hooks.ring = (host, frac, pic) => Ring.put(host, frac, pic);
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
