// The pins row: which pin it shows, its counter, cycling on clicks, the folded-out list, and chats it
// does not belong to.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeBridge } from './dom.mjs';

makePage();
document.body.innerHTML = `<div id="pins" hidden><button id="pinText"></button><span id="pinCount"></span>
  <button id="pinMore"></button></div><div id="pinList" hidden></div>`;
const bridge = makeBridge();
const Pins = await import('../../ui/feed/pins.js');
const jumps = [];
Pins.start((event) => jumps.push(event));

const $ = (id) => document.getElementById(id);
const pin = (event, text, who = 'alice') => ({ event, text, who });
const shown = () => [$('pinText').textContent, $('pinCount').textContent];
const pins = (list, room = '!a:hs') => bridge.emit('pins', { pins: list, room });

test('the row cycles through the pins and jumps to the one it showed', () => {
  Pins.reset('!a:hs');
  assert.equal($('pins').hidden, true);
  pins([pin('$3', 'третье'), pin('$1', 'первое')]);
  assert.equal($('pins').hidden, false);
  assert.deepEqual(shown(), ['третье', '1 из 2']);
  $('pinText').click();
  assert.deepEqual(jumps.splice(0), ['$3']);
  assert.deepEqual(shown(), ['первое', '2 из 2']);
  $('pinText').click();
  assert.deepEqual(jumps.splice(0), ['$1']);
  assert.deepEqual(shown(), ['третье', '1 из 2']);
});

test('the same list keeps the place; a changed one starts again at the first pin', () => {
  Pins.reset('!a:hs');
  pins([pin('$3', 'третье'), pin('$1', 'первое')]);
  $('pinText').click();
  jumps.length = 0;
  pins([pin('$3', 'третье, исправлено'), pin('$1', 'первое')]);
  assert.deepEqual(shown(), ['первое', '2 из 2']);
  pins([pin('$4', 'новое'), pin('$3', 'третье'), pin('$1', 'первое')]);
  assert.deepEqual(shown(), ['новое', '1 из 3']);
});

test('with one pin every click jumps to it and the counter stays at 1 of 1', () => {
  Pins.reset('!a:hs');
  pins([pin('$1', 'одно')]);
  for (let i = 0; i < 3; i++) $('pinText').click();
  assert.deepEqual(jumps.splice(0), ['$1', '$1', '$1']);
  assert.deepEqual(shown(), ['одно', '1 из 1']);
});

test('the full list folds out with who above text; an entry folds it and goes to its pin', () => {
  Pins.reset('!a:hs');
  pins([pin('$2', 'второе', 'Ты'), pin('$1', 'первое', 'bob')]);
  assert.equal($('pinList').hidden, true);
  $('pinMore').click();
  assert.equal($('pinList').hidden, false);
  const entries = [...$('pinList').children].map((e) => [...e.children].map((c) => c.textContent));
  assert.deepEqual(entries, [['Ты', 'второе'], ['bob', 'первое']]);
  $('pinList').children[1].click();
  assert.equal($('pinList').hidden, true);
  assert.deepEqual(jumps.splice(0), ['$1']);
  assert.deepEqual(shown(), ['второе', '1 из 2']);
});

test('pins of another chat are ignored; an empty list or a reset hides the row', () => {
  Pins.reset('!a:hs');
  pins([pin('$1', 'чужое')], '!b:hs');
  assert.equal($('pins').hidden, true);
  pins([pin('$1', 'своё')]);
  assert.equal($('pins').hidden, false);
  pins([]);
  assert.equal($('pins').hidden, true);
  pins([pin('$1', 'своё')]);
  Pins.reset();
  assert.equal($('pins').hidden, true);
  pins([pin('$1', 'после закрытия')]);
  assert.equal($('pins').hidden, true);
});
