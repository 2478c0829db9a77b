// A page for the feed tests: jsdom with scripts allowed to run (so anything that did run would show),
// and a stand-in for the program's bridge that records every command.
import { JSDOM } from 'jsdom';

export function makePage() {
  const dom = new JSDOM('<!doctype html><html><body><div id="feed"></div></body></html>', {
    url: 'https://app.test/',
    runScripts: 'dangerously',
    pretendToBeVisual: true,
  });
  const { window } = dom;
  globalThis.window = window;
  globalThis.document = window.document;
  window.pwned = 0;
  return window;
}

// Commands answer from `answers` (a value, or a function of the arguments); unknown ones answer null.
export function makeBridge(answers = {}) {
  const calls = [];
  const handlers = new Map();
  const bridge = {
    calls,
    invoke(cmd, args) {
      calls.push([cmd, args]);
      const a = answers[cmd];
      try {
        return Promise.resolve(typeof a === 'function' ? a(args) : a ?? null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    emit(event, payload) {
      handlers.get(event)?.({ event, payload });
    },
    named(cmd) {
      return calls.filter(([c]) => c === cmd);
    },
  };
  globalThis.__DRELT__ = bridge;
  return bridge;
}

// Scroll geometry, which jsdom does not lay out: each child is `rowPx` high.
export function fakeScroll(el, { clientHeight = 500, rowPx = 100 } = {}) {
  let top = 0;
  Object.defineProperty(el, 'clientHeight', { get: () => clientHeight, configurable: true });
  Object.defineProperty(el, 'scrollHeight', { get: () => Math.max(clientHeight, el.children.length * rowPx), configurable: true });
  Object.defineProperty(el, 'scrollTop', {
    get: () => top,
    set: (v) => { top = Math.max(0, Math.min(v, el.scrollHeight - clientHeight)); },
    configurable: true,
  });
}

export const tick = () => new Promise((r) => setTimeout(r, 0));
