// The send windows' jobs as the page hands them to the shell: each names the chat it was sent in, also
// when it starts later, behind another, after the user moved on to another chat.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeBridge } from '../feed/dom.mjs';

makePage();
globalThis.getSelection = () => window.getSelection();
const flush = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };

// The first photo job is held until the test lets it go.
let release = null;
const bridge = makeBridge({
  look: ({ paths }) => paths.map((path) => (path.endsWith('.pdf')
    ? { path, name: 'отчёт.pdf', image: false, doc: true, size: 10 }
    : { path, name: path.split('/').pop(), image: true, doc: false, size: 10, thumb: null })),
  send_photos: () => new Promise((resolve) => { release = () => resolve({ sent: 1, total: 1, blocked: [] }); }),
  send_docs: { sent: 1, total: 1, blocked: [] },
});
const { Attach } = await import('../../ui/chat/attach.js');
const Feed = await import('../../ui/feed/feed.js');

let open = null;
const openChat = (id) => {
  open = { room: { id, dm: false } };
  Feed.state.open = { room: { id, dm: false }, items: [], start: true, loading: false, cache: new Map(),
    lastSeen: '', rights: null, endAfter: '' };
};
Attach.page.open = () => open;
Attach.page.field = () => document.getElementById('field');
document.body.insertAdjacentHTML('beforeend', '<div id="card"></div><div id="field" contenteditable="true"></div>');

test('pictures and a PDF dropped in one chat go there, though the PDF starts after a switch to another', async () => {
  openChat('!a:hs');
  await Attach.toChat(['/tmp/1.png', '/tmp/2.png', '/tmp/отчёт.pdf']);
  assert.equal(Attach.win.kind, 'photos');
  const photos = Attach.send();
  await flush();
  assert.equal(Attach.win.kind, 'docs', 'the PDF follows in the files window');
  const docs = Attach.send();
  await flush();
  assert.deepEqual(bridge.named('send_docs'), [], 'the PDF waits for the pictures');

  openChat('!b:hs');
  release();
  await photos;
  await docs;
  const sent = [...bridge.named('send_photos'), ...bridge.named('send_docs')].map(([cmd, a]) => [cmd, a.room, a.paths]);
  assert.deepEqual(sent, [
    ['send_photos', '!a:hs', ['/tmp/1.png', '/tmp/2.png']],
    ['send_docs', '!a:hs', ['/tmp/отчёт.pdf']],
  ]);
});
