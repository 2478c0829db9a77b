// The page's invoke wrapper: what it journals through `say` and `oops`, and what it hands back.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

const calls = [];
let answer = async () => null;
globalThis.__DRELT__ = {
  invoke: (cmd, args, opts) => {
    calls.push({ cmd, args, opts });
    return answer(cmd, args, opts);
  },
  listen: () => () => {},
};

const journal = await import(new URL('../../ui/common/journal.js', import.meta.url));
const { invoke, QUIET, setClock, cut } = journal;

let now = 0;
beforeEach(() => {
  calls.length = 0;
  now = 1_000_000;
  setClock(() => now);
  answer = async () => null;
});

const settle = () => new Promise((r) => setTimeout(r, 0));
const lines = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args.line);

test('the quiet set holds exactly the 35 names', () => {
  const expected = ['vault', 'link_view', 'krug', 'krug_reading', 'krug_text', 'kosmos', 'kosmos_img', 'say', 'oops',
    'state', 'presence', 'set_presence', 'shown', 'draft_save', 'drafts', 'hold', 'drag_start', 'drag_move',
    'drag_end', 'look', 'avatar', 'chat_photo', 'face', 'article_image', 'read', 'search_city', 'set_wide',
    'panel_widths', 'panel_input', 'hide', 'weather', 'feed_img', 'player_view', 'player_cover', 'knocks'];
  assert.equal(QUIET.size, 35);
  assert.deepEqual([...QUIET].sort(), [...expected].sort());
});

test('a success is timed unless quiet, and its answer and arguments pass unchanged', async () => {
  answer = async (cmd) => (cmd === 'send' ? { sent: 1 } : 'x');
  const opts = { headers: { 'x-name': 'a.txt' } };
  assert.deepEqual(await invoke('send', { text: 'секрет' }, opts), { sent: 1 });
  assert.deepEqual(calls[0], { cmd: 'send', args: { text: 'секрет' }, opts });
  await invoke('state');
  await settle();
  const said = lines('say');
  assert.equal(said.length, 1);
  assert.match(said[0], /^команда send: \d+ мс$/);
  assert.ok(!said[0].includes('секрет'));
});

test('a failure goes the error road once a minute and is rethrown', async () => {
  answer = async () => { throw 'Не прочиталось — попробуй позже.'; };
  for (let i = 0; i < 3; i++) {
    await assert.rejects(invoke('older'), (e) => e === 'Не прочиталось — попробуй позже.');
    now += 20_000;
  }
  assert.deepEqual(lines('oops'), ['команда older не прошла: Не прочиталось — попробуй позже.']);
  now += 1;  // 60 001 ms after the first
  await assert.rejects(invoke('older'));
  assert.equal(lines('oops').length, 2);
  await assert.rejects(invoke('send'));
  assert.equal(lines('oops').length, 3);
});

test('failures of say and oops themselves are not journalled', async () => {
  answer = async () => { throw 'нет'; };
  await assert.rejects(invoke('say', { line: 'a' }));
  await assert.rejects(invoke('oops', { line: 'b' }));
  assert.deepEqual(lines('oops'), ['b']);
});

test('lines are cut to 400 code units without splitting a character', () => {
  assert.equal(cut('x'.repeat(1000)).length, 400);
  assert.equal(cut('ж'.repeat(500)), 'ж'.repeat(400));
  assert.equal(cut('a'.repeat(399) + '😀b'), 'a'.repeat(399));
  assert.equal(cut('a'.repeat(398) + '😀b'), 'a'.repeat(398) + '😀');
  assert.equal(cut('коротко'), 'коротко');
});

test('a long failure text is cut before it is sent', async () => {
  answer = async () => { throw 'y'.repeat(900); };
  await assert.rejects(invoke('older'));
  assert.equal(lines('oops')[0].length, 400);
});
