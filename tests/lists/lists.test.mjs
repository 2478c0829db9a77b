// The lists tab's reading of what the user types and its writing of numbers and totals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { collapse, inputLines, num, parseLine, readNumber, shopChanges, taskGroups, total } from '../../ui/lists/lists.js';

const NB = '\u00a0';
const shop = (name, qty, price) => ({ op: 'add_shop', name, qty, price });

test('a typed shop line: name, then quantity and price read off its end', () => {
  const cases = [
    ['хлеб 2 65', shop('хлеб', 2, 65)],
    ['хлеб 2x65', shop('хлеб', 2, 65)],
    ['хлеб 2 х 65', shop('хлеб', 2, 65)],
    ['хлеб 2×65 руб.', shop('хлеб', 2, 65)],
    ['хлеб 2*65р', shop('хлеб', 2, 65)],
    ['хлеб 2 шт 65 ₽', shop('хлеб', 2, 65)],
    ['Хлеб   белый  3ШТ. 45,5', shop('Хлеб белый', 3, 45.5)],
    ['сыр 450 р', shop('сыр', 1, 450)],
    ['сыр 450 рублей', shop('сыр', 1, 450)],
    ['сыр 1 рубль', shop('сыр', 1, 1)],
    ['сыр 3 рубля', shop('сыр', 1, 3)],
    ['хлеб 2', shop('хлеб', 2, -1)],
    ['хлеб', shop('хлеб', 1, -1)],
    // The rule of 20: a bare whole number up to 20 counts pieces, anything else is a price.
    ['яйца 20', shop('яйца', 20, -1)],
    ['яйца 21', shop('яйца', 1, 21)],
    ['яйца 2,5', shop('яйца', 1, 2.5)],
    ['яйца 2.0', shop('яйца', 2, -1)],
    ['яйца 30 шт', shop('яйца', 30, -1)],
    ['яйца 30 штук', shop('яйца', 30, -1)],
    ['яйца 5 штуки', shop('яйца', 5, -1)],
    ['яйца 1 штука', shop('яйца', 1, -1)],
    ['яйца 5 р.', shop('яйца', 1, 5)],
    // Seven digits are no number: the line is a name.
    ['артикул 1234567', shop('артикул 1234567', 1, -1)],
    ['артикул 123456', shop('артикул', 1, 123456)],
    ['сок 1,2345', shop('сок 1,2345', 1, -1)],
    ['сок 2 литра', shop('сок 2 литра', 1, -1)],
    // The name is the shortest leading part: a number inside it stays in it.
    ['7 злаков 2 90', shop('7 злаков', 2, 90)],
    ['200', shop('200', 1, -1)],
  ];
  for (const [line, want] of cases) assert.deepEqual(parseLine('shop', line), want, line);
  assert.equal(parseLine('shop', '   '), null);
});

test('a typed task line keeps its text whole under the current heading', () => {
  assert.deepEqual(parseLine('tasks', '  позвонить   маме 2 65 ', 'Дом'), { op: 'add_task', text: 'позвонить маме 2 65', g: 'Дом' });
  assert.equal(parseLine('tasks', ''), null);
});

test('each pasted line loses one list marker; empty lines go', () => {
  const cases = [
    ['- хлеб\n1. сыр 450 р\n[x] молоко 2', ['хлеб', 'сыр 450 р', 'молоко 2']],
    ['• а\n* б\n– в\n— г\n-д', ['а', 'б', 'в', 'г', 'д']],
    ['[] а\n[ ] б\n[X] в\n[х] г\n[Х]д', ['а', 'б', 'в', 'г', 'д']],
    ['12) двенадцать\n3.14 пи\n7)семь', ['двенадцать', '3.14 пи', '7)семь']],
    ['  \r\n - \n', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(inputLines(text), want, JSON.stringify(text));
});

test('a typed number: blanks of every kind go, the first comma is the point, unreadable is -1', () => {
  const cases = [
    ['12,5', 12.5], [' 1 234,5 ', 1234.5], [`1${NB}234`, 1234], ['0', 0], ['-3', -3], ['', -1], ['  ', -1],
    ['abc', -1], ['1,2,3', -1], ['Infinity', -1], ['7.25', 7.25],
  ];
  for (const [text, want] of cases) assert.equal(readNumber(text), want, text);
});

test('numbers are written whole near a whole number, else with two decimals and one trailing zero dropped', () => {
  const cases = [
    [1234.5, `1${NB}234,5`], [12.5, '12,5'], [3, '3'], [12.05, '12,05'], [0.1 + 0.2, '0,3'],
    [1234567.891, `1${NB}234${NB}567,89`], [-1234.5, `-1${NB}234,5`], [-3, '-3'], [0, '0'], [-0.001, '0'],
    // The edge of 0.005 counts as whole on either side, so nothing is ever written "2,00".
    [2.005, '2'], [1.995, '2'], [2.006, '2,01'], [1.994, '1,99'], [999.999, `1${NB}000`],
  ];
  for (const [v, want] of cases) assert.equal(num(v), want, String(v));
});

test('totals: the sum of priced items for shop, what is left for tasks', () => {
  const cases = [
    ['shop', [{ price: 0.1 }, { price: 0.2 }], 'итого 0,3 ₽'],
    ['shop', [{ price: 65, qty: 2 }, { name: 'без цены' }, { price: -1, qty: 3 }], 'итого 130 ₽'],
    ['shop', [{ price: 1000, qty: 1.5, done: true }], `итого 1${NB}500 ₽`],
    ['shop', [{ price: 0 }, {}], ''],
    ['shop', [], ''],
    ['tasks', [], ''],
    ['tasks', [{ done: true }, { done: 1 }], 'всё сделано'],
    ['tasks', [{ done: true }, {}, { done: false }], 'осталось 2'],
  ];
  for (const [kind, items, want] of cases) assert.equal(total(kind, items), want, JSON.stringify(items));
});

test('task groups: without a heading first, then each heading in the order of its first task', () => {
  const items = [
    { id: 'a', g: 'Дом' }, { id: 'b' }, { id: 'c', g: ' Работа ' }, { id: 'd', g: 'Дом' }, { id: 'e', g: '' },
    { id: 'f', g: 'Работа' }, { id: 'g', g: '  Дом   и  сад ' },
  ];
  assert.deepEqual(taskGroups(items).map((g) => [g.heading, g.items.map((i) => i.id)]), [
    ['', ['b', 'e']], ['Дом', ['a', 'd']], ['Работа', ['c', 'f']], ['Дом   и  сад', ['g']],
  ]);
  assert.deepEqual(taskGroups([{ id: 'x', g: 'Один' }]).map((g) => g.heading), ['Один']);
  assert.deepEqual(taskGroups([]), []);
  assert.equal(collapse('  a \t b\n c '), 'a b c');
});

test('a committed shop row sends only the fields changed against what they were drawn with', () => {
  // The row as drawn: "молоко", quantity 2, price 80.
  const drawn = { nameText: 'молоко', name: 'молоко', qty: 2, qtyText: '2', price: 80, priceText: '80' };
  const typed = (over) => ({ name: 'молоко', qty: '2', price: '80', ...over });
  const cases = [
    // Only focused: nothing, whatever the phone did to the item meanwhile.
    [typed({}), {}],
    [typed({ name: 'молоко 3,2%' }), { name: 'молоко 3,2%' }],
    [typed({ name: '  молоко ' }), {}],
    [typed({ qty: '3' }), { qty: 3 }],
    [typed({ qty: '2,0' }), {}],
    [typed({ qty: '0' }), { qty: 1 }],
    [typed({ qty: 'много' }), { qty: 1 }],
    [typed({ price: '' }), { price: -1 }],
    [typed({ price: '79,9' }), { price: 79.9 }],
    [typed({ price: 'дорого' }), { price: -1 }],
    [typed({ name: 'кефир', price: '60' }), { name: 'кефир', price: 60 }],
  ];
  for (const [t, want] of cases) assert.deepEqual(shopChanges(drawn, t), want, JSON.stringify(t));
  // Typing 0 where the quantity already is 1 sends nothing.
  const one = { nameText: 'хлеб', name: 'хлеб', qty: 1, qtyText: '1', price: -1, priceText: '' };
  assert.deepEqual(shopChanges(one, { name: 'хлеб', qty: '0', price: '' }), {});
  assert.deepEqual(shopChanges(one, { name: 'хлеб', qty: '1', price: ' ' }), {});
});
