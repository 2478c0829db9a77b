// Article.fromText of a 2,000-line Markdown paste (headings, lists, a table, quotes, inline marks) beside
// Rich.pasted of the same paste as a browser hands it over (its text and an HTML form of it), the step
// before it; median of 9 runs each. Run: node bench/article_paste.mjs
import { JSDOM } from 'jsdom';
import { Article } from '../ui/chat/article.js';
import { Rich } from '../ui/common/rich.js';

globalThis.document = new JSDOM('<!doctype html><body></body>').window.document;

const kinds = [
  (i) => '## Раздел ' + i,
  (i) => 'Абзац с **жирным**, *курсивом*, `кодом` и ссылкой https://example.org/page/' + i + '.',
  (i) => '- пункт ' + i,
  (i) => i + '. номер',
  (i) => '> цитата ' + i,
  () => '| a | b | c |',
  () => '|---|---|---|',
  (i) => '| ' + i + ' | x | y |',
  () => '',
  (i) => 'Обычный текст без разметки, строка ' + i,
];
const text = Array.from({ length: 2000 }, (_, i) => kinds[i % kinds.length](i)).join('\n');

function median(f) {
  const t = [];
  for (let i = 0; i < 9; i++) {
    const s = performance.now();
    f();
    t.push(performance.now() - s);
  }
  return t.sort((a, b) => a - b)[4];
}

const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const html = text.split('\n').map((l) => '<div>' + esc(l) + '</div>').join('');
const model = Rich.pasted(text, '');
const pasted = median(() => Rich.pasted(text, html));
const blocks = Article.fromText(model, true).length;
const from = median(() => Article.fromText(model, true));
console.log(`article paste, 2000 lines: fromText ${from.toFixed(1)} ms (${blocks} blocks), Rich.pasted ` +
  `${pasted.toFixed(1)} ms, ratio ${(from / Math.max(pasted, 0.001)).toFixed(1)}`);
