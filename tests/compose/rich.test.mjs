// The rich-text model: Matrix HTML and plain bodies written from it, HTML and the clipboard read into it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { Rich } from '../../ui/common/rich.js';

const { window } = new JSDOM('<!doctype html><body></body>');
globalThis.document = window.document;

// A rich text from a text and spans given as [s, e, k, u?].
function rich(t, ...spans) {
  const r = Rich.make(t);
  for (const [s, e, k, u] of spans) Rich.add(r, s, e, k, u);
  return r;
}

test('the model is written as Matrix HTML and a plain body', () => {
  const cases = [
    ['unformatted', rich('plain <text>'), null, 'plain <text>'],
    ['bold over two whole lines is one element', rich('a\nb', [0, 3, 'b']), '<b>a<br>b</b>', 'a\nb'],
    ['a quoted line between plain ones', rich('x\nq\ny', [2, 3, 'q']), 'x<blockquote>q</blockquote>y', 'x\n> q\ny'],
    ['two quoted lines share one quote', rich('q\nr\ns', [0, 3, 'q']), '<blockquote>q<br>r</blockquote>s',
      '> q\n> r\ns'],
    ['links of unsafe schemes are text, a bare address gets https',
      rich('j f y', [0, 1, 'a', 'javascript:x'], [2, 3, 'a', 'file:///a'], [4, 5, 'a', 'ya.ru']),
      'j f <a href="https://ya.ru">y</a>', 'j f y'],
    ['a hidden word', rich('a secret word', [2, 8, 'h']), 'a <span data-mx-spoiler>secret</span> word',
      'a [скрыто] word'],
    ['hidden runs on two lines', rich('ab\ncd', [0, 5, 'h']), '<span data-mx-spoiler>ab<br>cd</span>',
      '[скрыто]\n[скрыто]'],
    ['escaping', rich('<&>"\u00a0 x', [6, 7, 'i']), '&lt;&amp;&gt;&quot;&nbsp; <i>x</i>', '<&>"\u00a0 x'],
    ['nesting: link outside, code inside', rich('abc', [0, 3, 'm'], [0, 3, 'b'], [0, 3, 'a', 'https://e.x/?a&b']),
      '<a href="https://e.x/?a&amp;b"><b><code>abc</code></b></a>', 'abc'],
    ['of two links the last wins', rich('ab', [0, 2, 'a', 'one.ru'], [0, 2, 'a', 'two.ru']),
      '<a href="https://two.ru">ab</a>', 'ab'],
    ['overlapping spans reopen only what changes', rich('abcd', [0, 3, 'b'], [1, 4, 'i']),
      '<b>a<i>bc</i></b><i>d</i>', 'abcd'],
    ['a slot alone is no formatting', rich('[картинка]', [0, 10, 'slot']), null, '[картинка]'],
    ['open tags stay open across a line break', rich('a\n', [0, 1, 'u']), '<u>a<br></u>', 'a\n'],
  ];
  for (const [name, r, html, body] of cases) {
    assert.equal(Rich.toHtml(r), html, name);
    assert.equal(Rich.body(r), body, name);
  }
});

test('positions count UTF-16 units', () => {
  const r = Rich.parse('😀 <b>ok</b>');
  assert.equal(r.t, '😀 ok');
  assert.deepEqual(r.sp, [{ s: 3, e: 5, k: 'b' }]);
  assert.equal(Rich.toHtml(r), '😀 <b>ok</b>');
});

test('safe link addresses', () => {
  const cases = [
    [' ya.ru ', 'https://ya.ru'], ['HTTP://x.ru', 'HTTP://x.ru'], ['mailto:a@b.c', 'mailto:a@b.c'],
    ['tg://resolve?domain=x', 'tg://resolve?domain=x'], ['matrix:u/a:b', 'matrix:u/a:b'],
    ['javascript:alert(1)', ''], ['JavaScript:x', ''], ['data:text/html,x', ''], ['file:///etc', ''],
    ['vbscript:x', ''], ['', ''], ['   ', ''],
  ];
  for (const [u, want] of cases) assert.equal(Rich.safeUrl(u), want, u);
});

test('cutting and trimming keep spans on their letters', () => {
  const r = rich('  hello world \n', [2, 7, 'b'], [0, 2, 'i'], [8, 15, 'u']);
  const t = Rich.trim(r);
  assert.equal(t.t, 'hello world');
  assert.deepEqual(t.sp, [{ s: 0, e: 5, k: 'b' }, { s: 6, e: 11, k: 'u' }]);
  const c = rich('abcdef', [0, 2, 'b'], [1, 5, 'i'], [2, 4, 'u'], [4, 6, 's']);
  Rich.cut(c, 2, 4);
  assert.equal(c.t, 'abef');
  assert.deepEqual(c.sp, [{ s: 0, e: 2, k: 'b' }, { s: 1, e: 3, k: 'i' }, { s: 2, e: 4, k: 's' }]);
  assert.equal(Rich.any(c), true);
  assert.equal(Rich.has(c, 2, 'i'), true);
  assert.equal(Rich.has(c, 3, 'i'), false);
});

test('reading HTML', () => {
  const cases = [
    ['a reply fallback is dropped, nested ones too',
      '<mx-reply><blockquote>x<mx-reply>y</mx-reply>z</blockquote></mx-reply>answer', 'answer', []],
    ['an ordered list from its start', '<ol start=3><li>a</li><li>b</li></ol>', '3. a\n4. b', []],
    ['an unordered list', '<ul><li>a</li><li>b</li></ul>', '• a\n• b', []],
    ['white space shrinks, line breaks stay', '<p>  a \n  b  </p><p>c<br>d</p>', 'a b\nc\nd', []],
    ['pre keeps its text', '<pre>  a\n  b</pre>', '  a\n  b', [{ s: 0, e: 7, k: 'm' }]],
    ['a quote', 'x<blockquote>q\n</blockquote>y', 'x\nq\ny', [{ s: 2, e: 3, k: 'q' }]],
    ['references', 'a&amp;b &lt;c&gt; &#x1F600;&#33;&nbsp;&bogus;', 'a&b <c> 😀!\u00a0&bogus;', []],
    ['skipped elements', '<style>b{}</style><script>x<b>y</b></script><svg><b>z</b></svg>t', 't', []],
    ['a lone "<" is text', 'a < b', 'a < b', []],
    ['comments', 'a<!-- <b>x</b> -->b', 'ab', []],
    ['spoilers and links', '<span data-mx-spoiler>s</span><span>p</span><a href="ya.ru">l</a>' +
      '<a href="javascript:x">j</a>', 'spl' + 'j', [{ s: 0, e: 1, k: 'h' }, { s: 2, e: 3, k: 'a', u: 'https://ya.ru' }]],
    ['a closing tag closes what was opened after its partner', '<b>a<i>b</b>c</i>', 'abc',
      [{ s: 1, e: 2, k: 'i' }, { s: 0, e: 2, k: 'b' }]],
    ['pictures', '<img alt="кот"><img src="x"><img alt="mxc://x">', 'кот[картинка][картинка]', []],
    ['a rule', 'a<hr>b', 'a\n———\nb', []],
  ];
  for (const [name, html, t, sp] of cases) {
    const r = Rich.parse(html);
    assert.equal(r.t, t, name);
    assert.deepEqual(r.sp, sp, name);
  }
});

test('a structured paste keeps headings, tables and picture slots', () => {
  const html = '<h2>Top</h2><h3>Sub</h3><table><tr><th>a|b</th><td> c  <table><tr><td>in</td></tr></table></td></tr>' +
    '</table><img src="p.png"><hr>';
  assert.equal(Rich.structural(html), true);
  assert.equal(Rich.structural('<b>x</b><h7>'), false);
  const r = Rich.structured(html);
  assert.equal(r.t, '# Top\n## Sub\n| a\\|b | c in |\n[картинка]\n---');
  assert.deepEqual(r.sp.filter((s) => s.k === 'slot'), [{ s: 29, e: 39, k: 'slot' }]);
  assert.deepEqual(r.sp.filter((s) => s.k === 'b').map((s) => r.t.slice(s.s, s.e)), ['Top', 'Sub']);
});

test('pasted text keeps its own text, takes the formatting only when the letters match', () => {
  const plain = 'Привет, мир!\nВторая строка';
  const kept = Rich.pasted(plain, '<p><b>Привет</b>, мир!</p><p>Вторая <i>строка</i></p>');
  assert.equal(kept.t, plain);
  assert.deepEqual(kept.sp, [{ s: 0, e: 6, k: 'b' }, { s: 20, e: 26, k: 'i' }]);

  // 51 letters, two of them unmatched: more than one in 50.
  const long = 'a'.repeat(49) + 'xy';
  const off = Rich.pasted(long, '<b>' + 'a'.repeat(49) + 'zz</b>');
  assert.deepEqual(off, { t: long, sp: [] });
  // One in 50 is tolerated.
  const near = Rich.pasted('a'.repeat(49) + 'x', '<b>' + 'a'.repeat(49) + 'z</b>');
  assert.deepEqual(near.sp, [{ s: 0, e: 49, k: 'b' }]);

  assert.deepEqual(Rich.pasted('only text', ''), { t: 'only text', sp: [] });
  assert.deepEqual(Rich.pasted('', '<i>only</i> html'), { t: 'only html', sp: [{ s: 0, e: 4, k: 'i' }] });
  assert.deepEqual(Rich.pasted('   ', '<b>x</b>'), { t: '   ', sp: [] });
});

test('a field round trip: the model drawn into nodes reads back the same', () => {
  const r = rich('a bold\nquoted line\nlink', [2, 6, 'b'], [7, 18, 'q'], [19, 23, 'a', 'ya.ru']);
  const field = document.createElement('div');
  field.append(...Rich.toDom(r));
  assert.equal(field.innerHTML, 'a <b>bold</b><blockquote>quoted line</blockquote><a href="https://ya.ru">link</a>');
  assert.equal(field.querySelectorAll('script').length, 0);
  // The page's rendered text keeps the lines; jsdom renders none, so the field's text is given here.
  const back = Rich.pasted(r.t, field.innerHTML);
  assert.equal(Rich.toHtml(back), Rich.toHtml(r));
  const plain = Rich.toDom(Rich.make('<b>no</b>'));
  assert.equal(plain.length, 1);
  assert.equal(plain[0].nodeType, 3);
});

test('one article paragraph as inline HTML', () => {
  const r = rich('a <b> c', [0, 1, 'b'], [2, 5, 'q']);
  assert.equal(Rich.inline(r, 0, 7), '<b>a</b> &lt;b&gt; c');
  assert.equal(Rich.inline(r, 2, 5), '&lt;b&gt;');
  assert.equal(Rich.lineEnd('ab\ncd', 1), 2);
  assert.equal(Rich.lineEnd('ab\ncd', 3), 5);
});
