// The whole page (ui/index.html) in jsdom, with the globals its modules use; its timers run on the
// window's clock, so the window closing when the test file ends stops them. `beforeClose` runs first, for a
// test that must put the page to rest (timers on node's own clock).
import { after } from 'node:test';
import { readFileSync } from 'node:fs';
import { JSDOM, VirtualConsole } from 'jsdom';

export function pageWindow({ beforeClose } = {}) {
  const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
  const dom = new JSDOM(html, { url: 'https://app.test/index.html', pretendToBeVisual: true,
    virtualConsole: new VirtualConsole() });
  const w = dom.window;
  globalThis.window = w;
  globalThis.document = w.document;
  // jsdom may lack CSS.escape; the page quotes ids in selectors with it.
  globalThis.CSS = w.CSS ?? { escape: (x) => String(x).replace(/["\\]/g, '\\$&') };
  for (const k of ['getComputedStyle', 'requestAnimationFrame', 'cancelAnimationFrame'])
    globalThis[k] = w[k].bind(w);
  globalThis.setInterval = w.setInterval.bind(w);
  after(() => {
    beforeClose?.();
    w.close();
  });
  return w;
}
