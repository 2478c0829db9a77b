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
const journal = () => named('say').map((a) => a.line).filter((l) => !l.startsWith('команда '));
const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };

const News = await import('../../ui/ai/news.js');
const { Menu } = await import('../../ui/common/menu.js');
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

// --- links, adding, addresses ---------------------------------------------------------------------------------

test('links: words of every form, stripped, each once, bare names and domains only alone on their line', () => {
  const cases = [
    ['https://t.me/durov, @news_ru; (t.me/s/abc).', ['https://t.me/durov', '@news_ru', 't.me/s/abc']],
    ['«www.telegram.me/x» "https://blog.example.org/rss"', ['www.telegram.me/x', 'https://blog.example.org/rss']],
    ['durov_channel', ['@durov_channel']],
    ['habr.com/ru/rss', ['https://habr.com/ru/rss']],
    ['durov habr.com', []],
    ['@abc @1abc http://localhost/x javascript:alert(1) t.me/', []],
    ['t.me/a\nt.me/a\n@same_name\n@same_name', ['t.me/a', '@same_name']],
    ['a'.repeat(33) + '\n' + 'b'.repeat(32), ['@' + 'b'.repeat(32)]],
  ];
  for (const [text, want] of cases) assert.deepEqual(News.links(text), want, text);
});

test('adding stops at a failure nobody can answer, goes on past one of its own, and sums up', async () => {
  const five = ['@one_1', '@two_2', '@three', '@four4', '@five5'];
  const cases = [
    // [failures by link, batch wanted (added, had, changed, failed), summary]
    [{ '@three': 'Мозг не ответил' }, [2, 0, 0, ['@three', '@four4', '@five5']],
      'В ленте: новых 2.\nПрервалось: Мозг не ответил. Что не добавилось, осталось в поле.'],
    [{ '@two_2': 'канал не найден', '@four4': 'это не канал' }, [3, 0, 0, ['@two_2', '@four4']],
      'В ленте: новых 3.\n@two_2 — канал не найден\n@four4 — это не канал'],
    [{ '@one_1': 'ещё не вошли в аккаунт' }, [0, 0, 0, five], 'Прервалось: ещё не вошли в аккаунт. Что не добавилось, осталось в поле.'],
  ];
  for (const [fails, [added, had, changed, failed], text] of cases) {
    calls.length = 0;
    answers = { brain: (a) => { if (fails[a.body.link]) throw fails[a.body.link]; return { was: null, channel: { title: 'T' } }; } };
    const steps = [];
    const batch = await News.addLinks(five, 'news', (i, n) => steps.push(i + '/' + n));
    assert.deepEqual([batch.added, batch.had, batch.changed, batch.failed], [added, had, changed, failed], text);
    assert.equal(News.summary(batch, five.length, 'news'), text);
    assert.ok(named('brain').every((a) => a.path === '/feed/channels/add' && a.body.kind === 'news'));
    assert.equal(steps.length, named('brain').length, 'a step before every link sent, none after the stop');
    assert.match(journal().at(-1), new RegExp('^лента: news, добавлено ' + added + ', .*не вышло ' + failed.length + '$'));
  }
  const one = (was, kind = 'news') => News.summary({ added: was === null ? 1 : 0, had: was === kind ? 1 : 0,
    changed: was !== null && was !== kind ? 1 : 0, title: '', failed: [], reasons: [], stop: '' }, 1, kind);
  assert.equal(one(null), '«Канал» — в ленте.');
  assert.equal(one('news'), '«Канал» — в ленте (уже был).');
  assert.equal(one('news', 'audio'), '«Канал» — в плеере (вид сменён).');
  answers = { brain: () => ({ was: 'audio', channel: { title: 'Книги' } }) };
  assert.equal(News.summary(await News.addLinks(['@books'], 'audio'), 1, 'audio'), '«Книги» — в плеере (уже был).');
});

test('a post\'s address, the source of a channel and the line of what the card does not show', () => {
  const chan = { id: 'c1', user: 'news_chan' };
  assert.equal(News.postAddress({ link: 'https://t.me/c/1234567/89' }, chan), 'https://t.me/news_chan/89');
  assert.equal(News.postAddress({ link: 'https://t.me/c/1234567/89' }, { id: 'c9' }), 'https://t.me/c/1234567/89');
  assert.equal(News.postAddress({ link: 'https://site.org/c/1/2' }, chan), 'https://site.org/c/1/2');
  assert.equal(News.sourceOf({ id: 'c3', rss: 'https://s/rss', site: 'https://s' }, []), 'https://s');
  assert.equal(News.sourceOf(chan, []), 'https://t.me/news_chan');
  assert.equal(News.sourceOf({ id: 'c9' }, [{ chan: 'c9', link: 'https://t.me/c/5/6' }]), 'https://t.me/c/5/6');
  const L = 'https://t.me/x/1';
  const cases = [
    [{ link: L, text: 't', photos: 4, imgs: [{ name: 'a' }] }, true, 'ещё 3 фото · в Telegram'],
    [{ link: L, text: 't', photos: 4, imgs: [{ name: 'a' }, { name: 'b' }] }, true, null],
    [{ link: L, text: 't', video: true, audio: [1, 2], doc: 'план.pdf' }, false, 'видео, аудио: 2, файл «план.pdf» · в Telegram'],
    [{ link: L, audio: [1] }, false, 'аудио · в Telegram'],
    [{ link: L }, false, 'в Telegram'],
    [{ link: L, text: 'есть текст' }, false, null],
    [{ text: 'без ссылки', video: true }, false, null],
  ];
  for (const [post, cover, want] of cases) assert.equal(News.elsewhere(post, cover), want, JSON.stringify(post));
});

// --- links, menus, copying, sharing and the viewer on the drawn card ------------------------------------------

const menuRows = () => [...document.querySelectorAll('#menu > *')].map((e) => e.textContent);
const menuItem = (label) => [...document.querySelectorAll('#menu .menuItem')].find((b) => b.textContent === label);
const rightClick = (node) => node.dispatchEvent(new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));

test('links open at once on the messenger\'s hosts, after asking elsewhere, and never unless http or https', async () => {
  answers = { open_link: null };
  calls.length = 0;
  const cases = [
    ['https://t.me/durov/5', 'open'],
    ['www.telegram.me/x', 'open'],
    ['https://WWW.T.ME/y', 'open'],
    ['https://example.org/<b>a</b>?q="x"', 'ask'],
    ['javascript:window.pwned=1', 'nothing'],
    ['data:text/html,<script>window.pwned=1</script>', 'nothing'],
    ['file:///etc/passwd', 'nothing'],
  ];
  for (const [url, what] of cases) {
    Menu.close();
    calls.length = 0;
    News.openLink(url, { clientX: 1, clientY: 1 });
    await settle();
    const opened = named('open_link').map((a) => a.url);
    if (what === 'open') assert.deepEqual(opened, [News.target(url)], url);
    else assert.deepEqual(opened, [], url);
    assert.equal(Menu.shown(), what === 'ask', url);
    if (what !== 'ask') continue;
    assert.deepEqual(menuRows().slice(0, 3), ['Открыть ссылку?', 'example.org', url]);
    assert.equal(document.querySelector('#menu b'), null, 'the address is text');
    menuItem('Открыть').click();
    await settle();
    assert.deepEqual(named('open_link'), [{ url }]);
  }
  answers.open_link = () => { throw 'Не открылось'; };
  News.openLink('https://t.me/a');
  await settle();
  assert.equal(News.note(), 'Не открылось');
  assert.equal(window.pwned, 0);
});

const menuPosts = [
  { id: 'm1', chan: 'c1', date: 3000, title: 'Заголовок', text: 'см. сайт\nи код', link: 'https://t.me/c/77/9',
    ents: [{ t: 'a', o: 4, l: 4, url: 'https://e.org/p' }, { t: 'c', o: 11, l: 3 }, { t: 'a', o: 0, l: 3, url: 'javascript:window.pwned=1' }] },
  { id: 'm2', chan: 'c1', date: 3001, img: 'a.jpg', imgs: [{ name: 'a.jpg', w: 4, h: 3 }, { name: 'b.jpg' }, { name: 'c.jpg' }] },
];

test('the post menu copies the post with formatting or as text, and a link inside it; share joins the parts', async () => {
  await open(() => ({ posts: menuPosts, ids: ['m1', 'm2'] }));
  Object.assign(answers, { copy_html: null, copy_text: null });
  const shared = [];
  const copied = [];
  News.hooks.share = (text, tell) => shared.push([text, tell]);
  News.hooks.copyLink = (url, tell) => copied.push([url, tell]);
  const post = $('newsPosts').querySelector('.post[data-id="m1"]');
  rightClick(post.querySelector('.postText'));
  assert.deepEqual(menuRows(), ['Весь пост', 'Скопировать', 'Скопировать как текст']);
  menuItem('Скопировать').click();
  await settle();
  const html = named('copy_html')[0];
  assert.equal(html.text, 'см. сайт\nи код');
  assert.equal(html.html, '<a>см.</a> <a href="https://e.org/p">сайт</a><br>и <code>код</code>');
  assert.equal(News.note(), 'Скопировано.');
  assert.equal(journal().at(-1), 'лента: скопировано пост, с оформлением, знаков 14');
  rightClick(post.querySelector('a[data-href]'));
  assert.deepEqual(menuRows(), ['Открыть ссылку', 'Скопировать ссылку', '', 'Весь пост', 'Скопировать', 'Скопировать как текст']);
  menuItem('Скопировать ссылку').click();
  assert.equal(copied[0][0], 'https://e.org/p');
  rightClick(post.querySelector('.postText'));
  answers.copy_text = () => { throw 'Буфер занят'; };
  menuItem('Скопировать как текст').click();
  await settle();
  assert.deepEqual(named('copy_text').at(-1), { text: 'см. сайт\nи код' });
  assert.equal(News.note(), 'Буфер занят');
  Menu.close();
  rightClick($('newsPosts').querySelector('.post[data-id="m2"]'));
  assert.equal(Menu.shown(), false, 'neither text nor a link: no menu');
  post.querySelector('.postShare').click();
  assert.equal(shared[0][0], 'Заголовок\n\nсм. сайт\nи код\n\nhttps://t.me/news_chan/9');
  assert.equal(journal().at(-1), 'лента: поделиться постом, знаков ' + 'Заголовоксм. сайт\nи кодhttps://t.me/news_chan/9'.length);
  shared[0][1]('Отправлено: Чай');
  assert.equal(News.note(), 'Отправлено: Чай');
});

test('the viewer steps through the post\'s pictures, drops a late answer and closes on Escape first', async () => {
  News.hooks.showCard = (id) => { $(id).hidden = false; };
  News.hooks.hideCard = (id) => { $(id).hidden = true; };
  await open(() => ({ posts: menuPosts, ids: ['m1', 'm2'] }));
  const waiting = {};
  answers.feed_img = (a) => new Promise((resolve) => { waiting[a.name] = resolve; });
  $('newsPosts').querySelector('.post[data-id="m2"] .cover').click();
  const viewer = () => $('newsViewer');
  assert.equal(viewer().querySelector('.viewAt').textContent, '1 / 3');
  assert.equal(viewer().querySelector('.viewPrev').hidden, true);
  document.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'ArrowRight' }));
  assert.equal(viewer().querySelector('.viewAt').textContent, '2 / 3');
  waiting['a.jpg']?.('data:image/png;base64,AA==');
  await settle();
  assert.equal(viewer().querySelector('img'), null, 'the first picture came after the viewer moved on');
  waiting['b.jpg']('data:image/png;base64,BB==');
  await settle();
  assert.equal(viewer().querySelector('img').getAttribute('src'), 'data:image/png;base64,BB==');
  viewer().querySelector('.viewNext').click();
  assert.equal(viewer().querySelector('.viewNext').hidden, true);
  document.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'ArrowRight' }));
  assert.equal(viewer().querySelector('.viewAt').textContent, '3 / 3');
  assert.equal(News.escape(), true);
  assert.equal(viewer(), null);
  assert.equal(News.escape(), true, 'then the card');
  assert.equal(News.escape(), false, 'nothing left to close');
});

// --- themes and adding on the drawn column --------------------------------------------------------------------

test('themes: naming, moving and deleting send their operations; headings are text; a failure is a note', async () => {
  await open(() => ({ posts: posts(2), ids: posts(2).map((p) => p.id) }));
  const ops = [];
  let fail = '';
  const answer = answers.brain;
  answers.brain = (a) => {
    if (a.path !== '/feed/folders') return answer(a);
    ops.push(a.body);
    if (fail) throw fail;
    return { items: chans, folders: [...themes, { id: 't2', name: 'Вторая' }] };
  };
  let asked = null;
  News.hooks.ask = (head, text, buttons) => { asked = { head, text, buttons }; };
  const sheet = () => $('chans').querySelector('.themeSheet');
  const name = (value, key) => {
    sheet().querySelector('.themeNew').click();
    const input = $('chans').querySelector('.themeName');
    assert.equal(document.activeElement, input);
    input.value = value;
    if (key) input.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true }));
    else input.blur();
  };
  name('  Очень   важное  ', 'Enter');
  name('   ', 'Enter');
  name('Отменённая', 'Escape');
  name('Потерявшая фокус');
  await settle();
  assert.deepEqual(ops, [{ op: 'add', name: 'Очень важное' }]);
  // A redraw meanwhile (the feed's own refresh) keeps what is typed and the focus.
  sheet().querySelector('.themeNew').click();
  $('chans').querySelector('.themeName').value = 'Пережившая';
  $('chans').querySelector('.themeName').dispatchEvent(new window.Event('input'));
  News.draw();
  const again = $('chans').querySelector('.themeName');
  assert.deepEqual([again.value, document.activeElement === again], ['Пережившая', true]);
  again.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await settle();
  assert.deepEqual(ops.pop(), { op: 'add', name: 'Пережившая' });
  assert.equal($('chans').querySelector('.themeName'), null);
  assert.match(sheet().textContent, /Вторая0 каналов/);

  News.state.chans = [{ id: 'c1', title: '<img src=x onerror="window.pwned=1">', kind: 'news', folder: 't1' }, chans[2]];
  News.draw();
  rightClick($('chans').querySelector('.chan[data-chan="c1"]'));
  assert.deepEqual(menuRows(), ['<img src=x onerror="window.pwned=1"> — в теме «Главное». Переложить в:', 'Вторая', 'Без темы']);
  menuItem('Без темы').click();
  rightClick($('chans').querySelector('.chan[data-chan="c3"]'));
  assert.deepEqual(menuRows(), ['Сайт — без темы. Переложить в:', 'Главное', 'Вторая']);
  menuItem('Вторая').click();
  await settle();
  assert.deepEqual(ops.slice(1), [{ op: 'move', chan: 'c1', id: null }, { op: 'move', chan: 'c3', id: 't2' }]);

  sheet().querySelector('[data-theme="t2"]').click();
  assert.equal(News.state.theme, 't2');
  rightClick(sheet().querySelector('[data-theme="t2"]'));
  assert.deepEqual(menuRows(), ['Переименовать', 'Удалить тему']);
  menuItem('Удалить тему').click();
  assert.deepEqual([asked.head, asked.text], ['Удалить тему «Вторая»?', 'Каналы из неё не пропадут — перейдут в «Без темы».']);
  assert.deepEqual(asked.buttons.map((b) => b[0]), ['Отмена', 'Удалить']);
  fail = 'Мозг не ответил';
  asked.buttons[1][2]();
  await settle();
  assert.deepEqual(ops.at(-1), { op: 'remove', id: 't2' });
  assert.equal(News.state.theme, 'all');
  assert.equal(localStorage.getItem('newsTheme'), 'all');
  assert.equal(News.note(), 'Мозг не ответил');
  assert.equal(window.pwned, 0);
});

test('the sheet opens on hovering with the mouse only, a click just after leaves it open, a click elsewhere closes', async (t) => {
  await open(() => ({ posts: [], ids: [] }));
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const bar = () => $('chans').querySelector('.themes');
  const shown = () => !$('chans').querySelector('.themeSheet').hidden;
  const hover = (type, pointerType) => bar().dispatchEvent(Object.assign(new window.Event(type), { pointerType }));
  hover('pointerenter', 'touch');
  t.mock.timers.tick(1000);
  assert.equal(shown(), false, 'touch does not hover');
  hover('pointerenter', 'mouse');
  t.mock.timers.tick(149);
  assert.equal(shown(), false);
  t.mock.timers.tick(1);
  assert.equal(shown(), true);
  bar().querySelector('.themeBar').click();
  assert.equal(shown(), true, 'a click within 500 ms of the hover leaves it open');
  hover('pointerleave', 'mouse');
  t.mock.timers.tick(299);
  assert.equal(shown(), true);
  t.mock.timers.tick(1);
  assert.equal(shown(), false);
  bar().querySelector('.themeBar').click();
  assert.equal(shown(), true, 'a click toggles');
  document.body.click();
  assert.equal(shown(), false);
});

test('the add box adds the links found, keeps the failed ones and loads the feed at once and 8 s later', async (t) => {
  const head = document.createElement('div');
  head.id = 'list';
  head.innerHTML = '<header class="head"></header>';
  document.body.appendChild(head);
  await open(() => ({ posts: [], ids: [] }));
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const plus = $('newsAdd');
  assert.equal(plus.hidden, false);
  assert.equal(plus.title, 'Добавить каналы');
  const answer = answers.brain;
  answers.brain = (a) => {
    if (a.path !== '/feed/channels/add') return answer(a);
    if (a.body.link === '@bad_one') throw 'канал закрыт';
    return { was: null, channel: { title: 'Канал ' + a.body.link } };
  };
  plus.click();
  const field = $('newsAddField');
  assert.equal(document.activeElement, field);
  field.value = 'просто слова';
  $('newsAddGo').click();
  await settle();
  assert.equal($('newsAddNote').textContent, 'Не вижу ссылок: вставь t.me/…, @имя или адрес RSS.');
  assert.equal(named('brain').filter((a) => a.path === '/feed/channels/add').length, 0);
  field.value = 't.me/good_one\n@bad_one';
  calls.length = 0;
  field.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
  assert.equal($('newsAddGo').disabled, true);
  assert.equal($('newsAddNote').textContent, 'Добавляю 1 из 2…');
  await settle();
  assert.equal(field.value, '@bad_one');
  assert.equal($('newsAddNote').textContent, 'В ленте: новых 1.\n@bad_one — канал закрыт');
  assert.ok($('newsAddNote').classList.contains('fail'));
  const loads = () => named('brain').filter((a) => a.path === '/feed').length;
  assert.equal(loads(), 1, 'loaded at once');
  t.mock.timers.tick(8000);
  await settle();
  assert.equal(loads(), 2, 'and again 8 s later');
  assert.equal(News.escape(), true);
  assert.equal($('newsAddBox').hidden, true);
  head.remove();
});
