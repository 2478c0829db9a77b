// The look's colour rules, the stars' fixed places, and saving with its rollback, in a DOM (jsdom).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import * as Look from '../../../ui/common/look.js';

function page(prefs = {}) {
  const dom = new JSDOM('<main id="panel"><section id="card" class="card block"></section></main>', { pretendToBeVisual: true });
  const calls = [];
  const lines = [];
  const answers = { prefs: () => prefs };
  const invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) throw a.message;
    return typeof a === 'function' ? a(args) : a ?? null;
  };
  return { doc: dom.window.document, calls, lines, answers, invoke, say: (l) => lines.push(l), alert: () => {}, openRoom: () => null };
}

test('a pale accent on the white panel is darkened in steps until its contrast reaches 3', () => {
  const white = Look.rgb('FFFFFF');
  const pale = Look.rgb('E3B341');
  assert.ok(Look.contrast(pale, white) < 3);
  const got = Look.legible(pale, white);
  assert.ok(Look.contrast(got, white) >= 3);
  // The step before did not reach it: the first mix that does is taken.
  const steps = Array.from({ length: 26 }, (_, i) => Look.mix(pale, [0, 0, 0], Math.min(1, i * 0.04)));
  const first = steps.findIndex((m) => Look.contrast(m, white) >= 3);
  assert.deepEqual(got, steps[first]);
  assert.ok(first > 0);
  // A dark panel pushes towards white; an accent already legible stays.
  assert.ok(Look.luminance(Look.legible(Look.rgb('2B5278'), Look.rgb('11131B'))) > Look.luminance(Look.rgb('2B5278')));
  assert.deepEqual(Look.legible(Look.rgb('D97757'), Look.rgb('11131B')), Look.rgb('D97757'));
  assert.deepEqual(Look.textOn(Look.rgb('FFFFFF')), [27, 30, 37]);
  assert.deepEqual(Look.textOn(Look.rgb('2B5278')), [255, 255, 255]);
});

test('panel colours and the properties each look sets', () => {
  assert.equal(Look.hexOf(Look.panelColour({ base: '141820' })), '11131B', 'Графит gives the page default');
  assert.equal(Look.hexOf(Look.panelColour({ base: '0B0B0D' })), '080608');
  assert.equal(Look.hexOf(Look.panelColour({ theme: 'light', baseL: 'F3F4F6' })), 'F3F4F6');
  const none = Look.colourProps({});
  assert.ok(Object.values(none).every((v) => v === null), 'the dark theme with nothing chosen leaves the style sheet alone');
  const accent = Look.colourProps({ accent: '4F8EF7' });
  assert.equal(accent['--accent'], '#4F8EF7');
  assert.equal(accent['--bg-rgb'], null);
  const light = Look.colourProps({ theme: 'light' });
  assert.equal(light['--bg-rgb'], '255, 255, 255');
  assert.equal(light['--on-bubble-ink'], '0, 0, 0');
  assert.equal(light['--bubble'], 'rgba(207, 227, 250, 1)');
  const dark = Look.colourProps({ bubble: '8C2B5278' });
  assert.equal(dark['--bubble'], 'rgba(43, 82, 120, 0.55)');
  assert.equal(dark['--on-bubble-ink'], '255, 255, 255');
});

test('the stars: 1,490 at 782 x 800, at the same places every time, every ninth in the accent', () => {
  const a = Look.stars(782, 800);
  const b = Look.stars(782, 800);
  assert.equal(a.length, 1490);
  assert.deepEqual(a, b);
  assert.ok(a.every((s, i) => s.accent === (i % 9 === 0)));
  assert.ok(a.every((s) => s.x >= 0 && s.x < 782 && s.y >= 0 && s.y < 800 && s.r >= 0.5 && s.r <= 1.8));
  assert.ok(a.every((s) => s.a >= 0x16 / 255 && s.a < (0x16 + 0x30) / 255));
  assert.equal(Look.stars(10, 10).length, 12, 'never fewer than 12');
  // Draws below a power of two take the top bits; others stay below their bound.
  const g = new Look.Lcg(7);
  for (let i = 0; i < 1000; i++) {
    const a = g.int(64);
    const b = g.int(0x30);
    assert.ok(Number.isInteger(a) && a >= 0 && a < 64 && Number.isInteger(b) && b >= 0 && b < 0x30);
  }
});

test('choosing the default removes the key; a failed save restores the look', async () => {
  Look.reset();
  const p = page({ look: { accent: '4F8EF7' } });
  await Look.start(p);
  assert.equal(p.doc.documentElement.style.getPropertyValue('--accent'), '#4F8EF7');
  assert.ok(p.lines[0].startsWith('вид: тема тёмная, свои цвета, обои нет, своих у чатов 0'));
  await Look.set('accent', 'D97757');
  assert.deepEqual(p.calls.at(-1), ['set_pref', { key: 'look', value: null }]);
  assert.equal(p.doc.documentElement.style.getPropertyValue('--accent'), '');

  p.answers.set_pref = new Error('Не сохранилось на диске.');
  await assert.rejects(Look.set('base', '141820'), /Не сохранилось/);
  assert.equal(p.doc.documentElement.style.getPropertyValue('--bg-rgb'), '', 'the earlier look is back');

  delete p.answers.set_pref;
  await Look.theme('light');
  assert.equal(p.doc.documentElement.dataset.theme, 'light');
  assert.ok(p.lines.includes('вид: тема светлая'));
  await Look.set('base', 'EEF3FA');
  assert.deepEqual(p.calls.at(-1), ['set_pref', { key: 'look', value: { theme: 'light', baseL: 'EEF3FA' } }]);
  assert.equal(Look.base(), 'EEF3FA');
  await Look.theme('dark');
  assert.equal(Look.base(), '141820', 'each theme keeps its own colours');
  assert.equal(p.doc.documentElement.dataset.theme, undefined);

  await Look.setRoomWall('!a:b', '');
  assert.deepEqual(p.calls.at(-1), ['set_pref', { key: 'walls', value: { '!a:b': '' } }]);
  assert.ok(p.lines.includes('обои чата: нет'));
  await Look.setRoomWall('!a:b', null);
  assert.ok(p.calls.some(([c, a]) => c === 'wall_drop' && a.room === '!a:b'));
  assert.deepEqual(p.calls.at(-1), ['set_pref', { key: 'walls', value: null }]);
  assert.ok(p.lines.includes('обои чата: как везде'));
});
