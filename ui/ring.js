// The progress ring over a file icon, a photo or a video note: filled to a share, or running while the
// length is unknown.
import { hooks } from './feed.js';

const doc = () => globalThis.document;
const SVG = 'http://www.w3.org/2000/svg';

export const Ring = {
  // fraction 0..1: filled to that share (at least 2 %); null: running; undefined: removed.
  put(host, frac, centred) {
    if (host.classList.contains('files')) {
      // An upload of file rows shows on each row's icon.
      for (const icon of host.querySelectorAll('.fileIcon')) Ring.put(icon, frac, false);
      return;
    }
    let ring = host.querySelector(':scope > .ring');
    if (frac === undefined) {
      if (ring) ring.remove();
      return;
    }
    if (!ring) {
      ring = doc().createElementNS(SVG, 'svg');
      ring.setAttribute('class', 'ring' + (centred ? ' centred' : ''));
      ring.setAttribute('viewBox', '0 0 36 36');
      const back = doc().createElementNS(SVG, 'circle');
      back.setAttribute('class', 'ringBack');
      const fill = doc().createElementNS(SVG, 'circle');
      fill.setAttribute('class', 'ringFill');
      for (const c of [back, fill]) {
        c.setAttribute('cx', '18');
        c.setAttribute('cy', '18');
        c.setAttribute('r', '15');
        c.setAttribute('pathLength', '100');
        ring.appendChild(c);
      }
      host.appendChild(ring);
    }
    const fill = ring.querySelector('.ringFill');
    if (frac === null) {
      ring.classList.add('running');
      fill.setAttribute('stroke-dasharray', '25 75');
    } else {
      ring.classList.remove('running');
      const share = Math.max(2, Math.min(100, Math.round(frac * 100)));
      fill.setAttribute('stroke-dasharray', share + ' ' + (100 - share));
    }
  },
};

export function start() {
  hooks.ring = (host, frac, centred) => Ring.put(host, frac, centred);
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
