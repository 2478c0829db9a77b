// The emoji set built from the npm data set, its reading, the recent list, and a sheet's tabs and tones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { charsetHas, emojiText } from '../../scripts/emoji-txt.mjs';
import { Emoji, parse, SECTIONS } from '../../ui/chat/emoji.js';

const data = (p) => JSON.parse(readFileSync(new URL('../../node_modules/emojibase-data/' + p, import.meta.url)));
const shipped = emojiText(data('en/data.json'), data('meta/groups.json').groups, '16.0.3');

test('the built set has two notes and the sections of the data set in tab order', () => {
  const lines = shipped.trimEnd().split('\n');
  assert.equal(lines.filter((l) => l.startsWith('#')).length, 2);
  assert.deepEqual(lines.filter((l) => !l.startsWith('#')).map((l) => l.split('\t')[0]), SECTIONS);
  const set = parse(shipped);
  const counts = Object.fromEntries(SECTIONS.map((s) => [s, set.get(s).length]));
  assert.deepEqual(counts, { people: 555, nature: 159, foods: 131, places: 218, activity: 85, objects: 264,
    symbols: 224, flags: 270 });
  const people = set.get('people');
  // Skin tones ride on their base; two-person emoji carry every pair of tones.
  const hand = people.find((e) => e[0] === '\u{1F44B}');
  assert.equal(hand.length, 6);
  assert.ok(people.some((e) => e.length === 26));
  // Variation selectors are kept as the data set writes them.
  assert.ok(people.some((e) => e[0] === '\u263A\uFE0F'));
  assert.ok(Buffer.byteLength(shipped) > 40000);
});

test('with a font, what it cannot draw is left out; joiners, selectors and tags need no glyph', () => {
  const groups = { 0: 'smileys-emotion', 9: 'flags' };
  const list = [
    { emoji: '\u{1F600}', group: 0, order: 1 },
    { emoji: '\u{1FAE9}', group: 0, order: 2 },
    { emoji: '\u{1F44B}', group: 0, order: 3, skins: [{ emoji: '\u{1F44B}\u{1F3FB}' }, { emoji: '\u{1F44B}\u{1F3FF}' }] },
    { emoji: '\u263A\uFE0F', group: 0, order: 4 },
    { emoji: '\u{1F3F4}\u{E0067}\u{E0062}\u{E007F}', group: 9, order: 5 },
  ];
  const has = charsetHas(' 263a 1f3f4 1f3fb 1f44b 1f600-1f601\n');
  const set = parse(emojiText(list, groups, 'x', has));
  assert.deepEqual(set.get('people'), [['\u{1F600}'], ['\u{1F44B}', '\u{1F44B}\u{1F3FB}'], ['\u263A\uFE0F']]);
  assert.deepEqual(set.get('flags'), [['\u{1F3F4}\u{E0067}\u{E0062}\u{E007F}']]);
  assert.equal(charsetHas('zz 30-39')(0x35), true, 'a piece that is no number is passed over');
  assert.equal(parse(emojiText(list, groups, 'x')).get('people').length, 4, 'without a font everything stays');
});

test('reading the file: notes, lines without a tab, unknown and repeated sections', () => {
  const set = parse('# note\tpeople x\npeople\t a  b|b1|b2 \nno tab here\nplanets\tz\nflags\t\u{1F3C1}\npeople\tc\n');
  assert.deepEqual(set.get('people'), [['a'], ['b', 'b1', 'b2'], ['c']]);
  assert.deepEqual(set.get('flags'), [['\u{1F3C1}']]);
  assert.equal(set.size, SECTIONS.length);
  assert.deepEqual(set.get('nature'), []);
});

function page() {
  const { window } = new JSDOM('<!doctype html><body><div id="host"></div></body>', { url: 'https://app.test/' });
  globalThis.window = window;
  globalThis.document = window.document;
  globalThis.localStorage = window.localStorage;
  globalThis.getSelection = () => window.getSelection();
  return window;
}

test('the recent list: newest first, no repeats, at most 40; a storage failure means none', () => {
  const w = page();
  for (let i = 0; i < 41; i++) Emoji.remember('e' + i);
  assert.equal(Emoji.recent().length, 40);
  assert.equal(Emoji.recent()[0], 'e40');
  assert.ok(!Emoji.recent().includes('e0'));
  Emoji.remember('e20');
  assert.deepEqual(Emoji.recent().slice(0, 2), ['e20', 'e40']);
  assert.equal(Emoji.recent().filter((e) => e === 'e20').length, 1);
  globalThis.localStorage = { getItem() { throw new Error('off'); }, setItem() { throw new Error('off'); } };
  assert.deepEqual(Emoji.recent(), []);
  Emoji.remember('x');
  globalThis.localStorage = w.localStorage;
});

test('a sheet opens people without recent emoji, the recent tab after a pick; tones by a right click', async () => {
  const w = page();
  let fetches = 0;
  Emoji.forget();
  Emoji.source.fetch = async () => {
    fetches++;
    return shipped;
  };
  const host = w.document.getElementById('host');
  const picked = [];
  assert.equal(await Emoji.into(host, (e) => picked.push(e)), true);
  assert.equal(host.querySelector('.emoTab.on').dataset.tab, 'people');
  assert.equal(host.querySelector('.emoErase'), null);
  const cells = () => [...host.querySelectorAll('.emoGrid .emoCell')];
  assert.equal(cells().length, 555);
  // A right click on a toned emoji shows the base and its five tones; picking one keeps that tone.
  const hand = cells().find((c) => c.textContent === '\u{1F44B}');
  hand.dispatchEvent(new w.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  const tones = [...host.querySelectorAll('.emoTones .emoCell')].map((c) => c.textContent);
  assert.equal(tones.length, 6);
  assert.equal(tones[0], '\u{1F44B}');
  host.querySelectorAll('.emoTones .emoCell')[3].click();
  assert.deepEqual(picked, [tones[3]]);
  assert.ok(host.querySelector('.emoTones').hidden);
  // A right click on an emoji without tones shows nothing.
  cells()[0].dispatchEvent(new w.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  assert.ok(host.querySelector('.emoTones').hidden);
  // A new sheet opens the recent tab with that tone first; the set was loaded once.
  cells()[0].click();
  assert.equal(await Emoji.into(host, () => {}), true);
  assert.equal(host.querySelector('.emoTab.on').dataset.tab, 'recent');
  assert.deepEqual(cells().map((c) => c.textContent), ['\u{1F600}', tones[3]]);
  assert.equal(fetches, 1);
});

test('a set that cannot be loaded reports it, and the next showing asks again', async () => {
  const w = page();
  Emoji.forget();
  let fail = true;
  let fetches = 0;
  Emoji.source.fetch = async () => {
    fetches++;
    if (fail) throw new Error('404');
    return shipped;
  };
  const host = w.document.getElementById('host');
  assert.equal(await Emoji.into(host, () => {}), false);
  fail = false;
  assert.equal(await Emoji.into(host, () => {}), true);
  assert.equal(fetches, 2);
});
