// The news face of the circle card in a DOM: the date filters, captions, the article's text as text, and a
// late article answer dropped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><div id="body"></div>');
globalThis.document = dom.window.document;
const pending = new Map();
const said = [];
globalThis.__DRELT__ = {
  invoke: (cmd, args) => {
    if (cmd === 'say') { said.push(args.line); return Promise.resolve(null); }
    if (cmd === 'kosmos_img') return Promise.resolve('data:image/png;base64,AA==');
    return new Promise((resolve, reject) => pending.set(cmd + ':' + (args && args.slug), { resolve, reject }));
  },
  listen: () => () => {},
};
const N = await import('../../ui/astro/krug-news.js');

const DAY = 86_400_000;
const now = Date.UTC(2026, 9, 26, 12, 0);
const iso = (days) => new Date(now + days * DAY).toISOString();
const texts = (box, sel) => [...box.querySelectorAll(sel)].map((e) => e.textContent);

test('30 days ahead, 7 days back, and a date that does not parse stays', () => {
  const feed = { week: { kind: 'week', slug: 'w', title: 'Неделя', imageUrl: 'null' },
    upcoming: [{ kind: 'moon-full', eventAt: iso(30), slug: 'a', title: 'Ровно 30' }, { kind: 'meteors', eventAt: iso(30.01), slug: 'b', title: 'Дальше' },
      null, false, { kind: 'parade', eventAt: 'скоро', slug: 'c', title: 'Без даты' }],
    past: [{ kind: 'mystery', eventAt: iso(-7), slug: 'd', title: 'Ровно 7' }, { kind: 'retrograde', eventAt: iso(-7.01), slug: 'e', title: 'Давно' }] };
  N.news.feed = { feed, error: null };
  const body = document.getElementById('body');
  body.textContent = '';
  N.listFace(body, { open: () => {}, reload: () => {}, redraw: () => {}, now });
  assert.deepEqual(texts(body, '.kTitle'), ['Неделя', 'Ровно 30', 'Без даты', 'Ровно 7']);
  assert.deepEqual(texts(body, '.kSection'), ['Впереди', 'Уже прошло']);
  assert.equal(texts(body, '.kCap')[0], 'Обзор недели · что видно сейчас');
  assert.equal(body.querySelectorAll('.kPic').length, 0, 'an imageUrl of "null" shows no picture');
  assert.deepEqual(said, ['астроновости: показано свежее, отсеяно 2']);
  body.textContent = '';
  N.listFace(body, { open: () => {}, reload: () => {}, redraw: () => {}, now });
  assert.equal(said.length, 1, 'the same cut count is not logged again');
});

test('captions with and without the year, and an unknown kind', () => {
  const at = new Date(2026, 9, 26);
  assert.equal(N.caption({ kind: 'moon-new', eventAt: '2026-11-09T10:00:00' }, false, at), 'Новолуние · 9 ноября');
  assert.equal(N.caption({ kind: 'moon-new', eventAt: '2025-12-30T10:00:00' }, false, at), 'Новолуние · 30 декабря 2025');
  assert.equal(N.caption({ kind: 'moon-new', eventAt: '2026-11-09T10:00:00' }, true, at), 'Новолуние · 9 ноября 2026');
  assert.equal(N.caption({ kind: 'comet', eventAt: '2026-11-09T10:00:00' }, false, at), 'Событие неба · 9 ноября');
  assert.equal(N.caption({ kind: 'week', eventAt: 'x' }, false, at), 'Обзор недели');
});

test('the article text: "<b>" as characters, a link as its label, bold and code as elements', () => {
  const box = N.articleText('# Заголовок\r\nТекст **жирный** и [ссылка](https://example.org/a) и `код` <b>не тег</b>\n' +
    'вторая строка\n\n  - пункт **раз**\n2) второй\n\n<img src=x onerror=alert(1)>');
  assert.deepEqual(texts(box, 'h3'), ['Заголовок']);
  const [p1, p2, p3] = box.querySelectorAll('p');
  assert.equal(p1.textContent, 'Текст жирный и ссылка и код <b>не тег</b>вторая строка');
  assert.equal(p1.querySelector('b').textContent, 'жирный');
  assert.equal(p1.querySelector('code').textContent, 'код');
  assert.equal(p1.querySelectorAll('a').length, 0);
  assert.equal(p1.querySelectorAll('br').length, 1);
  assert.equal(p2.textContent, '• пункт раз• второй');
  assert.equal(p3.textContent, '<img src=x onerror=alert(1)>');
  const tags = new Set([...box.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()));
  assert.deepEqual([...tags].sort(), ['b', 'br', 'code', 'h3', 'p']);
});

test('an article answer that arrives after another article was opened is dropped', async () => {
  let draws = 0;
  const body = document.getElementById('body');
  const a = N.openArticle('a', body, () => draws++);
  N.closeArticle(body, () => draws++);
  const b = N.openArticle('b', body, () => draws++);
  pending.get('kosmos_article:b').resolve({ article: { title: 'Статья Б', kind: 'week' }, place: '55.76,37.62', localSky: [] });
  await b;
  pending.get('kosmos_article:a').resolve({ article: { title: 'Статья А' } });
  await a;
  assert.equal(N.news.article.slug, 'b');
  assert.equal(N.news.article.data.article.title, 'Статья Б');
  body.textContent = '';
  N.articleFace(body, { retry: () => {}, redraw: () => {} });
  assert.equal(texts(body, 'h2')[0], 'Статья Б');
  assert.match(body.textContent, /Сегодня ни одна из ярких планет/);
  // Without a place there is no local sky box.
  N.news.article = { slug: 'c', data: { article: { title: 'В' }, place: '', localSky: [{ name: 'Марс' }] }, error: null };
  body.textContent = '';
  N.articleFace(body, { retry: () => {}, redraw: () => {} });
  assert.equal(body.querySelectorAll('.kSky').length, 0);
  N.news.article = { slug: 'd', data: { article: { title: 'Г' }, place: '1.00,2.00',
    localSky: [{ name: '<i>Юпитер</i>', when: 'вечером', side: 'на востоке', alt: 31.6, at: 'когда-то' }] }, error: null };
  body.textContent = '';
  N.articleFace(body, { retry: () => {}, redraw: () => {} });
  assert.equal(body.querySelector('.kSkyLine').textContent, '<i>Юпитер</i> вечером, на востоке, на средней высоте (32°)');
});

test('a failed feed after a good one keeps the posts; the error shows only without a feed', async () => {
  N.news.feed = { feed: { week: { kind: 'week', title: 'Старая' } }, error: null };
  const loading = N.loadFeed(true, () => {});
  pending.get('kosmos:undefined').reject('нет сети');
  await loading;
  assert.equal(N.news.feed.feed.week.title, 'Старая');
  assert.equal(N.news.feed.error, 'нет сети');
  const body = document.getElementById('body');
  body.textContent = '';
  N.listFace(body, { open: () => {}, reload: () => {}, redraw: () => {}, now });
  assert.doesNotMatch(body.textContent, /не загрузились/);
  N.news.feed = { feed: null, error: 'нет сети' };
  body.textContent = '';
  N.listFace(body, { open: () => {}, reload: () => {}, redraw: () => {}, now });
  assert.equal(body.textContent, 'Астроновости не загрузились: нет сети\n\nНажми, чтобы попробовать снова.');
});
