// The page alone against what a hostile server or member could make of its data: a seeded stream of
// mutated timeline items (fields dropped, retyped, nested) drawn by the whole page's feed, and mutated
// article documents drawn by the article model. Nothing may throw, and a well-formed item still draws
// afterwards. The seed is printed; DRELT_PAGE_SEED=N repeats a run, DRELT_PAGE_ITEMS sets its length.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from '../panel/page_dom.mjs';

const w = pageWindow();

const MEDIA = new Set(['chat_photo', 'article_image', 'voice_file', 'circle_file', 'avatar', 'face', 'open_file']);
const calls = [];
const listeners = {};
const rooms = [{ id: '!g:hs', name: 'Кухня', dm: false, unread: 0, last: 'x', ts: 0, tick: 0 }];
const answers = { prefs: () => ({}), side: () => 'right', shown: () => false, state: () => ({ phase: 'ready', rooms }) };
globalThis.__DRELT__ = {
  async invoke(cmd, args) {
    calls.push([cmd, args]);
    if (answers[cmd]) return answers[cmd](args);
    // Media are not there: the page must live with the refusal as well.
    if (MEDIA.has(cmd)) throw new Error('картинка не пришла');
    return null;
  },
  listen(event, fn) {
    (listeners[event] ||= []).push(fn);
    return () => {};
  },
};
const emit = (event, payload) => (listeners[event] || []).forEach((fn) => fn({ event, payload }));
const panel = await import('../../ui/shell/panel.js');
const { Article } = await import('../../ui/chat/article.js');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
await sleep(50);

const seed = Number(process.env.DRELT_PAGE_SEED ?? Math.floor(Math.random() * 2 ** 31));
const total = Number(process.env.DRELT_PAGE_ITEMS ?? 10000);
console.log(`page fuzz: seed ${seed} (DRELT_PAGE_SEED=${seed} repeats it), ${total} items and documents`);

// mulberry32: small, seedable, good enough to pick mutations.
function random(a) {
  return () => {
    a |= 0;
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const r = random(seed);
const pick = (list) => list[Math.floor(r() * list.length)];

const file = { url: 'mxc://hs/f', key: { k: 'k' }, iv: 'iv', hashes: { sha256: 'h' }, v: 'v2' };
const blocks = [
  { t: 'p', h: 'абзац <b>жирный</b>' }, { t: 'h1', h: 'Заголовок' }, { t: 'h2', h: 'Подзаголовок' },
  { t: 'ul', h: 'пункт' }, { t: 'ol', h: 'первый' }, { t: 'q', h: 'цитата' }, { t: 'cn', h: 'заметка' },
  { t: 'cw', h: 'осторожно' }, { t: 'hr' }, { t: 'tb', rows: [['a', 'b'], ['1', '2']] },
  { t: 'img', w: 640, h: 480, file },
];
const base = {
  id: 'x', kind: 'text', own: false, sender: '@bob:hs', name: 'bob', ts: Date.now(), body: 'текст', html: null,
  edited: false, doc: null, state: 'sent', read: false, listened: false, reply: null, event: '$x', can_reply: true,
  can_edit: false, pinned: false,
};
const src = { file };
const seeds = [
  { html: '<p>с <a href="https://a.test">ссылкой</a> и <span data-mx-spoiler>тайной</span></p>' },
  { kind: 'notice' }, { kind: 'emote' }, { kind: 'locked' }, { kind: 'other' }, { kind: 'sticker' },
  { reply: { name: 'alice', body: 'исходное', event: '$a', quote: 'исх', at: 0 } },
  { reacts: [{ key: '👍', count: 2, mine: true, who: ['@me:hs', '@bob:hs'] }] },
  { kind: 'image', media: [{ src, w: 800, h: 600, name: 'фото.jpg', size: 1000 }], files: [] },
  { kind: 'file', files: [{ src, w: 0, h: 0, name: 'отчёт.pdf', size: 5000 }] },
  { kind: 'audio', audio: { src, ms: 3000, wave: [0.1, 0.5, 1], mime: 'audio/ogg', voice: true, rec: null } },
  { kind: 'audio', audio: { src, ms: 3000, wave: [], mime: 'audio/mp4', voice: false, rec: { a: 1 } } },
  { kind: 'circle', video: { src, thumb: null, w: 240, h: 240, ms: 5000 } },
  { todo: { t: 'Список', n: 'заметка', i: [{ id: 'a', x: 'молоко', d: false }, { id: 'b', x: 'хлеб', d: true }],
    author: '@bob:hs', can_edit: false } },
  { doc: { v: 1, b: blocks } },
  { own: true, state: 'sending', upload: 0.5, kind: 'image', media: [{ src, w: 1, h: 1, name: 'x', size: 1 }] },
  { own: true, state: 'failed' },
];

const junk = () => pick([
  null, undefined, 0, -1, 7, 1e308, NaN, '', 'x', '<img src=x onerror=window.pwned++>', true, false, [], [1, 'a'],
  {}, { a: { b: [null] } }, [[[[[]]]]], { t: 5 }, { rows: [1] }, { length: 3 }, '\u0000\ud800',
]);

// The value with one to three mutations: a field dropped, retyped, nested, or a mutation one level down.
function mutate(value, depth = 0) {
  if (value === null || typeof value !== 'object' || depth > 6 || r() < 0.15) return r() < 0.5 ? junk() : [value];
  const out = Array.isArray(value) ? [...value] : { ...value };
  const keys = Object.keys(out);
  for (let n = 1 + Math.floor(r() * 3); n > 0; n--) {
    const key = keys.length && r() < 0.9 ? pick(keys) : 'extra' + n;
    const op = r();
    if (op < 0.25) delete out[key];
    else if (op < 0.55) out[key] = junk();
    else if (op < 0.65) out[key] = r() < 0.5 ? [out[key]] : { v: out[key] };
    else out[key] = mutate(out[key], depth + 1);
  }
  return out;
}

test('mutated items and documents never stop the feed or the article, and a good item still draws', async () => {
  panel.render({ phase: 'ready', error: '', rooms });
  document.querySelector('#rooms .row').click();
  await sleep(50);
  const feed = document.getElementById('feed');
  let items = 0;
  let docs = 0;
  for (let round = 0; items < total; round++) {
    const list = [];
    for (let i = 0; i < 25; i++, items++) {
      const good = { ...base, ...pick(seeds), id: `r${round}i${i}`, event: `$r${round}i${i}` };
      list.push(r() < 0.1 ? junk() : mutate(good));
    }
    const payload = r() < 0.02 ? mutate({ room: '!g:hs', items: list }) : { room: '!g:hs', items: list };
    assert.doesNotThrow(() => emit('timeline', payload), `seed ${seed}, round ${round}`);
    for (let i = 0; i < 25; i++, docs++) {
      const d = mutate({ v: 1, b: blocks });
      assert.doesNotThrow(() => Article.render(d && d.b, false), `seed ${seed}, document ${docs}`);
      assert.doesNotThrow(() => Article.render(d && d.b, true), `seed ${seed}, document ${docs} in the editor`);
    }
  }
  await sleep(50);
  assert.equal(w.pwned ?? 0, 0, 'nothing from an item ran');

  emit('timeline', { room: '!g:hs', items: [{ ...base, id: 'good', body: 'после бури' }] });
  const rows = [...feed.querySelectorAll('.msgRow')];
  assert.equal(rows.length, 1);
  assert.match(rows[0].textContent, /после бури/);
  const drawn = Article.render(blocks, false);
  assert.equal(drawn.length, blocks.length);
  assert.ok(items >= 10000 || total < 10000);
});
