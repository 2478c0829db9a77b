// The media shelf over what the open chat has loaded: categories by name, links, counts and texts.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeBridge } from '../feed/dom.mjs';

makePage();
const lines = [];
makeBridge({ say: ({ line }) => void lines.push(line) });
const { Media, collect, categoryOf, linksOf } = await import('../../ui/sheet/media.js');
const { state } = await import('../../ui/feed/feed.js');

test('pictures and files go by their name', () => {
  const cases = [
    ['a.GIF', true, 'gif'], ['b.mp4', true, 'video'], ['c.opus', false, 'sound'], ['d.png', false, 'photo'],
    ['e.heic', false, 'photo'], ['f.pdf', false, 'file'], ['g', true, 'photo'], ['h', false, 'file'],
  ];
  for (const [name, pic, cat] of cases) assert.equal(categoryOf(name, pic), cat, name);
});

test('links: href and bare addresses, trailing marks cut, permalinks skipped', () => {
  const m = {
    html: '<a href="https://ex.org/a?x=1&amp;y=2">a</a> <a href="https://matrix.to/#/@u:hs">u</a>',
    body: 'see https://ex.org/b). and http://ex.org/c, not ftp://ex.org/d',
  };
  assert.deepEqual(linksOf(m), ['https://ex.org/a?x=1&y=2', 'https://ex.org/b', 'http://ex.org/c']);
});

test('entries by category, newest first; repeated links once; none from locked items', () => {
  const items = [
    { id: '1', ts: 1000, media: [{ src: { url: 'mxc://hs/p' }, name: 'p.jpg' }], files: [] },
    { id: '2', ts: 3000, files: [{ src: { url: 'mxc://hs/f' }, name: 'x.pdf' }], media: [], body: 'https://Ex.org' },
    { id: '3', ts: 2000, audio: { voice: true, ms: 65000 }, body: 'https://ex.org' },
    { id: '4', ts: 4000, audio: { voice: false, ms: 0, rec: { a: 1 } } },
    { id: '5', ts: 5000, kind: 'locked', body: 'https://hidden.org' },
    { id: '6', ts: 500, media: [{ src: { url: 'mxc://hs/q' }, name: 'q.jpg' }], files: [] },
  ];
  const s = collect(items);
  assert.deepEqual(s.photo.map((e) => e.m.id), ['1', '6']);
  assert.deepEqual(s.file.map((e) => e.title), ['x.pdf']);
  assert.deepEqual(s.voice.map((e) => e.title), ['Голосовое 1:05']);
  assert.deepEqual(s.sound.map((e) => e.title), ['Запись звонка']);
  assert.deepEqual(s.link.map((e) => e.title), ['https://Ex.org']);
});

test('the category list counts, journals the total and hints while the start is not loaded', () => {
  state.open = { items: [{ id: '1', ts: 1000, media: [{ src: { url: 'mxc://hs/p' }, name: 'p.jpg' }], files: [] }], start: false };
  const el = globalThis.document.createElement('div');
  Media.render(el, true);
  assert.equal(el.querySelector('.mediaHead').textContent, 'Галерея');
  const counts = [...el.querySelectorAll('.mediaCat')].map((b) => b.textContent);
  assert.deepEqual(counts, ['Фото1', 'Видео0', 'Файлы0', 'Аудио0', 'Ссылки0', 'Голосовые0', 'GIF0']);
  assert.equal(el.querySelector('.mediaHint').textContent, 'Показаны вложения из загруженной переписки.');
  assert.ok(lines.includes('медиа чата, вложений 1'));
  el.querySelectorAll('.mediaCat')[1].click();
  assert.equal(el.querySelector('.mediaEmpty').textContent, 'В загруженной переписке этого нет.');
  Media.reset();
  assert.equal(el.querySelector('.mediaHead').textContent, 'Галерея');
  Media.release();
  state.open = null;
});

test('an entry closes the sheet and goes to its message: by event, else by its row, else a toast', async () => {
  const Feed = await import('../../ui/feed/feed.js');
  let closed = 0;
  const toasts = [];
  Feed.hooks.closeSheet = () => { closed += 1; };
  Feed.hooks.toast = (t) => toasts.push(t);
  window.HTMLElement.prototype.scrollIntoView = function () { this.dataset.shown = '1'; };
  const file = (id, event, name, ts) => ({ id, event, ts, files: [{ src: { url: 'mxc://hs/' + id }, name }], media: [] });
  state.open = { items: [file('1', '$sent', 'a.pdf', 3000), file('2', null, 'b.pdf', 2000), file('3', null, 'c.pdf', 1000)],
    start: true };
  const feed = globalThis.document.createElement('div');
  for (const [id, event] of [['1', '$sent'], ['2', '']]) {
    const row = globalThis.document.createElement('div');
    row.className = 'msgRow';
    row.dataset.id = id;
    row.dataset.event = event;
    feed.append(row);
  }
  state.el = feed;
  const el = globalThis.document.createElement('div');
  Media.render(el, false);
  el.querySelectorAll('.mediaCat')[2].click();
  const entry = (name) => [...el.querySelectorAll('.mediaRow')].find((r) => r.textContent.startsWith(name));
  const rowOf = (id) => feed.querySelector(`.msgRow[data-id="${id}"]`);

  entry('a.pdf').click();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(closed, 1);
  assert.ok(rowOf('1').classList.contains('flash'), 'found by its event id');
  entry('b.pdf').click();
  assert.equal(closed, 2);
  assert.equal(rowOf('2').dataset.shown, '1', 'found by its timeline id');
  assert.ok(rowOf('2').classList.contains('flash'));
  entry('c.pdf').click();
  assert.equal(closed, 3);
  assert.deepEqual(toasts, ['Ещё не отправлено.']);
  Media.release();
  state.open = null;
  state.el = null;
});
