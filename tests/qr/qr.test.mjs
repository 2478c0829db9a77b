// The page's QR encoder against python3-qrcode (same version, byte mode, level M, each forced mask), the
// standard reader zbarimg reading the bytes back from a picture of the SVG, and the version limits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { make, svg, penalty } from '../../ui/signin/qr.js';

const here = new URL('.', import.meta.url).pathname;
// The largest byte count of each version at level M.
const CAP = [0, 14, 26, 42, 62, 84, 106, 122, 152, 180, 213, 251, 287, 331, 362, 412];
const text = (n, seed = 0) => Array.from({ length: n }, (_, i) => String.fromCharCode(33 + ((i * 7 + seed * 13) % 90))).join('');
const rows = (m) => m.map((r) => r.map((b) => (b ? '1' : '0')).join(''));
const hex = (s) => Buffer.from(s, 'utf8').toString('hex');

// The format information read back from a matrix: its 5 data bits.
function formatOf(m) {
  let bits = 0;
  const at = (x, y) => (m[y][x] ? 1 : 0);
  const pos = [[8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8], [7, 8], [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8]];
  pos.forEach(([x, y], i) => { bits |= at(x, y) << i; });
  const size = m.length;
  let copy = 0;
  for (let i = 0; i < 15; i++) copy |= (i < 8 ? at(size - 1 - i, 8) : at(8, size - 15 + i)) << i;
  return { first: ((bits ^ 0x5412) >> 10) & 31, second: ((copy ^ 0x5412) >> 10) & 31 };
}

test('every version and every forced mask equals python3-qrcode', () => {
  const jobs = [];
  for (let v = 1; v <= 15; v++) for (let mask = 0; mask < 8; mask++) jobs.push({ v, mask, t: text(CAP[v] - (mask % 3), v) });
  const out = execFileSync('/usr/bin/python3', [join(here, 'reference.py')], {
    input: jobs.map((j) => JSON.stringify({ hex: hex(j.t), version: j.v, mask: j.mask })).join('\n') + '\n',
    encoding: 'utf8',
  }).trim().split('\n');
  assert.equal(out.length, jobs.length);
  jobs.forEach((j, i) => {
    const ours = make(j.t, j.mask);
    assert.equal(ours.length, 4 * j.v + 17, `version ${j.v}`);
    assert.deepEqual(rows(ours), JSON.parse(out[i]), `version ${j.v}, mask ${j.mask}`);
  });
});

test('the chosen mask scores lowest, the lower number on ties, and both format copies say M', () => {
  for (const t of [text(14), text(88, 1), text(112, 2), text(300, 3), 'Привет, Дрелт']) {
    const chosen = make(t);
    const scores = Array.from({ length: 8 }, (_, k) => penalty(make(t, k)));
    const best = scores.indexOf(Math.min(...scores));
    const f = formatOf(chosen);
    assert.equal(f.first, f.second);
    assert.equal(f.first >> 3, 0, 'level M is 00');
    assert.equal(f.first & 7, best, t.slice(0, 10));
    assert.deepEqual(rows(chosen), rows(make(t, best)));
  }
});

test('versions by length: bytes, not letters', () => {
  const cases = [
    [text(14), 21], [text(15), 25], [text(412), 77], [text(88), 41], [text(112), 45],
    ['Ж'.repeat(7), 21], ['Ж'.repeat(8), 25],
  ];
  for (const [t, size] of cases) assert.equal(make(t).length, size, `${Buffer.byteLength(t)} bytes`);
  assert.equal(make(text(413)), null);
  assert.equal(svg(text(413)), null);
  assert.match(svg(text(14)), /viewBox="0 0 29 29"/);
  // Version 7 carries the version blocks: 000111 and its remainder, beside the upper right finder.
  const m = make(text(112));
  const bits = Array.from({ length: 18 }, (_, i) => (m[Math.floor(i / 3)][45 - 11 + (i % 3)] ? 1 : 0));
  const value = bits.reduce((a, b, i) => a | (b << i), 0);
  assert.equal(value >> 12, 7);
  assert.equal(value, 0x07c94);
});

test('zbarimg reads the bytes back from a picture of the SVG', () => {
  const dir = mkdtempSync(join(tmpdir(), 'qr-'));
  try {
    for (const t of [text(14), 'drelt-link-1:AbCdEfGhIjKlMnOpQrStUv:Desktop1:' + text(40), 'Вход: компьютер', text(412)]) {
      writeFileSync(join(dir, 'c.svg'), svg(t));
      execFileSync('rsvg-convert', ['-w', '600', join(dir, 'c.svg'), '-o', join(dir, 'c.png')]);
      const read = execFileSync('zbarimg', ['-q', '--raw', '-Sbinary', join(dir, 'c.png')]);
      assert.equal(Buffer.compare(read.subarray(0, Buffer.byteLength(t)), Buffer.from(t, 'utf8')), 0, t.slice(0, 12));
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
