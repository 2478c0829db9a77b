// The list window's reading of the items field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readItems } from '../../ui/chat/todo.js';

test('each line loses one marker and its blanks; empty lines go', () => {
  const cases = [
    ['  - хлеб\n2) сыр\n[x] молоко', ['хлеб', 'сыр', 'молоко']],
    ['3.14 пи', ['3.14 пи']],
    ['* a\r\n• b\n– c\n— d\n[] e\n[ ] f\n[Х] g\n[х]h', ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']],
    ['12. двенадцать\n12.двенадцать\n7)семь', ['двенадцать', '12.двенадцать', '7)семь']],
    ['- - вложенный', ['- вложенный']],
    ['\n  \n-\n', []],
    ['x'.repeat(600), ['x'.repeat(500)]],
  ];
  for (const [text, want] of cases) assert.deepEqual(readItems(text), want, JSON.stringify(text));
});
