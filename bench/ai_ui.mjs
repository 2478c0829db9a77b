// The AI tabs' page work under node, in jsdom: one streamed "delta" of a 20,000-character answer with
// tables (the formatter, the cleaner and the block refill), and drawing 300 posts with entities in the
// news card. Prints milliseconds per call.
import { performance } from 'node:perf_hooks';
import { JSDOM } from 'jsdom';

const dom = new JSDOM(`<!doctype html><html><body>
  <section id="list"><header class="head"><h1 id="tabName"></h1><span id="status"></span></header>
  <div id="talks" class="rows" hidden></div><div id="aiNote" hidden></div><div id="chans" class="rows"></div></section>
  <section id="aiCard" hidden></section><section id="newsCard"></section></body></html>`, { url: 'https://app.test/', pretendToBeVisual: true });
globalThis.window = dom.window;
globalThis.document = dom.window.document;
globalThis.localStorage = dom.window.localStorage;
globalThis.CSS = dom.window.CSS ?? { escape: (s) => String(s) };

const handlers = new Map();
let answers = {};
globalThis.__DRELT__ = {
  invoke: async (cmd, args) => (typeof answers[cmd] === 'function' ? answers[cmd](args) : answers[cmd] ?? null),
  listen(event, handler) {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  },
};
const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };

function time(label, runs, fn) {
  fn();
  const start = performance.now();
  for (let i = 0; i < runs; i++) fn();
  console.log(`${label}: ${((performance.now() - start) / runs).toFixed(3)} ms`);
}

const owner = { owner: true, tier: 'owner', port: 8123, features: [] };

// --- one delta of a long answer -------------------------------------------------------------------------

const Ai = await import('../ui/ai/ai.js');
answers = { who: owner, brain: (a) => (a.path === '/chats' ? { items: [] } : { title: 'T', messages: [] }), ai_ask: null };
await Ai.tab(true);
await settle();
document.getElementById('aiText').value = 'вопрос';
document.getElementById('aiSend').click();
await settle();
const emit = (payload) => handlers.get('ai')?.({ event: 'ai', payload });
emit({ t: 'start', id: Ai.state.myAsk, chat: 'c', title: 'T' });
await settle();
const table = '| Сорт | Где | Вкус |\n|---|---|---|\n' + Array.from({ length: 8 }, (_, i) => `| сорт ${i} | **провинция** ${i} | \`терпкий\` |`).join('\n');
let answer = '';
while (answer.length < 20000) answer += '## Раздел\nТекст про *чай* и **заварку**, со ссылкой https://tea.example/' + answer.length + '.\n\n' + table + '\n\n';
answer = answer.slice(0, 20000);
emit({ t: 'delta', chat: 'c', text: answer.slice(0, 100) });
time('one delta of a 20,000-character answer with tables', 50, () => emit({ t: 'delta', chat: 'c', text: answer }));
await Ai.tab(false);

// --- 300 posts with entities ----------------------------------------------------------------------------

const News = await import('../ui/ai/news.js');
const text = 'Пост: 😀 главное за день, подробности на сайте и в коде 42; ещё немного текста для второй строки.\nИ ещё одна.';
const posts = Array.from({ length: 300 }, (_, i) => ({ id: 'p' + i, chan: 'c' + (i % 3), date: 1000 + i, text,
  ents: [{ t: 'b', o: 0, l: 4 }, { t: 'i', o: 6, l: 16 }, { t: 'a', o: 40, l: 5, url: 'https://e.org/' + i }, { t: 'c', o: 57, l: 2 },
    { t: 'u', o: 0, l: 30 }] }));
answers = { who: owner, feed_avatar: null,
  brain: (a) => (a.path === '/feed/channels' ? { items: [0, 1, 2].map((i) => ({ id: 'c' + i, title: 'Канал ' + i, kind: 'news' })), folders: [] }
    : { posts, ids: posts.map((p) => p.id) }) };
News.tab(true);
await settle();
time('drawing 300 posts with entities', 20, () => {
  News.state.signature = '';
  News.state.shown = 300;
  News.drawCard();
});
News.tab(false);
