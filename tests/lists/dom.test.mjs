// The shared icon builder in a DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

const { window } = new JSDOM('<!doctype html><body></body>');
globalThis.document = window.document;
const { svgIcon } = await import('../../ui/common/dom.js');

test('an icon is a fresh 24 × 24 SVG element with one path per text, in order', () => {
  const cases = [
    [['M1 1h2'], undefined, 'ic'],
    [['M5 7h14', 'M9 7a3 3 0 0 1 6 0', 'M3 3z'], 'big', 'ic big'],
    [[], '', 'ic'],
  ];
  for (const [paths, extra, cls] of cases) {
    const a = svgIcon(paths, extra);
    assert.equal(a.namespaceURI, 'http://www.w3.org/2000/svg');
    assert.equal(a.localName, 'svg');
    assert.equal(a.getAttribute('viewBox'), '0 0 24 24');
    assert.equal(a.getAttribute('class'), cls);
    assert.deepEqual([...a.children].map((p) => [p.namespaceURI, p.localName, p.getAttribute('d')]),
      paths.map((d) => ['http://www.w3.org/2000/svg', 'path', d]));
    assert.notEqual(svgIcon(paths, extra), a);
  }
});

test('a path text is an attribute value, never markup', () => {
  const a = svgIcon(['"/><script>alert(1)</script>']);
  assert.equal(a.querySelectorAll('script').length, 0);
  assert.equal(a.firstChild.getAttribute('d'), '"/><script>alert(1)</script>');
});
