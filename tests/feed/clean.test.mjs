// The feed's HTML cleaner against hostile message HTML: nothing runs, nothing loads, nothing navigates,
// spoilers stay hidden.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makePage } from './dom.mjs';

const window = makePage();
const { clean, linkify, linkOf, SPOILER_TEXT } = await import('../../ui/common/clean.js');

const KEPT = new Set(['b', 'strong', 'i', 'em', 'u', 's', 'del', 'strike', 'code', 'pre', 'blockquote', 'p', 'br',
  'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'a', 'span', 'div', 'table', 'thead', 'tbody', 'tr',
  'th', 'td', 'sup', 'sub', 'details', 'summary']);

// Cleans into the live page, where a script element would run, and checks every element that came out.
function render(html) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  host.appendChild(clean(html));
  for (const el of host.querySelectorAll('*')) {
    assert.ok(KEPT.has(el.localName), `element ${el.localName} came through: ${host.innerHTML}`);
    for (const attr of el.attributes) {
      const allowed = (attr.name === 'data-href' && el.localName === 'a' && /^(https?|mailto):/i.test(attr.value)) ||
        (attr.name === 'start' && el.localName === 'ol') ||
        (el.classList.contains('spoiler') && (attr.name === 'class' || attr.name === 'title'));
      assert.ok(allowed, `attribute ${attr.name}="${attr.value}" came through: ${host.innerHTML}`);
    }
  }
  return host;
}

const hostile = [
  ['script', '<script>window.pwned=1</script>hi', 'hi'],
  ['script in a table', '<table><tr><td><script>window.pwned=1</script>x</td></tr></table>', 'x'],
  ['img onerror', '<img src="x" onerror="window.pwned=1">after', 'after'],
  ['javascript href', '<a href="javascript:window.pwned=1">click</a>', 'click'],
  ['mixed-case scheme', '<a href="JaVaScRiPt:window.pwned=1">c</a>', 'c'],
  ['scheme behind a blank', '<a href=" javascript:window.pwned=1">c</a>', 'c'],
  ['scheme split by a tab entity', '<a href="java&#x09;script:window.pwned=1">c</a>', 'c'],
  ['data url link', '<a href="data:text/html,<script>window.pwned=1</script>">d</a>', 'd'],
  ['svg onload', '<svg onload="window.pwned=1"><script>window.pwned=1</script><a href="javascript:x"><text>t</text></a></svg>ok', 'ok'],
  ['svg image', '<svg><image href="x" onerror="window.pwned=1"/></svg>', ''],
  ['math', '<math><mi xlink:href="javascript:window.pwned=1">m</mi></math>', ''],
  ['style element and expression', '<style>*{background:url(javascript:x)}</style><div style="width:expression(window.pwned=1)">s</div>', 's'],
  ['handlers on kept elements', '<b onclick="window.pwned=1" onmouseover="x" class="c" id="i" style="color:red">b</b>', 'b'],
  ['details ontoggle', '<details open ontoggle="window.pwned=1"><summary>s</summary>d</details>', 'sd'],
  ['iframe srcdoc', '<div><iframe srcdoc="<script>parent.pwned=1</script>"></iframe>v</div>', 'v'],
  ['form and input', '<form action="https://x"><input autofocus onfocus="window.pwned=1"><button>b</button></form>f', 'f'],
  ['object and embed', '<object data="x.swf"></object><embed src="x.swf">e', 'e'],
  ['template', '<template><script>window.pwned=1</script>t</template>', ''],
  ['noscript mutation', '<noscript><p title="</noscript><img src=x onerror=window.pwned=1>"></noscript>n', 'n'],
  ['broken nesting', '<b><i>x</b>y</i>', 'xy'],
  ['split script tag', '<scr<script>ipt>window.pwned=1</scr</script>ipt>', 'ipt>window.pwned=1ipt>'],
  ['tag inside an attribute', '<a href="https://ok"<img src=x onerror=window.pwned=1>>t</a>', '>t'],
  ['unclosed tags', '<p>one <b>two', 'one two'],
  ['comment', '<!--<img src=x onerror=window.pwned=1>-->c', 'c'],
  ['unknown elements keep their text only', '<marquee onstart="window.pwned=1"><blink>m</blink></marquee>', 'm'],
  ['base and meta', '<base href="javascript:x//"><meta http-equiv="refresh" content="0;url=javascript:x">z', 'z'],
  ['reply fallback', '<mx-reply><blockquote>old</blockquote></mx-reply>new', 'new'],
  ['link element', '<link rel="stylesheet" href="https://evil/x.css">l', 'l'],
];

for (const [name, html, text] of hostile) {
  test(`inert: ${name}`, async () => {
    window.pwned = 0;
    const host = render(html);
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(window.pwned, 0);
    assert.equal(host.textContent, text);
    assert.equal(host.querySelectorAll('[href],[src],[style],[id]').length, 0);
  });
}

test('web and mail links keep their address only in the page attribute', () => {
  const host = render('<a href="https://example.org/a?b=1" target="_blank">w</a> <a href="MAILTO:x@y.z">m</a>');
  const links = host.querySelectorAll('a');
  assert.equal(links[0].getAttribute('data-href'), 'https://example.org/a?b=1');
  assert.equal(links[1].getAttribute('data-href'), 'MAILTO:x@y.z');
  assert.equal(links[0].hasAttribute('href'), false);
  assert.equal(linkOf(links[0].firstChild.parentElement), 'https://example.org/a?b=1');
});

test('a scheme that only contains a web address later on is no link', () => {
  for (const href of ['javascript:alert(1)//https://x', 'data:text/html,https://x', ' javascript:x//https://y',
    'vbscript:https://x', 'xhttps://x']) {
    const host = render(`<a href="${href}">ссылка</a>`);
    assert.equal(host.querySelector('a').hasAttribute('data-href'), false, href);
    assert.equal(linkOf(host.querySelector('a')), null, href);
  }
});

test('an ordered list keeps a start above 1 only', () => {
  const starts = ['3', '1', '0', '3x', '-2', ' 4'].map((s) => render(`<ol start="${s}"><li>a</li></ol>`).querySelector('ol').getAttribute('start'));
  assert.deepEqual(starts, ['3', null, null, null, null, null]);
});

test('a spoiler stays hidden until clicked', () => {
  const host = render('видно <span data-mx-spoiler="сюжет">тайна <b>вся</b></span> и <span data-mx-spoiler>ещё</span>');
  assert.equal(host.textContent, `видно ${SPOILER_TEXT} и ${SPOILER_TEXT}`);
  assert.ok(!host.innerHTML.includes('тайна'));
  const spoiler = host.querySelector('.spoiler');
  spoiler.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  assert.equal(spoiler.textContent, 'тайна вся');
  assert.equal(spoiler.querySelector('b').textContent, 'вся');
  assert.ok(spoiler.classList.contains('shown'));
  assert.equal(host.querySelectorAll('.spoiler')[1].textContent, SPOILER_TEXT);
});

test('a spoiler nested in a link keeps its words hidden and does not follow the link', () => {
  const host = render('<a href="https://x.test"><span data-mx-spoiler>pass</span></a>');
  assert.ok(!host.textContent.includes('pass'));
  let followed = false;
  host.addEventListener('click', () => { followed = true; });
  host.querySelector('.spoiler').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  assert.equal(followed, false);
});

test('very deep nesting keeps its text without exhausting the stack', () => {
  const html = '<b>'.repeat(1500) + 'deep' + '</b>'.repeat(1500);
  const host = render(html);
  assert.equal(host.textContent, 'deep');
  assert.ok(host.querySelectorAll('*').length <= 32);
});

const links = [
  ['scheme-less address stays text', 'see example.org now', []],
  ['full stop ends before the link end', 'see https://example.org/a.', ['https://example.org/a']],
  ['closing bracket and comma', '(https://a.test/x), next', ['https://a.test/x']],
  ['guillemets bound the link', '«https://a.test/ы»', ['https://a.test/ы']],
  ['two links', 'http://a.b/c and https://d.e/f?g=h', ['http://a.b/c', 'https://d.e/f?g=h']],
  ['javascript is no link', 'javascript:alert(1)', []],
];

for (const [name, text, expected] of links) {
  test(`linkify: ${name}`, () => {
    const host = document.createElement('div');
    host.appendChild(linkify(text));
    assert.deepEqual([...host.querySelectorAll('a')].map((a) => a.getAttribute('data-href')), expected);
    assert.equal(host.textContent, text);
  });
}

test('linkify keeps line breaks and never parses markup', () => {
  const host = document.createElement('div');
  host.appendChild(linkify('one\n<img src=x onerror=window.pwned=1>\nthree'));
  assert.equal(host.querySelectorAll('br').length, 2);
  assert.equal(host.querySelectorAll('img').length, 0);
  assert.ok(host.textContent.includes('<img'));
});
