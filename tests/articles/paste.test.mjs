// Pasted text into article blocks: structure read line by line, its marks removed, inline formatting kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { Article } from '../../ui/chat/article.js';
import { Rich } from '../../ui/common/rich.js';

const { window } = new JSDOM('<!doctype html><body></body>');
globalThis.document = window.document;

// A plain paste as the message field hands it over, and the blocks as "kind:html" (tables as their rows).
const plain = (t) => Article.fromText(Rich.make(t), true);
const shape = (blocks) => blocks.map((b) => (b.t === 'tb' ? 'tb:' + JSON.stringify(b.rows) : b.t + ':' + (b.h ?? '')));

test('tables, lists, dashes, callouts, inline marks and addresses of a plain paste', () => {
  const cases = [
    ['a Markdown table', '| a | b |\n|---|:-:|\n| 1 | 2 |', ['tb:[["a","b"],["1","2"]]']],
    ['the same without outer bars', 'a | b\n---|---\n1 | 2', ['tb:[["a","b"],["1","2"]]']],
    ['a drawn table', '+---+---+\n│ a │ b │\n+---+---+\n│ 1 │ 2 │\n+---+---+', ['tb:[["a","b"],["1","2"]]']],
    ['two tab lines of three cells', 'a\tb\tc\n1\t2\t3', ['tb:[["a","b","c"],["1","2","3"]]']],
    ['one such line', 'a\tb\tc', ['p:a\tb\tc']],
    ['a short row is padded', '| a | b | c |\n|---|---|---|\n| 1 |', ['tb:[["a","b","c"],["1","",""]]']],
    ['a hyphen item alone', '- x', ['ul:x']],
    ['a dash line alone keeps its dash', '— x', ['p:— x']],
    ['two dash lines', '— x\n— y', ['ul:x', 'ul:y']],
    ['a warning callout', '> [!WARNING]\n> текст', ['cw:текст']],
    ['an unknown callout word with a title', '> [!ЧТО] заголовок', ['q:[!ЧТО] заголовок']],
    ['a note callout with a title', '> [!custom] заголовок\n> ещё', ['cn:заголовок', 'cn:ещё']],
    ['headings by their marks', '# один\n### три', ['h1:один', 'h2:три']],
    ['numbered and Word lists', '1) раз\n12. два\no\u00a0три', ['ol:раз', 'ol:два', 'ul:три']],
    ['rules', '---\n* * *\n———', ['hr:', 'hr:', 'hr:']],
    ['digits and names keep their marks; a word between asterisks is italic', '2*3*4\nsnake_case\n*слово*',
      ['p:2*3*4', 'p:snake_case', 'p:<i>слово</i>']],
    ['bold, strike, code and links', '**ж** ~~з~~ `к*о*д` [сайт](ya.ru) [плохо](javascript:x)',
      ['p:<b>ж</b> <del>з</del> <code>к*о*д</code> <a href="https://ya.ru">сайт</a> плохо']],
    ['an address ending a sentence', 'см. https://ya.ru/a.', ['p:см. <a href="https://ya.ru/a">https://ya.ru/a</a>.']],
    ['a short address gets no link', 'http://a.b', ['p:http://a.b']],
    ['marks touching an address stay', 'https://ya.ru/_a_b_', ['p:<a href="https://ya.ru/_a_b_">https://ya.ru/_a_b_</a>']],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(shape(plain(text)), want, name);
});

test('bold lines become headings unless every line is bold', () => {
  const six = Rich.make('Начало\nраз\nдва\nДалее\nтри\nчетыре');
  Rich.add(six, 0, 6, 'b');
  Rich.add(six, 15, 20, 'b');
  assert.deepEqual(shape(Article.fromText(six, true)),
    ['h1:<b>Начало</b>', 'p:раз', 'p:два', 'h2:<b>Далее</b>', 'p:три', 'p:четыре']);
  const all = Rich.make('раз\nдва');
  Rich.add(all, 0, 7, 'b');
  assert.deepEqual(shape(Article.fromText(all, true)), ['p:<b>раз</b>', 'p:<b>два</b>']);
  const sentence = Rich.make('Конец.\nтекст');
  Rich.add(sentence, 0, 6, 'b');
  assert.deepEqual(shape(Article.fromText(sentence, true)), ['p:<b>Конец.</b>', 'p:текст']);
});

test('structured HTML: blocks apart get an empty line between them; a plain paste does not', () => {
  const html = '<h2>Заголовок</h2><p>текст</p><ul><li>a</li><li>b</li></ul>';
  assert.ok(Rich.structural(html));
  assert.deepEqual(shape(Article.fromText(Rich.structured(html), false)),
    ['h1:<b>Заголовок</b>', 'p:', 'p:текст', 'p:', 'ul:a', 'ul:b']);
  assert.deepEqual(shape(plain('# Заголовок\nтекст')), ['h1:Заголовок', 'p:текст']);
});

test('what a paste counts decides between the composer and an article', () => {
  const cases = [
    ['# Заголовок\n- пункт', false],
    ['- один\n- два', true],
    ['# один\n## два', true],
    ['| a | b |', false],
    ['| a | b |\n|---|---|\n| 1 | 2 |', true],
    ['> цитата', false],
  ];
  for (const [text, article] of cases) assert.equal(Article.counts(plain(text)).article, article, text);
  assert.deepEqual(Article.counts(plain('# а\n- б\n> [!TIP] в')), { tables: 0, heads: 1, items: 2, article: true });
});
