// The clock column's Moon, weather and city picker under node: the lunar day against known eclipses,
// the tables, the phase pictures and the picker's retry by region.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><form id="city" hidden></form><div id="cities"></div><p id="cityErr"></p><input id="cityQ">');
globalThis.document = dom.window.document;
const calls = [];
globalThis.__DRELT__ = { invoke: async (cmd, args) => { calls.push([cmd, args]); return null; }, listen: () => () => {} };
const S = await import('../../ui/astro/sky.js');

const DAY = 86_400_000;
const moscow = [55.7558, 37.6173];
const solar = Date.UTC(2024, 3, 8, 18, 21);
const lunar = Date.UTC(2025, 2, 14, 6, 55);

test('the Moon at the solar eclipse of 2024-04-08: dark, in Aries, a new moon within 15 minutes', () => {
  const m = S.Moon.at(solar, ...moscow);
  assert.ok(m.lit < 0.01, String(m.lit));
  assert.equal(m.sign, 0);
  const later = S.Moon.at(solar + DAY, ...moscow);
  assert.ok(Math.abs(later.newMoon - solar) < 15 * 60_000, new Date(later.newMoon).toISOString());
  assert.equal(S.Moon.at(solar + 7 * DAY, ...moscow).waxing, true);
});

test('the Moon at the lunar eclipse of 2025-03-14: full, in Virgo, waning a week later', () => {
  const m = S.Moon.at(lunar, ...moscow);
  assert.ok(m.lit > 0.99, String(m.lit));
  assert.equal(m.sign, 5);
  assert.equal(S.Moon.at(lunar + 7 * DAY, ...moscow).waxing, false);
});

test('the lunar day is 1 at a new moon, counts moonrises and never exceeds 30', () => {
  const nm = S.Moon.at(solar + DAY, ...moscow).newMoon;
  const at = S.Moon.at(nm + 1000, ...moscow);
  assert.equal(at.day, 1);
  assert.equal(at.dayStart, at.newMoon);
  const next = S.Moon.at(nm + 2 * DAY, ...moscow);
  assert.ok(next.day >= 2 && next.day <= 4, String(next.day));
  assert.ok(next.dayStart > nm && next.dayStart <= nm + 2 * DAY);
  assert.equal(next.dayStart % 1, 0);
  for (let t = nm; t < nm + 32 * DAY; t += DAY / 2) {
    const d = S.Moon.at(t, ...moscow).day;
    assert.ok(d >= 1 && d <= 30, `${new Date(t).toISOString()}: ${d}`);
  }
  // Far north the Moon may stay up for days: the count still stays within bounds.
  assert.ok(S.Moon.at(nm + 20 * DAY, 78.2, 15.6).day <= 30);
});

test('temperature texts and weather icons', () => {
  assert.equal(S.weatherText(-0.4), '0°');
  assert.equal(S.weatherText(-2.5), '\u22122°');
  assert.equal(S.weatherText(3.5), '4°');
  assert.equal(S.weatherText(-12.6, 'Москва'), '\u221213° Москва');
  const cases = [[0, false, 'night'], [1, false, 'night'], [1, true, 'sun'], [2, true, 'cloud'], [3, true, 'cloud'],
    [45, true, 'fog'], [48, true, 'fog'], [71, true, 'snow'], [77, true, 'snow'], [85, true, 'snow'], [86, true, 'snow'],
    [80, true, 'rain'], [51, true, 'rain'], [95, true, 'storm'], [96, false, 'storm']];
  for (const [code, day, icon] of cases) assert.equal(S.weatherIcon(code, day), icon, `${code} ${day}`);
  for (const key of Object.keys(S.WEATHER)) assert.ok(S.WEATHER[key].length > 0);
  assert.equal(S.ZODIAC.length, 12);
});

test('phase pictures: dark below 0.01, full above 0.99, a crescent mirrored when waning', () => {
  const dark = S.phaseIcon(0.005, true);
  assert.equal(dark.querySelectorAll('.on').length, 0);
  assert.equal(dark.querySelector('.off').getAttribute('r'), '12');
  const full = S.phaseIcon(0.995, false);
  assert.equal(full.querySelector('circle.on').getAttribute('r'), '12');
  const waning = S.phaseIcon(0.3, false).querySelector('path.on');
  assert.equal(waning.getAttribute('d'), 'M12 0A12 12 0 0 1 12 24A4.800 12 0 0 0 12 0Z');
  assert.equal(waning.getAttribute('transform'), 'matrix(-1 0 0 1 24 0)', 'the lit crescent on the left');
  const waxing = S.phaseIcon(0.7, true).querySelector('path.on');
  assert.equal(waxing.getAttribute('d'), 'M12 0A12 12 0 0 1 12 24A4.800 12 0 0 1 12 0Z');
  assert.equal(waxing.getAttribute('transform'), null);
  assert.equal(S.phaseIcon(7, true).querySelectorAll('circle.on').length, 1, 'clamped to 1');
});

test('the date and Moon lines', () => {
  const d = new Date(2026, 9, 26, 9, 0);
  assert.equal(S.dateLine(d, null), 'пн, 26 октября');
  assert.equal(S.dateLine(d, { name: 'Тула' }), 'пн, 26 октября, Тула');
  const line = S.moonLine(...moscow, lunar);
  assert.equal(line.sign, 'Деве');
  assert.match(line.title, /^\d+-й лунный день, Луна в знаке Дева$/);
  assert.equal(line.signature.split(',').length, 4);
  assert.equal(S.moonLine(...moscow, lunar + 30_000).moon, line.moon, 'kept for a minute');
  assert.notEqual(S.moonLine(...moscow, lunar + 61_000).moon, line.moon, 'then computed again');
  assert.notEqual(S.moonLine(55, 37.6173, lunar + 61_000).moon, line.moon, 'and for another place at once');
});

test('the picker retries with fewer words and keeps places of the named region', async () => {
  const asked = [];
  const places = {
    'Кировск Мурманская': [],
    Кировск: [{ name: 'Кировск', region: 'Ленинградская область, Россия', lat: 59.9, lon: 31 },
      { name: 'Кировск', region: 'Мурманская область, Россия', lat: 67.6, lon: 33.7 }],
  };
  const search = async (q) => { asked.push(q); return places[q] ?? []; };
  const found = await S.lookup('Кировск Мурманская', search);
  assert.deepEqual(asked, ['Кировск Мурманская', 'Кировск']);
  assert.deepEqual(found.map((p) => p.lat), [67.6]);
  assert.ok(S.regionMatches('Мурманская область, Россия', ['мурманской']));
  assert.ok(S.regionMatches("Кот-д'Ивуар", ['ивуар']));
  assert.ok(!S.regionMatches('Ленинградская область', ['град']), 'a word does not match inside another');
  assert.ok(!S.regionMatches('Мурманская область', ['мурзилка']), 'the stem keeps all but the last two letters');
  assert.ok(S.regionMatches('Орёл', ['Орел']));
  assert.deepEqual(await S.lookup('Нигде Никак', async () => []), []);
});

test('places after the first come by their distance from the current city', () => {
  const here = { name: 'Москва', lat: 55.75, lon: 37.6 };
  const list = [{ name: 'A', lat: 10, lon: 10 }, { name: 'far', lat: 40, lon: 37.6 }, { name: 'near', lat: 55, lon: 37 },
    { name: 'tie1', lat: 50, lon: 37.6 }, { name: 'tie2', lat: 61.5, lon: 37.6 }];
  assert.deepEqual(S.orderPlaces(list, here).map((p) => p.name), ['A', 'near', 'tie1', 'tie2', 'far']);
});

test('a search answer that arrives after a newer search is dropped', async () => {
  const q = document.getElementById('cityQ');
  let release;
  q.value = 'Тула';
  const slow = S.runSearch(() => new Promise((r) => { release = r; }));
  q.value = 'Тверь';
  await S.runSearch(async () => [{ name: 'Тверь', region: 'Россия', lat: 56.9, lon: 35.9 }]);
  release([{ name: 'Тула', region: 'Россия', lat: 54.2, lon: 37.6 }]);
  await slow;
  const rows = [...document.querySelectorAll('#cities .cityRow')].map((r) => r.firstChild.textContent);
  assert.deepEqual(rows, ['Тверь']);
  q.value = 'Т';
  await S.runSearch(async () => { throw new Error('asked'); });
  assert.equal(document.getElementById('cities').children.length, 0, 'one letter asks nothing');
  q.value = 'Тула';
  await S.runSearch(async () => { throw 'нет сети'; });
  assert.equal(document.getElementById('cityErr').textContent, 'Поиск не ответил. Проверь интернет.');
  await S.runSearch(async () => []);
  assert.equal(document.getElementById('cityErr').textContent, 'Такого места не нашлось');
});

test('the clock ticks while the panel shows, sleeps while it is hidden and is drawn again when it shows', async () => {
  const hh = document.createElement('span');
  hh.id = 'hh';
  const mm = document.createElement('span');
  mm.id = 'mm';
  const date = document.createElement('span');
  date.id = 'date';
  document.body.append(hh, mm, date);
  let hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  const seen = () => new Promise((r) => setTimeout(r, 1200));
  try {
    await S.startSky();
    assert.notEqual(hh.textContent, '', 'drawn at start');
    hh.textContent = '';
    await seen();
    assert.notEqual(hh.textContent, '', 'a shown clock ticks');

    hidden = true;
    document.dispatchEvent(new dom.window.Event('visibilitychange'));
    hh.textContent = '';
    await seen();
    assert.equal(hh.textContent, '', 'a hidden clock draws nothing');

    hidden = false;
    document.dispatchEvent(new dom.window.Event('visibilitychange'));
    assert.notEqual(hh.textContent, '', 'drawn the moment the panel shows');
  } finally {
    hidden = true;
    document.dispatchEvent(new dom.window.Event('visibilitychange'));
    hh.remove();
    mm.remove();
    date.remove();
  }
});
