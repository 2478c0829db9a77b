// The circle's wheel under node: placement of crowded bodies, the drawing's numbers and the hit test.
// The generated symbol outlines are loaded first when the build names them (DRELT_ASTRO_GLYPHS).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

if (process.env.DRELT_ASTRO_GLYPHS) await import(process.env.DRELT_ASTRO_GLYPHS);
const W = await import('../../ui/astro/wheel.js');

const body = (id, lon, extra = {}) => ({ id, lon, degree: ((lon % 30) + 30) % 30, ...extra });
const sky = (planets, extra = {}) => ({ at: '2026-10-26T09:00:00Z', planets, ...extra });

test('three bodies within 10° without a natal chart take three floors, the Moon innermost', () => {
  const w = W.wheel({ sky: sky([body('mars', 100), body('moon', 104), body('venus', 108)]) }, true, false);
  const by = Object.fromEntries(w.transit.map((b) => [b.id, b]));
  assert.deepEqual([by.moon.floor, by.venus.floor, by.mars.floor], [2, 1, 0]);
  assert.ok(by.moon.r < by.venus.r && by.venus.r < by.mars.r);
  // A fourth crowded body shares a floor and is spread sideways.
  const four = W.wheel({ sky: sky([body('mars', 100), body('moon', 104), body('venus', 108), body('saturn', 106)]) }, false, false);
  const floors = four.transit.map((b) => b.floor).sort();
  assert.equal(new Set(floors).size, 3);
  const shared = four.transit.filter((b) => b.floor === 0);
  assert.equal(shared.length, 2);
  const sep = ((1.06 * W.SYMBOL) / shared[0].r) * (180 / Math.PI);
  assert.ok(W.apart(shared[0].at, shared[1].at) >= sep - 1e-9);
});

test('clusters at 355° and 5° merge into one across 0°', () => {
  const placed = W.ringLayout([body('jupiter', 355), body('moon', 5), body('mars', 357)], 94, 40, W.SYMBOL);
  const by = Object.fromEntries(placed.map((b) => [b.id, b]));
  assert.equal(by.moon.floor, 2, 'one cluster of three: the Moon on the innermost floor');
  assert.equal(new Set(placed.map((b) => b.floor)).size, 3);
});

test('a floor with more bodies than fit round the circle spaces them evenly', () => {
  assert.deepEqual(W.ringSpread([10, 11, 12, 13], 100), [10, 100, 190, 280]);
  assert.deepEqual(W.ringSpread([5], 30), [5]);
  assert.deepEqual(W.ringSpread([], 30), []);
  // The chain starts after the widest gap and pushes forward, so a pair across 0° stays together.
  assert.deepEqual(W.ringSpread([100, 102], 10), [100, 110]);
  assert.deepEqual(W.ringSpread([359, 1], 10), [359, 9]);
  // Too long a chain for the circle is shifted back by half its overlap, then pulled back.
  const spread = W.ringSpread([0, 1, 2, 3, 4, 5, 6, 7, 8], 39);
  for (let i = 1; i < 9; i++) assert.ok(W.apart(spread[i], spread[i - 1]) >= 39 - 1e-9 || i === 0);
});

const leashes = (markup, opacity) => (markup.match(new RegExp(`opacity="${opacity}" stroke-width`, 'g')) || []).length;

test('a displaced transit symbol gets a leash beyond 1.5°, a natal one beyond 1°', () => {
  const sep = (r, size) => ((1.06 * size) / r) * (180 / Math.PI);
  // Four crowded transits on three floors: Jupiter and Saturn share the outer one (radius 94).
  const transit = (short) => W.wheel({ sky: sky([body('sun', 95), body('mars', 97), body('jupiter', 100),
    body('saturn', 100 + sep(94, W.SYMBOL) - short)]) }, false, false);
  for (const [short, leashed] of [[1.3, 0], [1.7, 1]]) {
    const w = transit(short);
    const saturn = w.transit.find((b) => b.id === 'saturn');
    assert.equal(saturn.floor, 0);
    assert.ok(Math.abs(W.apart(saturn.at, saturn.lon) - short) < 1e-9);
    assert.equal(leashes(w.body, '0.22'), leashed, `pushed ${short}°`);
  }
  // Four natal bodies on three floors: Venus and the Sun share the outer one (radius 54).
  const natal = (short) => W.wheel({ sky: sky([]), natal: { planets: [body('moon', 196), body('mercury', 198),
    body('venus', 200), body('sun', 200 + sep(54, W.NATAL_SYMBOL) - short)] } }, true, false);
  for (const [short, leashed] of [[0.8, 0], [1.2, 1]]) {
    const w = natal(short);
    assert.equal(w.natal.find((b) => b.id === 'sun').floor, 0);
    assert.equal((w.body.match(/r="1\.2"/g) || []).length, leashed, `pushed ${short}°`);
  }
});

const fullChart = () => ({
  sky: {
    at: '2026-10-26T09:00:00Z',
    sun: { lon: 213.4, sign: 7, degree: 3.4, altitude: 12.5, rise: '2026-10-26T04:31:00Z', set: '2026-10-26T13:58:00Z',
      distance: 0.9938, closing: true },
    moon: { lon: 358.7, sign: 11, degree: 28.7, day: 14, illumination: 0.97, distanceKm: 369123.4,
      apsis: { kind: 'perigee', at: '2026-10-28T11:20:00Z' } },
    planets: [body('mercury', 214.1), body('mars', 1.2, { retro: true }), null, body('saturn', 300.5)],
    houses: { asc: 100, cusps: [100, 128.5, 157, 188.2, 222.9, 252.4, 280, 308.5, 337, 8.2, 42.9, 72.4] },
  },
  natal: { planets: [body('sun', 84.2), body('moon', 190.5)],
    aspects: [{ transit: 'saturn', natal: 'sun', kind: 'square', orb: 0.4 }, null] },
  deck: { 'sign|0|': 'Овен начинает.', 'planet_sign|mars|0': 'Марс в Овне', 'chertog|9|': 'null' },
});

test('coordinates in the markup carry at most two decimals', () => {
  for (const [natal, halls] of [[true, false], [false, true]]) {
    const { body: markup } = W.wheel(fullChart(), natal, halls);
    const numbers = markup.replace(/d="[^"]*"/g, '').match(/-?\d+\.\d+/g) || [];
    for (const n of numbers) assert.ok(n.split('.')[1].length <= 2 || /^0\.\d+$/.test(n), n);
    const coords = markup.match(/(?:x1|y1|x2|y2|cx|cy|x|y)="(-?[\d.]+)"/g) || [];
    assert.ok(coords.length > 40);
    for (const c of coords) assert.match(c, /="-?\d+(\.\d{1,2})?"$/);
  }
});

test('a chart without houses puts Aries at the left and answers houses 1 to 12', () => {
  const chart = { sky: sky([body('mars', 45)]) };
  const w = W.wheel(chart, false, false);
  assert.deepEqual(W.cuspsOf(undefined), [0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330]);
  assert.equal(W.houseOf(45, W.cuspsOf(null)), 2);
  assert.equal(W.houseOf(359.9, W.cuspsOf(null)), 12);
  // 0° Aries lies on the left end of the horizon, inside the house ring.
  const hint = w.hit(160 - 135, 160);
  assert.equal(hint.title, '1 дом');
  assert.equal(w.hit(160 - 115, 163).title, 'Овен');
  assert.deepEqual(w.hit(160 - 115, 163).lines, ['огонь · кардинальный', 'дом 1']);
});

test('a symbol over a thread opens the body, the thread itself the aspect', () => {
  const chart = fullChart();
  const w = W.wheel(chart, true, false);
  const saturn = w.transit.find((b) => b.id === 'saturn');
  const x = 160 + saturn.r * Math.cos((saturn.at - 100) * Math.PI / 180 + Math.PI);
  const y = 160 - saturn.r * Math.sin((saturn.at - 100) * Math.PI / 180 + Math.PI);
  assert.equal(w.hit(x, y).title, 'Сатурн');
  const sun = w.natal.find((b) => b.id === 'sun');
  const r1 = saturn.r - 0.55 * W.SYMBOL;
  const r2 = sun.r + 0.55 * W.NATAL_SYMBOL;
  const at = (lon, r) => [160 + r * Math.cos((lon - 100) * Math.PI / 180 + Math.PI), 160 - r * Math.sin((lon - 100) * Math.PI / 180 + Math.PI)];
  const [x1, y1] = at(saturn.at, r1);
  const [x2, y2] = at(sun.at, r2);
  const mid = w.hit((x1 + x2) / 2, (y1 + y2) / 2);
  assert.equal(mid.title, 'Сатурн — квадрат к твоему Солнцу');
  assert.deepEqual(mid.lines, ['напряжённый угол', 'точность 0,4°', 'сегодняшнее небо к твоей карте']);
  assert.match(w.body, /stroke-dasharray="3 3"/);
  const mars = w.transit.find((b) => b.id === 'mars');
  const [mx, my] = at(mars.at, mars.r);
  const hint = w.hit(mx, my);
  assert.equal(hint.title, 'Марс');
  assert.equal(hint.meaning, 'Марс в Овне');
  assert.ok(hint.lines.includes('идёт попятно (движение вспять)'));
  assert.equal(hint.lines[1], '1,20 а.е. · удаляется'.replace('1,20', W.comma(0, 2)));
});

test('an empty natal planets list is no natal chart: no inner ring, no threads, transits down to 40', () => {
  const chart = { sky: sky([body('mars', 100), body('moon', 102), body('venus', 104), body('sun', 106)]),
    natal: { planets: [], aspects: [{ transit: 'mars', natal: 'sun', kind: 'trine', orb: 1 }] } };
  assert.equal(W.natalOf(chart), null);
  const w = W.wheel(chart, true, false);
  assert.equal(w.natal.length, 0);
  assert.doesNotMatch(w.body, /#B9A6E8/);
  const lowest = Math.min(...w.transit.map((b) => b.r));
  assert.ok(lowest < 54 && lowest >= 40, String(lowest));
});

test('chertogSpan of halls 1 and 15, and the small helpers', () => {
  assert.equal(W.chertogSpan(15), 'целиком в знаке Рыб');
  assert.equal(W.chertogSpan(1), 'конец Овна и начало Тельца');
  assert.equal(W.dm(12.6833), '12°40′');
  assert.equal(W.comma(2.345, 1), '2,3');
  assert.equal(W.num('5'), 0);
  assert.equal(W.num(Infinity, 7), 7);
  assert.equal(W.signIn({ sign: 3, lon: 100 }), 3);
  assert.equal(W.signIn({ sign: 3.5, lon: 100 }), 3);
  assert.equal(W.signIn({ lon: -1 }), 11);
  assert.deepEqual(W.darkOf('#D97757'), [80, 43, 32]);
  assert.deepEqual(W.darkOf('#404040'), [64, 64, 64]);
  assert.equal(W.deck(fullChart(), 'chertog', 9, ''), null, 'the word null is no text');
  assert.equal(W.hhmm({ rise: 'never' }, 'rise'), '—');
});

test('a chart whose texts all hold markup yields no element beyond the wheel\'s own', () => {
  const evil = '<img src=x onerror=alert(1)><script>x</script>';
  const chart = fullChart();
  chart.sky.planets.push({ id: evil, lon: 50, sign: evil, degree: evil, retro: evil });
  chart.sky.at = evil;
  chart.sky.houses.cusps[3] = evil;
  chart.natal.planets.push({ id: evil, lon: evil });
  chart.natal.aspects.push({ transit: evil, natal: evil, kind: evil, orb: evil });
  for (const k of Object.keys(chart.deck)) chart.deck[k] = evil;
  const { window } = new JSDOM('<!doctype html><div id="w"></div>');
  for (const [natal, halls] of [[true, false], [true, true]]) {
    const w = W.wheel(chart, natal, halls);
    assert.doesNotMatch(w.body, /<img|<script|onerror/);
    const host = window.document.getElementById('w');
    host.innerHTML = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 320">${w.body}</svg>`;
    const tags = new Set([...host.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()));
    for (const t of tags) assert.ok(['svg', 'path', 'circle', 'line', 'text', 'defs', 'radialgradient', 'stop', 'ellipse'].includes(t), t);
  }
});
