// The circle tab's module in a DOM with a stand-in bridge: the presence check, the sign-out that drops
// the account's circle, the card's texts, the eight tightest day aspects and the picture's name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><div id="kcol" hidden></div><section id="krugCard" hidden></section><div id="menu" hidden></div>',
  { pretendToBeVisual: true, url: 'https://app.test/index.html' });
const w = dom.window;
globalThis.window = w;
globalThis.document = w.document;
globalThis.localStorage = w.localStorage;
globalThis.getComputedStyle = w.getComputedStyle.bind(w);
globalThis.requestAnimationFrame = (f) => setTimeout(f, 0);
if (process.env.DRELT_ASTRO_GLYPHS) await import(process.env.DRELT_ASTRO_GLYPHS);

const calls = [];
const answers = {};
globalThis.__DRELT__ = {
  invoke: async (cmd, args) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (typeof a === 'function') return a(args);
    if (a instanceof Error) throw a.message;
    return a ?? null;
  },
  listen: () => () => {},
};
const Krug = await import('../../ui/astro/krug.js');
const tabs = [];
const cards = [];
let onScreen = false;
Krug.init({ showCard: (id) => { cards.push(['show', id]); onScreen = true; }, hideCard: (id) => { cards.push(['hide', id]); onScreen = false; },
  showTab: (id, on) => tabs.push([id, on]), cardShown: () => onScreen });

const settle = () => new Promise((r) => setTimeout(r, 5));
const aspects = Array.from({ length: 9 }, (_, i) => ({ transit: 'mars', natal: 'sun', kind: i % 2 ? 'square' : 'trine', orb: 9 - i }));
const natalChart = (evil = '') => ({
  sky: { at: '2026-10-26T09:00:00Z', sun: { lon: 213.4, sign: 7, degree: 3.4, altitude: -1 },
    moon: { lon: 358.7, sign: 11, degree: 28.7, day: 14, illumination: 0.97 },
    planets: [{ id: 'mars', lon: 1.2, sign: 0, degree: 1.2 }, { id: evil || 'venus', lon: 215 }] },
  natal: { planets: [{ id: 'sun', lon: 84.2, sign: 2 }], aspects, ownAspects: [], timeKnown: false },
  deck: { 'chertog|9|': evil || 'Чертог Щуки.', 'planet_sign|mars|0': evil || 'Марс в Овне.' },
});

test('the presence check shows the tab only with the layer, once per run, and again after a sign-out', async () => {
  answers.krug = { on: false };
  await Krug.check();
  await Krug.check();
  assert.deepEqual(tabs, [['krug', false]]);
  assert.equal(calls.filter(([c]) => c === 'krug').length, 1);
  assert.deepEqual(calls[0], ['krug', { force: false, peek: true }]);
  Krug.signedOut();
  answers.krug = { on: true, chart: natalChart(), error: null };
  await Krug.check();
  assert.deepEqual(tabs.at(-1), ['krug', true]);
});

test('a failing presence check asks again only after the pause, however many snapshots come', async () => {
  Krug.signedOut();
  Krug.timings.checkRetryMs = 300;
  const asked = () => calls.filter(([c]) => c === 'krug').length;
  const before = asked();
  answers.krug = new Error('Служба Дрелта не ответила');
  for (let i = 0; i < 5; i++) {
    await Krug.check();
    await settle();
  }
  assert.equal(asked(), before + 1, 'each snapshot asked again');
  answers.krug = { on: true, chart: natalChart(), error: null };
  await new Promise((r) => setTimeout(r, 450));
  assert.equal(asked(), before + 2);
  assert.deepEqual(tabs.at(-1), ['krug', true]);
  Krug.timings.checkRetryMs = 60_000;
});

test('the card shows the chart as text, the eight tightest aspects, and no markup from the service', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  answers.krug = { on: true, chart: natalChart(evil), error: null };
  answers.krug_reading = { text: 'День <b>хороший</b>', pending: false };
  answers.krug_text = (a) => ({ at: 1, short: evil + a.kind, full: evil });
  Krug.signedOut();
  Krug.tab(true);
  await settle();
  await settle();
  const body = document.getElementById('kbody');
  assert.ok(body, 'the card is drawn');
  assert.match(body.textContent, /Твой день/);
  assert.match(body.textContent, /День <b>хороший<\/b>/, 'the reading as characters');
  assert.equal(body.querySelectorAll('img, script').length, 0);
  assert.ok(body.textContent.includes(evil), 'the deck text is shown as text');
  const rows = [...body.querySelectorAll('.kRow .kRowHouse')].map((e) => e.textContent).filter((t) => t.endsWith('°'));
  assert.deepEqual(rows, ['1,0°', '2,0°', '3,0°', '4,0°', '5,0°', '6,0°', '7,0°', '8,0°'], 'the eight tightest, tightest first');
  assert.match(body.textContent, /Время рождения не задано/);
  assert.equal(document.getElementById('krugSub').textContent, '26 октября, ' +
    new Date('2026-10-26T09:00:00Z').toTimeString().slice(0, 5) + ' · Солнце под горизонтом');
  const col = document.getElementById('kcol');
  assert.equal(col.hidden, false);
  assert.deepEqual([...col.querySelectorAll('.kEntry')].map((e) => e.textContent), ['Круг дня', 'Астроновости']);
  Krug.tab(false);
  assert.equal(col.hidden, true);
});

test('a sign-out drops the chart, the reading and the slots from the screen', async () => {
  Krug.tab(true);
  await settle();
  Krug.signedOut();
  const body = document.getElementById('kbody');
  assert.doesNotMatch(body.textContent, /Твой день|Кто и где/);
  assert.equal(Krug.state.k, null);
  assert.equal(Krug.state.reading, null);
  assert.equal(Krug.state.slots.size, 0);
  Krug.tab(false);
});

test('a second click on the current entry hides the card; Esc closes the small window first', async () => {
  answers.krug = { on: true, chart: natalChart(), error: null };
  Krug.tab(true);
  await settle();
  const entry = () => [...document.querySelectorAll('#kcol .kEntry')][0];
  entry().click();
  await settle();
  assert.deepEqual(cards.at(-1), ['show', 'krugCard']);
  entry().click();
  assert.deepEqual(cards.at(-1), ['hide', 'krugCard']);
  onScreen = true;
  Krug.tip('Заголовок', 'строка', 'смысл <b>');
  assert.equal(document.getElementById('kveil').hidden, false);
  assert.equal(document.querySelector('.kTipText').textContent, 'смысл <b>');
  assert.equal(Krug.escape(), true);
  assert.equal(document.getElementById('kveil').hidden, true);
  assert.equal(Krug.escape(), true);
  assert.deepEqual(cards.at(-1), ['hide', 'krugCard']);
  Krug.tab(false);
});

test('the picture is named karta- with the natal ring drawn, krug- otherwise', () => {
  const d = new Date(2026, 9, 6);
  assert.equal(Krug.pictureName(d, true), 'karta-2026-10-06.png');
  assert.equal(Krug.pictureName(d, false), 'krug-2026-10-06.png');
  const svg = Krug.standaloneSvg('<circle r="1"/>', '#11131b');
  assert.match(svg, /^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" width="1080" height="1080" viewBox="0 0 320 320"/);
  assert.match(svg, /<rect width="320" height="320" fill="#11131b"\/>/);
});

test('summaries count elements, modalities and dignities', () => {
  const c = Krug.summaryCounts([{ id: 'sun', sign: 4 }, { id: 'moon', sign: 9 }, { id: 'mars', sign: 9 }, { id: 'venus', sign: 5 },
    { id: 'saturn', sign: 0 }]);
  assert.deepEqual(c.el4, [2, 3, 0, 0]);
  assert.deepEqual(c.mod3, [3, 1, 1]);
  assert.deepEqual(c.dig, { domicile: ['Солнце'], exalt: ['Марс'], exile: ['Луна'], fall: ['Венера', 'Сатурн'] });
});
