// The page's update button and key hint in a DOM (jsdom), with a stand-in for the program's commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { createUpdate } from '../../../ui/shell/update.js';
import { startKeyHint } from '../../../ui/shell/keyhint.js';

function page() {
  const dom = new JSDOM(`<div id="upd" hidden><button id="updBtn"></button></div><div id="keyHint" hidden></div>`);
  const doc = dom.window.document;
  const calls = [];
  const lines = [];
  const listeners = {};
  const answers = {};
  const invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) throw a.message;
    return typeof a === 'function' ? a(args) : a ?? null;
  };
  const listen = (name, fn) => { listeners[name] = fn; };
  const fire = (name, payload) => listeners[name]({ payload });
  return { doc, calls, lines, answers, invoke, listen, fire,
    say: (l) => lines.push('say ' + l), oops: (l) => lines.push('oops ' + l) };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

test('the hint box by hotkey state', async () => {
  const cases = [
    { state: 'asking', text: /^Система спрашивает/, set: false, no: null },
    { state: 'none', text: /^Сочетание клавиш не назначено/, set: true, no: 'Не нужно' },
    { state: 'absent', text: /^Сочетание клавиш здесь не назначить/, set: false, no: 'Понятно' },
    { state: 'set', text: null },
  ];
  for (const c of cases) {
    const p = page();
    p.answers.hotkey_state = { key: '', state: 'asking' };
    await startKeyHint({ ...p });
    if (c.state !== 'asking') p.fire('hotkey', { key: '', state: c.state });
    const box = p.doc.getElementById('keyHint');
    assert.equal(box.hidden, c.text === null, c.state);
    if (c.text) {
      assert.match(p.doc.getElementById('keyText').textContent, c.text);
      assert.equal(!p.doc.getElementById('keySet').hidden, c.set, c.state);
      const no = p.doc.getElementById('keyNo');
      assert.equal(no.hidden ? null : no.textContent, c.no, c.state);
    }
    assert.ok(p.lines.includes('say подсказка клавиши: asking'));
  }
});

test('a repeated state is not drawn again, and a dismissed hint stays away', async () => {
  const p = page();
  p.answers.prefs = { keyHint: 'off' };
  p.answers.hotkey_state = { key: '', state: 'absent' };
  await startKeyHint({ ...p });
  assert.equal(p.doc.getElementById('keyHint').hidden, true, 'dismissed on an earlier run');

  const q = page();
  q.answers.hotkey_state = { key: '', state: 'absent' };
  await startKeyHint({ ...q });
  q.fire('hotkey', { key: '', state: 'absent' });
  assert.equal(q.lines.filter((l) => l === 'say подсказка клавиши: absent').length, 1);
  q.doc.getElementById('keyNo').click();
  assert.equal(q.doc.getElementById('keyHint').hidden, true, 'hidden at once');
  await settle();
  assert.deepEqual(q.calls.at(-1), ['set_pref', { key: 'keyHint', value: 'off' }]);
  assert.ok(q.lines.includes('say подсказка клавиши: убрана'));

  const r = page();
  r.answers.hotkey_state = { key: '', state: 'none' };
  r.answers.set_pref = new Error('Не сохранилось на диске.');
  await startKeyHint({ ...r });
  r.doc.getElementById('keySet').click();
  assert.deepEqual(r.calls.at(-1), ['hotkey_set', undefined]);
  r.doc.getElementById('keyNo').click();
  await settle();
  assert.ok(r.lines.includes('oops подсказка клавиши не запомнилась: Не сохранилось на диске.'));
});

test('the update button: hidden until a version is known, busy while it installs, the error kept', async () => {
  const p = page();
  const toasts = [];
  const u = createUpdate({ ...p, toast: (t, ms) => toasts.push([t, ms]) });
  await settle();
  const box = p.doc.getElementById('upd');
  const btn = p.doc.getElementById('updBtn');
  assert.equal(box.hidden, true);
  p.fire('update_go');
  await settle();
  assert.ok(!p.calls.some(([c]) => c === 'update_now'), 'nothing known, nothing installed');

  p.fire('update', '0.1.12');
  assert.equal(box.hidden, false);
  assert.equal(btn.title, 'Обновить до 0.1.12');
  let release;
  p.answers.update_now = () => new Promise((_, reject) => { release = reject; });
  let drawn = 0;
  u.on(() => drawn++);
  btn.click();
  assert.deepEqual(u.state(), { ver: '0.1.12', busy: true, note: 'Скачиваю и ставлю — Дрелт перезапустится сама.', fail: false });
  assert.equal(btn.disabled, true);
  assert.equal(btn.title, 'Обновляю…');
  assert.ok(box.classList.contains('busy'));
  assert.ok(p.lines.includes('say обновление: нажато, 0.1.12'));
  u.go();
  p.fire('update_go');
  assert.equal(p.calls.filter(([c]) => c === 'update_now').length, 1, 'one install at a time');

  release('Архив пришёл с ошибкой — попробуй обновить ещё раз.');
  await settle();
  assert.deepEqual(u.state(), { ver: '0.1.12', busy: false, note: 'Архив пришёл с ошибкой — попробуй обновить ещё раз.', fail: true });
  assert.equal(btn.disabled, false);
  assert.deepEqual(toasts, [['Не обновилось: Архив пришёл с ошибкой — попробуй обновить ещё раз.', 6000]]);
  assert.ok(drawn >= 2);

  p.fire('update', '0.1.13');
  assert.deepEqual(u.state(), { ver: '0.1.13', busy: false, note: '', fail: false });
});

test('a version the program already knows shows at load', async () => {
  const p = page();
  p.answers.update_info = '0.1.12';
  createUpdate({ ...p, toast: () => {} });
  await settle();
  await settle();
  assert.equal(p.doc.getElementById('upd').hidden, false);
});
