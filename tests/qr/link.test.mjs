// The login window's QR way in a DOM (jsdom) of the real page, with a stand-in for the program's bridge
// and the view timer on node's mocked clock.
import { mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM, VirtualConsole } from 'jsdom';
import { makeBridge } from '../feed/dom.mjs';

const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
const dom = new JSDOM(html, { url: 'https://app.test/index.html', virtualConsole: new VirtualConsole() });
globalThis.window = dom.window;
globalThis.document = dom.window.document;
mock.timers.enable({ apis: ['setInterval'] });

let view = null;
const bridge = makeBridge({
  link_start: () => view,
  link_view: () => view,
  me: () => '@anna:hs',
});
const { Link, HINT, OLD, ENTERED } = await import('../../ui/signin/link.js');
const notices = [];
Link.hooks.notice = (text) => notices.push(text);
const { QR } = await import('../../ui/signin/qr.js');
const $ = (id) => document.getElementById(id);
const settle = () => new Promise((r) => setTimeout(r, 0));
const named = (cmd) => bridge.named(cmd);
const TEXT = 'drelt-link:1:' + 'A'.repeat(22) + ':' + 'B'.repeat(43) + ':computer';
const login = { phase: 'login', error: '', rooms: [] };

// The view the core answers, as the timer's next second brings it.
async function next(v) {
  view = v;
  mock.timers.tick(1000);
  await settle();
}

test('the QR way shows first and asks for a code once; each second the view is painted', async () => {
  view = { left: 175, note: null, state: 'wait', text: TEXT };
  Link.snap(login, true);
  assert.equal($('enter').hidden, false);
  assert.equal($('login').hidden, true);
  assert.equal($('qrHint').textContent, HINT.load, 'before the answer');
  await settle();
  assert.deepEqual(named('link_start'), [['link_start', { again: false }]]);
  const d = /<path[^>]* d="([^"]+)"/.exec(QR.svg(TEXT))[1];
  assert.equal($('qr').querySelector('path').getAttribute('d'), d, 'the code of the view\'s text');
  assert.equal($('qr').hidden, false);
  Link.snap(login, true);
  await settle();
  assert.equal(named('link_start').length, 1, 'a running code is not asked for again');

  const drawn = $('qr').firstChild;
  await next({ left: 174, note: null, state: 'wait', text: TEXT });
  assert.equal($('qr').firstChild, drawn, 'the same text is not drawn again');
  assert.ok(named('link_view').length >= 1);
});

test('hint, error line, box and the new-code button follow the state', async () => {
  const cases = [
    // view, remembered error, hint (null: hidden), error line, box shown, dimmed, button shown
    [{ note: null, state: 'wait', text: TEXT }, '', HINT.wait, '', true, false, false],
    [{ note: null, state: 'enter', text: null }, '', HINT.enter, '', false, true, false],
    [{ note: null, state: 'old', text: null }, 'Войди заново', null, OLD, false, false, true],
    [{ note: 'Ответ не подошёл.', state: 'old', text: null }, 'Войди заново', null, 'Ответ не подошёл.', false, false, true],
    [{ note: 'Нет связи.', state: 'error', text: null }, '', null, 'Нет связи.', false, false, true],
    [{ note: null, state: 'error', text: null }, 'Войди заново', null, 'Войди заново', false, false, true],
    [{ note: null, state: 'wait', text: 'x'.repeat(413) }, '', HINT.wait, '', false, false, false],
  ];
  for (const [v, remembered, hint, err, shown, dim, again] of cases) {
    Link.snap({ ...login, error: remembered }, true);
    await next({ left: 0, ...v });
    const what = JSON.stringify(v);
    assert.equal($('qrHint').hidden, hint === null, what);
    if (hint !== null) assert.equal($('qrHint').textContent, hint, what);
    assert.equal($('qrErr').textContent, err, what);
    assert.equal($('qr').hidden, !shown, what);
    assert.equal($('qr').classList.contains('dim'), dim, what);
    assert.equal($('qrAgain').hidden, !again, what);
  }
  Link.snap(login, true);

  await next({ left: 0, note: null, state: 'old', text: null });
  view = { left: 175, note: null, state: 'wait', text: TEXT };
  $('qrAgain').click();
  await settle();
  assert.deepEqual(named('link_start').at(-1), ['link_start', { again: true }]);
  assert.equal($('qrAgain').hidden, true);
});

test('leaving the QR way, the tab or the login phase stops the code; coming back starts one', async () => {
  const stops = () => named('link_stop').length;
  const starts = () => named('link_start').length;
  view = { left: 175, note: null, state: 'wait', text: TEXT };
  await next(view);

  const before = stops();
  $('toPass').click();
  assert.equal(stops(), before + 1);
  assert.equal($('enter').hidden, true);
  assert.equal($('login').hidden, false);
  assert.equal(document.activeElement, $('user'));
  assert.deepEqual(named('say').at(-1), ['say', { line: 'вход: по имени и паролю' }]);
  const asked = named('link_view').length;
  await next(view);
  assert.equal(named('link_view').length, asked, 'no view is asked for while stopped');
  assert.equal($('qr').innerHTML, '');

  const s0 = starts();
  $('toQr').click();
  assert.equal(starts(), s0 + 1);
  assert.deepEqual(named('say').at(-1), ['say', { line: 'вход: по QR-коду' }]);
  await settle();

  for (const [s, chats] of [[login, false], [{ ...login, phase: 'syncing' }, true]]) {
    const n = stops();
    Link.snap(s, chats);
    assert.equal(stops(), n + 1, JSON.stringify([s.phase, chats]));
    assert.equal($('enter').hidden, true);
    assert.equal($('login').hidden, true);
    Link.snap(s, chats);
    assert.equal(stops(), n + 1, 'stopped once');
    const m = starts();
    Link.snap(login, true);
    assert.equal(starts(), m + 1);
    await settle();
  }
});

test('the handover that signs the computer in says which account it entered, once', async () => {
  Link.snap(login, true);
  await next({ left: 175, note: null, state: 'wait', text: TEXT });
  await next({ left: 0, note: null, state: 'enter', text: null });
  notices.length = 0;
  const signedIn = { phase: 'syncing', error: '', rooms: [] };
  Link.snap(signedIn, true);
  await settle();
  assert.deepEqual(notices, [ENTERED + '@anna:hs']);
  assert.equal(ENTERED, 'Вошёл: ');
  Link.snap(signedIn, true);
  Link.snap({ ...signedIn, phase: 'ready' }, true);
  await settle();
  assert.equal(notices.length, 1, 'said once');
  // The name-and-password way says nothing of the kind: the user typed the account.
  Link.snap(login, true);
  await settle();
  $('toPass').click();
  Link.snap(signedIn, true);
  await settle();
  assert.equal(notices.length, 1);
  Link.snap(login, true);
  $('toQr').click();
  await settle();
});

test('a code that is not shown is told to the journal', async () => {
  $('toPass').click();
  const failing = makeBridge({ link_start: () => { throw 'уже вошли'; } });
  $('toQr').click();
  await settle();
  assert.deepEqual(failing.named('oops').at(-1), ['oops', { line: 'вход по QR: код не показан: уже вошли' }]);
});
