// The formatting bar's changes on the rich-text model: what a button sets or takes off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RichBar } from '../../ui/chat/richbar.js';
import { Rich } from '../../ui/common/rich.js';

function rich(t, ...spans) {
  const r = Rich.make(t);
  for (const [s, e, k, u] of spans) Rich.add(r, s, e, k, u);
  return r;
}

// A button pressed on [s, e): the spans of the result, sorted, as [s, e, k, u?].
function press(r, s, e, k, u) {
  const on = RichBar.decide(k, [{ r, s, e }]);
  if (on && k === 'a' && u === undefined) return 'asks';
  RichBar.apply(r, s, e, k, on, u);
  return r.sp.map((sp) => (sp.u === undefined ? [sp.s, sp.e, sp.k] : [sp.s, sp.e, sp.k, sp.u]))
    .sort((x, y) => x[0] - y[0] || x[1] - y[1]);
}

test('buttons set and take off their kind on the model', () => {
  const cases = [
    ['half bold becomes all bold', rich('abcdef', [0, 3, 'b']), 0, 6, 'b', undefined, [[0, 6, 'b']]],
    ['all bold: bold off inside only', rich('abcdef', [0, 6, 'b']), 2, 4, 'b', undefined, [[0, 2, 'b'], [4, 6, 'b']]],
    ['bold right after a bold word joins it', rich('ab cd', [0, 2, 'b']), 2, 5, 'b', undefined, [[0, 5, 'b']]],
    ['a link partly elsewhere asks first', rich('abcdef', [3, 6, 'a', 'https://old.ru']), 0, 4, 'a', undefined,
      'asks'],
    ['the new link inside, the old one kept outside', rich('abcdef', [3, 6, 'a', 'https://old.ru']), 0, 4, 'a',
      'https://new.ru', [[0, 4, 'a', 'https://new.ru'], [4, 6, 'a', 'https://old.ru']]],
    ['a link throughout goes, no question', rich('abcdef', [0, 6, 'a', 'https://old.ru']), 1, 3, 'a', undefined,
      [[0, 1, 'a', 'https://old.ru'], [3, 6, 'a', 'https://old.ru']]],
    ['line 2 of 3 quoted', rich('one\ntwo\nsix'), 5, 6, 'q', undefined, [[4, 7, 'q']]],
    ['quote again takes it off', rich('one\ntwo\nsix', [4, 7, 'q']), 5, 6, 'q', undefined, []],
    ['beside a quote: one quote of both', rich('one\ntwo\nsix', [0, 3, 'q']), 4, 7, 'q', undefined, [[0, 7, 'q']]],
    ['ending right after a line break leaves the next line', rich('one\ntwo\nsix'), 0, 4, 'q', undefined,
      [[0, 3, 'q']]],
    ['off in the middle of a long quote keeps both ends', rich('one\ntwo\nsix', [0, 11, 'q']), 5, 6, 'q', undefined,
      [[0, 3, 'q'], [8, 11, 'q']]],
    ['line breaks do not count for covering', rich('ab\ncd', [0, 2, 'i'], [3, 5, 'i']), 0, 5, 'i', undefined, []],
    ['clear inside a quote takes formatting and quote of the lines',
      rich('one\ntwo\nsix', [0, 11, 'q'], [4, 7, 'b'], [0, 11, 'u']), 4, 7, 'clear', undefined,
      [[0, 3, 'q'], [0, 4, 'u'], [7, 11, 'u'], [8, 11, 'q']]],
  ];
  for (const [name, r, s, e, k, u, want] of cases) assert.deepEqual(press(r, s, e, k, u), want, name);
});

test('marks survive a round trip and a mark at a span end stays outside it', () => {
  const r = rich('abc', [0, 2, 'b']);
  const m = RichBar.marked(r, 1, 2);
  assert.equal(m.t, 'a\ue000b\ue001c');
  assert.deepEqual(m.sp, [{ s: 0, e: 3, k: 'b' }]);
  assert.deepEqual(RichBar.unmark(m), { r, s: 1, e: 2 });
  assert.equal(RichBar.unmark(Rich.make('a\ue001b\ue000')), null);
});
