// The page shell's rules that need no window: phase texts, the tab preference, the hold, auto-hide, the
// row signature, and the sizes the page sends the shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const panel = await import('../../ui/shell/panel.js');
const size = await import('../../ui/shell/size.js');

test('phase texts, and an unknown phase shown as it is', () => {
  const cases = [['starting', 'Запуск…'], ['login', 'Нужен вход'], ['syncing', 'Синхронизация…'],
    ['need_key', 'Нужен ключ'], ['ready', ''], ['odd', 'odd']];
  for (const [phase, text] of cases) assert.equal(panel.phaseText(phase), text, phase);
});

test('tab preference: calc is tools, unknown ids dropped, missing ids follow, settings last', () => {
  const p = panel.tabPref({ off: ['calc', 'nope', 'settings'], order: ['feed', 'calc', 'zzz', 'chats'] });
  assert.deepEqual(p.off, ['tools']);
  assert.deepEqual(p.order,
    ['feed', 'tools', 'chats', 'ai', 'shop', 'tasks', 'player', 'krug', 'vault', 'settings']);
  assert.deepEqual(panel.tabPref(null).order, panel.TABS.map((t) => t[0]));
  assert.equal(panel.tabPrefValue({ off: [], order: [] }), null);
  assert.equal(panel.tabPrefValue(null), null);
  assert.deepEqual(panel.tabPrefValue({ off: ['shop'] }).off, ['shop']);
});

test('gated tabs show only when reported, and the wheel skips hidden ones in a circle', () => {
  const none = panel.visibleTabs(null, new Set());
  assert.ok(!none.includes('krug') && !none.includes('vault'));
  assert.ok(panel.visibleTabs(null, new Set(['krug'])).includes('krug'));
  assert.equal(panel.stepTab(none, 'feed', 1), 'settings');
  assert.equal(panel.stepTab(none, 'settings', 1), 'ai');
  assert.equal(panel.stepTab(none, 'ai', -1), 'settings');
  assert.equal(panel.stepTab(none, 'gone', 1), 'ai');
  const off = panel.visibleTabs({ off: ['shop'] }, new Set());
  assert.equal(panel.stepTab(off, 'chats', 1), 'tasks');
});

test('hold: the pin, or an open chat whose pin was not released', () => {
  const cases = [
    [{ pinned: true, open: null, released: false }, true],
    [{ pinned: false, open: { id: '!a' }, released: false }, true],
    [{ pinned: false, open: { id: '!a' }, released: true }, false],
    [{ pinned: false, open: null, released: false }, false],
  ];
  for (const [state, want] of cases) assert.equal(panel.holdWanted(state), want, JSON.stringify(state));
});

test('auto-hide only when shown, not pinned, no card and no typing', () => {
  const base = { shown: true, pinned: false, cardVisible: false, editing: false };
  assert.equal(panel.mayAutoHide(base), true);
  for (const k of ['pinned', 'cardVisible', 'editing']) assert.equal(panel.mayAutoHide({ ...base, [k]: true }), false, k);
  assert.equal(panel.mayAutoHide({ ...base, shown: false }), false);
});

test('the same rows give the same signature; a changed row does not', () => {
  const rows = [{ id: '!a', name: 'A', unread: 1 }];
  assert.equal(panel.rowsSignature(rows, ['@b', '@a'], []), panel.rowsSignature(structuredClone(rows), ['@a', '@b'], []));
  assert.notEqual(panel.rowsSignature(rows, [], []), panel.rowsSignature([{ ...rows[0], unread: 2 }], [], []));
});

test('row avatars: a stable colour and the first letter', () => {
  assert.equal(panel.avatarColour('!a:x'), panel.avatarColour('!a:x'));
  assert.equal(panel.initial('  мария'), 'М');
  assert.equal(panel.initial('«Дача»'), 'Д');
  assert.equal(panel.initial(''), '#');
});

test('window widths from the sizes: normal ones are the shell defaults', () => {
  assert.deepEqual(size.widthsOf({}), { narrow: 336, wide: 782 });
  assert.deepEqual(size.widthsOf({ colW: 300 }), { narrow: 316, wide: 762 });
  assert.deepEqual(size.widthsOf({ cardW: 500 }), { narrow: 336, wide: 842 });
});

test('stored sizes: only positive finite numbers of the four keys', () => {
  assert.deepEqual(size.takeSize({ colW: 300, cardW: -1, colH: Infinity, cardH: '400', x: 5 }), { colW: 300 });
  assert.deepEqual(size.takeSize(null), {});
  assert.equal(size.sizeLine({}), 'обычные');
  assert.equal(size.sizeLine({ colW: 300, cardH: 500 }), 'colW 300, cardH 500');
});

test('width clamps: limits, the room left on the screen, and the normal width unsets', () => {
  const room = { screenWidth: 1000, colW: 320, cardW: 440, cardVisible: true };
  assert.equal(size.clampWidth('colW', 300, room), 300);
  assert.equal(size.clampWidth('colW', 320, room), undefined);
  assert.equal(size.clampWidth('colW', 700, room), 480);  // 1000 - 40 - 16 - 6 - 440 = 498, capped at 480
  assert.equal(size.clampWidth('colW', 700, { ...room, screenWidth: 900 }), 398);
  assert.equal(size.clampWidth('colW', 100, room), 280);
  assert.equal(size.clampWidth('cardW', 2000, { ...room, screenWidth: 0 }), 900);
  assert.equal(size.clampWidth('cardW', 600, { ...room, screenWidth: 1000 }), 600);
  assert.equal(size.clampWidth('cardW', 800, { ...room, screenWidth: 1000 }), 618);
});

test('height clamps: near the bottom the block fills the window again', () => {
  assert.equal(size.clampHeight('cardH', 990, 1000), undefined);
  assert.equal(size.clampHeight('cardH', 987.6, 1000), 988);
  assert.equal(size.clampHeight('colH', 100, 1000), 360);
});

test('input rectangles hug the block by 4 px and never go negative', () => {
  assert.deepEqual(size.rectOf({ x: 8.7, y: 8, width: 320.2, height: 400 }), [4, 4, 329, 408]);
  assert.deepEqual(size.rectOf({ x: 1, y: 2, width: 10, height: 10 }), [0, 0, 18, 18]);
});
