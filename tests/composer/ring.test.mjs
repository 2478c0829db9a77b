// The upload ring's share per part of an album or a batch of files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { Ring } from '../../ui/feed/ring.js';

const MB = 1024 * 1024;

test('parts fill one after another to the overall share', () => {
  const cases = [
    [[MB, 3 * MB], 0.5, [1, 1 / 3]],
    [[MB, 3 * MB], 0, [0, 0]],
    [[MB, 3 * MB], 1, [1, 1]],
    [[0, 0], 0.4, [0.4, 0.4]],
    [[2 * MB, 0, 2 * MB], 0.5, [1, 0, 0]],
    [[2 * MB, 0, 2 * MB], 0.75, [1, 1, 0.5]],
  ];
  for (const [sizes, frac, want] of cases) {
    const got = sizes.map((_, i) => Ring.part(sizes, i, frac));
    got.forEach((g, i) => assert.ok(Math.abs(g - want[i]) < 1e-9, JSON.stringify([sizes, frac, got])));
  }
});

test('a ring is made once, fills, spins and goes', () => {
  const { window } = new JSDOM('<!doctype html><body><div id="h"></div></body>');
  globalThis.document = window.document;
  const host = window.document.getElementById('h');
  Ring.put(host, 0.004, true);
  assert.equal(host.querySelector('.udone').getAttribute('stroke-dasharray'), '2 98');
  assert.equal(host.querySelector('svg').getAttribute('class'), 'uring upic');
  Ring.put(host, null, true);
  assert.equal(host.querySelectorAll('svg').length, 1);
  assert.equal(host.querySelector('svg').getAttribute('class'), 'uring upic spin');
  Ring.put(host, 0.5, false);
  assert.equal(host.querySelector('svg').getAttribute('class'), 'uring');
  assert.equal(host.querySelector('.udone').getAttribute('stroke-dasharray'), '50 50');
  Ring.put(host, undefined);
  assert.equal(host.querySelector('svg'), null);
});
