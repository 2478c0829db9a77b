// The page's one sign-out: every registered reset runs, one that throws is journalled and keeps none of the
// others from theirs, and an answer asked for before the sign-out can be told apart.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeBridge } from '../feed/dom.mjs';

makePage();
const bridge = makeBridge();
const { onSignedOut, signedOut, sessionEpoch } = await import('../../ui/common/session.js');

test('every reset runs, a failing one is journalled, and the epoch moves on', async () => {
  const ran = [];
  onSignedOut(() => ran.push('first'));
  onSignedOut(() => { throw new Error('сломался'); });
  onSignedOut(() => ran.push('last'));
  const before = sessionEpoch();
  signedOut();
  assert.deepEqual(ran, ['first', 'last']);
  assert.equal(sessionEpoch(), before + 1);
  await Promise.resolve();
  const oops = bridge.calls.filter(([cmd]) => cmd === 'oops').map(([, a]) => a.line);
  assert.deepEqual(oops, ['выход: модуль страницы не сбросился: сломался']);
});
