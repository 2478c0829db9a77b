// The news feed tab: its rules as tables (entities at UTF-16 offsets, folding, new marks, paging, the plural
// of канал), loading against a stand-in bridge, covers asked near the view only, and hostile server texts.
import { after, test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

const dom = new JSDOM(`<!doctype html><html><body><div id="chans" class="rows"></div>
  <section id="newsCard"></section></body></html>`, { url: 'https://app.test/', runScripts: 'dangerously', pretendToBeVisual: true });
const { window } = dom;
globalThis.window = window;
globalThis.document = window.document;
globalThis.localStorage = window.localStorage;
globalThis.CSS = window.CSS ?? { escape: (s) => String(s).replace(/["\\]/g, '\\$&') };
window.pwned = 0;

const calls = [];
let answers = {};
globalThis.__DRELT__ = {
  invoke(cmd, args) {
    calls.push([cmd, args]);
    const a = answers[cmd];
    try {
      return Promise.resolve(typeof a === 'function' ? a(args) : a ?? null);
    } catch (e) {
      return Promise.reject(e);
    }
  },
  listen() { return () => {}; },
};
const named = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]);
const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };

const News = await import('../../ui/news.js');
const $ = (id) => document.getElementById(id);
const NOW = Date.parse('2026-01-10T12:00:00');
News.hooks.now = () => NOW;
// The tab's refresh timer would keep the run alive.
after(() => News.tab(false));

const owner = { owner: true, tier: 'owner', port: 8123, features: [] };
const html = (frag) => {
  const d = document.createElement('div');
  d.appendChild(frag);
  return d.innerHTML;
};

test('entities cut the text at UTF-16 offsets, nest with the first innermost and stop at the text end', () => {
  const cases = [
    ['ab cd', [{ t: 'b', o: 3, l: 2 }], 'ab <b>cd</b>'],
    ['😀 жирный', [{ t: 'b', o: 3, l: 6 }], '😀 <b>жирный</b>'],
    ['abcdef', [{ t: 'i', o: 1, l: 3 }, { t: 'b', o: 0, l: 6 }], '<b>a</b><b><i>bcd</i></b><b>ef</b>'],
    ['abc', [{ t: 'u', o: 1, l: 99 }], 'a<u>bc</u>'],
    ['abc', [{ t: 's', o: 5, l: 1 }, { t: 'b', o: 0, l: 0 }, { t: 'zz', o: 0, l: 3 }], 'abc'],
    ['x code', [{ t: 'c', o: 2, l: 4 }], 'x <code>code</code>'],
    ['see e.org', [{ t: 'a', o: 4, l: 5 }], 'see <a data-href="http://e.org">e.org</a>'],
    ['click', [{ t: 'a', o: 0, l: 5, url: 'https://x.org/a' }], '<a data-href="https://x.org/a">click</a>'],
    ['bad', [{ t: 'a', o: 0, l: 3, url: 'javascript:window.pwned=1' }], '<a>bad</a>'],
    ['bad', [{ t: 'a', o: 0, l: 3, url: 'data:text/html,x' }], '<a>bad</a>'],
    ['bad', [{ t: 'a', o: 0, l: 3, url: 'file:///etc/passwd' }], '<a>bad</a>'],
  ];
  for (const [text, ents, want] of cases) assert.equal(html(News.formatted(text, ents)), want, text);
});

test('folding at 400, moved to a space after 70 %, or at the eighth line break', () => {
  const oneLine = 'а'.repeat(300) + ' ' + 'б'.repeat(199);
  assert.equal(News.foldAt(oneLine), 300);
  assert.equal(News.foldAt('а'.repeat(250) + ' ' + 'б'.repeat(249)), 400, 'a space before 280 is too early');
  const tenLines = Array.from({ length: 10 }, (_, i) => 'строка' + i).join('\n');
  assert.equal(News.foldAt(tenLines), tenLines.split('\n').slice(0, 8).join('\n').length);
  assert.equal(News.foldAt('коротко'), -1);
});

test('the plural of канал', () => {
  const cases = [[1, '1 канал'], [2, '2 канала'], [5, '5 каналов'], [11, '11 каналов'], [21, '21 канал'], [112, '112 каналов'],
    [0, '0 каналов'], [14, '14 каналов'], [22, '22 канала']];
  for (const [n, text] of cases) assert.equal(News.channels(n), text);
});

test('new by the channel\'s mark, else by the overall one; pages of 30', () => {
  const cases = [
    [{ chan: 'a', date: 10 }, 5, { a: 20 }, false],
    [{ chan: 'a', date: 30 }, 50, { a: 20 }, true],
    [{ chan: 'b', date: 30 }, 20, { a: 50 }, true],
    [{ chan: 'b', date: 20 }, 20, {}, false],
  ];
  for (const [post, seen, by, isNew] of cases) assert.equal(News.isNew(post, seen, by), isNew, JSON.stringify([post, seen, by]));
  assert.equal(News.pageFor(0, 30), 30);
  assert.equal(News.pageFor(29, 30), 30);
  assert.equal(News.pageFor(30, 30), 60);
  assert.equal(News.pageFor(95, 30), 120);
});

// --- loading and drawing ------------------------------------------------------------------------------------

const chans = [{ id: 'c1', title: 'Новости', user: 'news_chan', kind: 'news', folder: 't1' },
  { id: 'c2', title: 'Музыка', kind: 'audio' }, { id: 'c3', title: 'Сайт', kind: 'news', folder: null, rss: 'https://s/rss' }];
const themes = [{ id: 't1', name: 'Главное' }];
function posts(n, chan = 'c1', from = 1000) {
  return Array.from({ length: n }, (_, i) => ({ id: chan + '-' + i, chan, date: from + i, text: 'пост ' + i }));
}

async function open(feed, who = owner) {
  News.tab(false);
  calls.length = 0;
  Object.assign(News.state, { posts: [], chans: [], themes: [], loadedAt: 0, chan: null, theme: 'all', shown: 30, signature: '', key: null });
  answers = { who, feed_avatar: null, brain: (a) => (a.path === '/feed/channels' ? { items: chans, folders: themes, state: 'ready' } : feed(a)) };
  News.tab(true);
  await settle();
}

beforeEach(() => {
  localStorage.clear();
});

test('a non-owner gets the note and nothing is asked but who', async () => {
  await open(() => ({}), { owner: false, tier: 'plus', port: 8123, features: [] });
  assert.deepEqual(calls.map((c) => c[0]).filter((c) => c !== 'say'), ['who']);
  assert.equal($('newsPosts').textContent, 'Лента пока есть только на телефоне.');
  assert.equal($('chans').children.length, 0);
});

test('the second load asks after the newest date; gone posts leave; audio channels stay out', async () => {
  let second = false;
  await open(() => (second ? { posts: [{ id: 'c1-new', chan: 'c1', date: 5000, text: 'свежий' }], ids: ['c1-1', 'c1-new'] }
    : { posts: [...posts(3), { id: 'm', chan: 'c2', date: 3000, text: 'песня' }], ids: ['c1-0', 'c1-1', 'c1-2', 'm'], state: 'ready' }));
  assert.equal(News.state.posts.length, 3);
  assert.deepEqual(named('brain').find((a) => a.path === '/feed'), { path: '/feed' });
  const counts = () => [...$('chans').querySelectorAll('.chan')].map((r) => r.textContent);
  assert.deepEqual(counts(), ['ННовости3', 'ССайт']);
  second = true;
  await News.refresh(true);
  assert.deepEqual(named('brain').filter((a) => a.path === '/feed').at(-1), { path: '/feed', query: { after: '1002' } });
  assert.deepEqual(News.state.posts.map((p) => p.id), ['c1-new', 'c1-1']);
  assert.deepEqual(counts(), ['ННовости2', 'ССайт']);
  assert.match($('chans').querySelector('.themeSheet').textContent, /Все каналы2 каналаГлавное1 каналБез темы1 канал/);
});

test('paging by 30: the card shows 30 and "Показать раньше" adds 30', async () => {
  await open(() => ({ posts: posts(70), ids: posts(70).map((p) => p.id) }));
  const box = $('newsPosts');
  assert.equal(box.querySelectorAll('.post').length, 30);
  assert.equal(box.firstChild.textContent, 'Показать раньше');
  assert.equal(box.querySelector('.post:last-child').dataset.id, 'c1-69', 'the newest at the bottom');
  box.firstChild.click();
  assert.equal(box.querySelectorAll('.post').length, 60);
});

test('a remembered place grows shown to its page; a gone post gives way to the oldest one not older', () => {
  News.state.places.clear();
  localStorage.setItem('newsAt:c:c1', JSON.stringify({ id: 'gone', off: 5, date: 1040 }));
  const list = posts(70).sort((a, b) => b.date - a.date);
  assert.deepEqual(News.placeOf('c:c1', list), { id: 'c1-40', off: 0, date: 1040 });
  localStorage.setItem('newsAt:c:c1', JSON.stringify({ id: 'gone', off: 5, date: 9999 }));
  assert.equal(News.placeOf('c:c1', list), null);
  localStorage.setItem('newsAt:c:c1', JSON.stringify({ id: 'c1-5', off: 7, date: 1005 }));
  const place = News.placeOf('c:c1', list);
  assert.deepEqual(place, { id: 'c1-5', off: 7, date: 1005 });
  assert.equal(News.pageFor(list.findIndex((p) => p.id === place.id), 30), 90);
});

test('covers are asked only within 600 px of the view, once per name; a failed one again later', async () => {
  const withCovers = posts(3).map((p, i) => ({ ...p, img: 'pic' + i + '.jpg', imgW: 16, imgH: 9 }));
  // The view spans 0..500 px; the covers lie at 0, 1000 and 1200 px.
  const at = { 'pic0.jpg': 0, 'pic1.jpg': 1000, 'pic2.jpg': 1200 };
  const proto = window.HTMLElement.prototype;
  const rect = proto.getBoundingClientRect;
  proto.getBoundingClientRect = function () {
    if (this.id === 'newsPosts') return { top: 0, bottom: 500 };
    if (this.dataset && this.dataset.name in at) return { top: at[this.dataset.name], bottom: at[this.dataset.name] + 200 };
    return rect.call(this);
  };
  let fail = true;
  try {
    await open(() => ({ posts: withCovers, ids: withCovers.map((p) => p.id) }));
    answers.feed_img = () => { if (fail) throw 'Картинка не пришла'; return 'data:image/png;base64,AA=='; };
    const box = $('newsPosts');
    News.askCovers(box);
    await settle();
    assert.deepEqual(named('feed_img').map((a) => a.name).sort(), ['pic0.jpg', 'pic1.jpg']);
    assert.equal(box.querySelectorAll('.cover.gone').length, 2);
    await new Promise((r) => setTimeout(r, 80));  // the drawing's own pass
    await settle();
    assert.equal(named('feed_img').length, 2, 'a gone frame is not asked again while it stands');
    const asked = named('feed_img').length;
    fail = false;
    News.state.signature = '';
    News.draw();
    News.askCovers(box);
    await settle();
    assert.equal(named('feed_img').length, asked + 2, 'the failed ones are asked again');
    News.askCovers(box);
    await settle();
    assert.equal(named('feed_img').length, asked + 2, 'a picture that came is asked no more');
    assert.equal(box.querySelectorAll('.cover img').length, 2);
    assert.equal(box.querySelector('.cover img').getAttribute('src'), 'data:image/png;base64,AA==');
  } finally {
    proto.getBoundingClientRect = rect;
  }
});

// --- hostile server texts -------------------------------------------------------------------------------------

const hostile = ['<script>window.pwned=1</script>', '<img src=x onerror="window.pwned=1">',
  '<a href="javascript:window.pwned=1">x</a>', '"><svg onload=window.pwned=1>', '<iframe src="javascript:window.pwned=1">'];

test('hostile post texts, entity targets, titles and theme names: nothing runs, loads or navigates', async () => {
  const evil = hostile.map((h, i) => ({ id: 'h' + i, chan: 'c1', date: 2000 + i, title: h, text: h + ' текст',
    ents: [{ t: 'a', o: 0, l: 5, url: 'javascript:window.pwned=1' }, { t: 'b', o: 0, l: 3 }] }));
  answers = {};
  await open(() => ({ posts: evil, ids: evil.map((p) => p.id) }));
  News.state.chans = [{ id: 'c1', title: hostile[1], kind: 'news', folder: 't1' }];
  News.state.themes = [{ id: 't1', name: hostile[3] }];
  News.state.signature = '';
  News.draw();
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(window.pwned, 0);
  for (const root of [$('newsCard'), $('chans')]) {
    assert.equal(root.querySelectorAll('script,iframe,svg,[href]').length, 0);
    for (const e of root.querySelectorAll('*')) {
      for (const attr of e.attributes) assert.ok(!/^on/i.test(attr.name), `${attr.name} on ${e.tagName}`);
      if (e.hasAttribute('src')) assert.ok(e.getAttribute('src').startsWith('data:'));
      if (e.hasAttribute('data-href')) assert.match(e.getAttribute('data-href'), /^https?:\/\//);
    }
  }
  assert.match($('chans').textContent, /svg onload/);
});
