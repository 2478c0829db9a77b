// The article model: what is sent for a list of blocks, the nodes drawn for it, and the editor read back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { Article, LIMIT, PIC_BYTES } from '../../ui/chat/article.js';

const { window } = new JSDOM('<!doctype html><body></body>');
globalThis.document = window.document;
// jsdom has no layout, hence no innerText; the engine's, for the flat lines of an editor block.
Object.defineProperty(window.HTMLElement.prototype, 'innerText', {
  get() {
    return [...this.childNodes].map((n) => (n.nodeName === 'BR' ? '\n' : n.textContent)).join('');
  },
});

const p = (h, t = 'p') => ({ t, h });

test('what is sent: numbering, callouts, slots, empty articles', () => {
  const cases = [
    ['numbered items restart after a paragraph', [p('a', 'ol'), p('b', 'ol'), p('c'), p('d', 'ol')],
      { body: '1. a\n2. b\nc\n1. d', html: '<ol><li>a</li><li>b</li></ol><p>c</p><ol><li>d</li></ol>' }],
    ['two callout kinds: two blockquotes, each name on its first line only', [p('x', 'cn'), p('y', 'cn'), p('z', 'ct')],
      { body: 'Заметка: x\ny\nСовет: z',
        html: '<blockquote><b>Заметка:</b> x<br>y<br></blockquote><blockquote><b>Совет:</b> z<br></blockquote>' }],
    ['a slot goes with one empty line; the ends are trimmed', [p(''), p('a'), p(''), { t: 'slot' }, p(''), p('b'), p(' ')],
      { body: 'a\n\nb', blocks: ['p:a', 'p:', 'p:b'] }],
    ['a slot without an empty line before it takes the one after', [p('a'), { t: 'slot' }, p(''), p('b')],
      { body: 'a\nb' }],
    ['headings, quotes, rules, pictures and tables',
      [p('Т', 'h1'), p('<b>ж</b>', 'h2'), p('q', 'q'), { t: 'hr' }, { t: 'img', w: 10, h: 10, path: '/x' },
        { t: 'tb', rows: [['a', '<b>'], ['1', '2']] }, p('• ', 'ul')],
      { body: 'Т\nж\n> q\n———\n[картинка]\na | <b>\n1 | 2\n• •',
        html: '<h2>Т</h2><h3><b>ж</b></h3><blockquote>q<br></blockquote><hr><p>[картинка]</p>' +
          '<table><tr><th>a</th><th>&lt;b&gt;</th></tr><tr><td>1</td><td>2</td></tr></table><ul><li>•</li></ul>' }],
    ['hidden text in the body', [p('a <span data-mx-spoiler>тайна</span>')], { body: 'a [скрыто]' }],
    ['only a rule is not empty', [{ t: 'hr' }], { body: '———' }],
    ['only empty paragraphs are', [p(''), p(' ')], { error: 'Пусто — напиши статью.' }],
  ];
  for (const [name, blocks, want] of cases) {
    const got = Article.outgoing(blocks);
    if (want.error) {
      assert.deepEqual(got, { error: want.error }, name);
      continue;
    }
    assert.equal(got.body, want.body, name);
    if (want.html) assert.equal(got.html, want.html, name);
    if (want.blocks) assert.deepEqual(got.doc.b.map((b) => b.t + ':' + (b.h ?? '')), want.blocks, name);
    assert.equal(got.doc.v, 1);
  }
});

test('the budget: HTML is dropped first, then the article is refused', () => {
  // The text and document fit only without the HTML.
  const line = 'я'.repeat(100);
  const many = (n) => Array.from({ length: n }, () => p(line));
  const fits = (n) => {
    const b = many(n);
    const text = new TextEncoder().encode(Article.body(b)).length;
    const d = new TextEncoder().encode(JSON.stringify({ v: 1, b })).length;
    return text + d;
  };
  let n = 1;
  while (fits(n + 1) <= LIMIT) n++;
  const got = Article.outgoing(many(n));
  assert.equal(got.html, null);
  assert.ok(got.body);
  // Pictures count 450 bytes each: enough of them push the same text over.
  const pics = Math.ceil((LIMIT - fits(n)) / PIC_BYTES) + 1;
  const over = Article.outgoing([...many(n), ...Array.from({ length: pics }, () => ({ t: 'img', w: 1, h: 1, path: '/' }))]);
  assert.deepEqual(over, { error: 'Статья не помещается в одно сообщение — сократи текст или раздели её на две.' });
  assert.ok(Article.outgoing(many(10)).html.startsWith('<p>'));
});

test('drawn nodes: numbers restart, callout edges and icons, objects, safe inline markup', () => {
  const nodes = Article.render([p('a', 'ol'), p('b', 'ol'), p('c'), p('d', 'ol'), p('x', 'cn'), p('y', 'cn'),
    p('z', 'ct'), { t: 'hr' }, { t: 'slot' }, { t: 'tb', rows: [['h'], ['v']] },
    p('<img src=x onerror="window.bad=1"><a href="javascript:alert(1)">l</a><a href="ya.ru">ok</a><script>x</script>' +
      '<span data-mx-spoiler style="color:red">s</span>')], false);
  assert.deepEqual(nodes.map((n) => n.dataset.n || ''), ['1.', '2.', '', '1.', '', '', '', '', '', '']);
  const calls = nodes.slice(4, 7);
  assert.deepEqual(calls.map((n) => [n.classList.contains('first'), n.classList.contains('last'),
    Boolean(n.querySelector('.callic'))]), [[true, false, true], [false, true, false], [true, true, true]]);
  assert.equal(nodes[7].className, 'ahr');
  assert.equal(nodes[8].className, 'atb', 'a slot is drawn only in the editor');
  assert.equal(nodes[8].querySelector('th').textContent, 'h');
  const last = nodes[9];
  assert.equal(last.querySelector('img'), null);
  assert.equal(last.querySelector('script'), null);
  assert.deepEqual([...last.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('data-href')]),
    [[null, null], [null, 'https://ya.ru']]);
  assert.equal(last.querySelector('span').getAttribute('style'), null);
  assert.ok(last.querySelector('span').hasAttribute('data-mx-spoiler'));
  assert.equal(window.bad, undefined);
  const edit = Article.render([{ t: 'slot' }, p('')], true);
  assert.equal(edit[0].textContent, 'Место под картинку');
  assert.equal(edit[1].innerHTML, '<br>', 'an empty line keeps its height');
});

test('the editor read back: lines, kinds, objects; the callout icon is not text', () => {
  const blocks = [p('<b>ж</b>ир', 'h1'), p('x', 'cn'), p('y', 'cn'), { t: 'hr' }, { t: 'tb', rows: [['a', 'b']] },
    { t: 'slot' }, { t: 'img', w: 3, h: 4, path: '/p.webp' }, p('a', 'ol')];
  const root = document.createElement('div');
  root.append(...Article.render(blocks, true));
  root.appendChild(document.createTextNode('  голый текст  '));
  const two = Article.para('q', 'один<br>два', true);
  root.appendChild(two);
  assert.deepEqual(Article.fromEditor(root), [...blocks, p('  голый текст  '), p('один', 'q'), p('два', 'q')]);
});
