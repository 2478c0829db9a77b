// The lists tab in the page shell (jsdom), with a stand-in core that keeps the two lists as the real one
// answers them: the column, the card, what each action sends, the phone's changes and Esc.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from '../panel/page_dom.mjs';

const w = pageWindow();

// The core's lists, just enough of them: items by id, ops applied, the view answered.
const lists = { shop: [], tasks: [] };
let nextId = 1;
function apply(kind, op) {
  const items = lists[kind];
  const item = items.find((i) => i.id === op.id);
  if (op.op === 'add_shop') items.push({ id: 'i' + nextId++, name: op.name, qty: op.qty, price: op.price, done: false });
  else if (op.op === 'add_task') items.push({ id: 'i' + nextId++, text: op.text, g: op.g, done: false });
  else if (op.op === 'toggle' && item) item.done = !item.done;
  else if (op.op === 'remove') lists[kind] = items.filter((i) => i.id !== op.id);
  else if (op.op === 'update' && item) {
    for (const k of ['name', 'text', 'qty', 'price']) if (k in op) item[k] = op[k];
  } else if (op.op === 'clear') lists[kind] = items.filter((i) => !i.done || ('g' in op && heading(i) !== op.g.trim()));
  else if (op.op === 'regroup') for (const i of items) if (heading(i) === op.from.trim()) i.g = op.to.trim();
  return view();
}
const view = () => JSON.parse(JSON.stringify({ live: true, ...lists }));
// As the core compares headings: trimmed, the blanks inside kept.
const heading = (i) => (typeof i.g === 'string' ? i.g : '').trim();

const calls = [];
const listeners = {};
let failActs = false;
const answers = {
  prefs: () => ({}),
  side: () => 'right',
  shown: () => false,
  state: () => ({ phase: 'ready', rooms: [] }),
  lists: () => view(),
  list_act: ({ kind, op }) => {
    if (failActs) throw 'нет такой правки';
    return apply(kind, op);
  },
};
globalThis.__DRELT__ = {
  async invoke(cmd, args) {
    calls.push([cmd, args]);
    if (answers[cmd]) return answers[cmd](args);
    return null;
  },
  listen(event, fn) {
    listeners[event] = fn;
    return () => {};
  },
};

await import('../../ui/shell/panel.js');
const { Lists } = await import('../../ui/lists/lists.js');
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const acts = () => calls.filter((c) => c[0] === 'list_act').map((c) => c[1]);
const said = () => calls.filter((c) => c[0] === 'say').map((c) => c[1].line);
const pick = async (id) => {
  document.querySelector(`[data-tab="${id}"]`).click();
  await sleep(10);
};
const onScreen = () => !$('listCard').hidden && $('listCard').dataset.going !== '1';
const esc = () => document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
const cardRows = () => [...$('listRows').querySelectorAll('.crow')];
const columnNames = () => [...$('lcol').querySelectorAll('.lname')].map((e) => e.textContent);
await sleep(50);

test('the list tabs show their column and header buttons; the others do not say "soon"', async () => {
  await pick('shop');
  assert.equal($('soon').hidden, true);
  assert.equal($('lcol').hidden, false);
  assert.deepEqual([...$('listActions').children].map((b) => b.title), ['Расходы', 'Добавить покупки']);
  assert.ok(said().includes('списки: открыты, shop, пунктов 0'));
  await pick('tasks');
  assert.deepEqual([...$('listActions').children].map((b) => b.title), ['Новый список задач']);
  await pick('tools');
  assert.equal($('soon').hidden, true);
  assert.equal($('lcol').hidden, true);
  assert.equal($('listActions').hidden, true);
  assert.equal($('tcol').hidden, false);
  await pick('player');
  assert.equal($('soon').hidden, true);
  assert.equal($('tcol').hidden, true);
});

test('pasted lines with markers each become one purchase, sent one after another', async () => {
  await pick('shop');
  $('listActions').lastChild.click();
  assert.ok(onScreen());
  assert.equal(document.activeElement, $('listInput'));
  assert.ok(said().includes('списки: «+», shop'));
  $('listInput').value = '- хлеб 2 65\n1. сыр 450 р\n[x] <img src=x onerror=alert(1)>\n\n';
  const before = acts().length;
  $('listGo').click();
  await sleep(20);
  assert.equal($('listInput').value, '');
  assert.deepEqual(acts().slice(before).map((a) => a.op), [
    { op: 'add_shop', name: 'хлеб', qty: 2, price: 65 },
    { op: 'add_shop', name: 'сыр', qty: 1, price: 450 },
    { op: 'add_shop', name: '<img src=x onerror=alert(1)>', qty: 1, price: -1 },
  ]);
  assert.deepEqual(columnNames(), ['хлеб', 'сыр', '<img src=x onerror=alert(1)>']);
  assert.equal(document.querySelector('#lcol img, #listRows img'), null);
  assert.equal(cardRows()[2].querySelector('.cname').value, '<img src=x onerror=alert(1)>');
  assert.equal($('lcol').querySelector('.ltotal').textContent, 'итого 580 ₽');
  assert.equal($('listTotal').textContent, 'итого 580 ₽');
  assert.equal($('listHead').hidden, false);
  assert.deepEqual([...$('lcol').querySelectorAll('.lprice')].map((e) => e.textContent), ['65', '450', '—']);
  assert.deepEqual([...$('lcol').querySelectorAll('.lsum')].map((e) => e.textContent), ['130', '450', '']);
});

test('a column row opens the card at its name; the same row again hides it; Esc closes it', async () => {
  const second = $('lcol').querySelectorAll('.lrow')[1];
  second.click();
  assert.ok(onScreen());
  assert.equal(document.activeElement, cardRows()[1].querySelector('.cname'));
  $('lcol').querySelectorAll('.lrow')[1].click();
  await sleep(200);
  assert.equal(onScreen(), false);
  $('lcol').querySelectorAll('.lrow')[0].click();
  assert.ok(onScreen());
  esc();
  await sleep(200);
  assert.equal(onScreen(), false);
  assert.equal(document.activeElement, document.body);
});

test('check boxes toggle without opening the card; the clear button clears', async () => {
  const box = $('lcol').querySelector('.lrow .lbox');
  box.click();
  await sleep(10);
  assert.equal(onScreen(), false);
  assert.deepEqual(acts().at(-1).op, { op: 'toggle', id: lists.shop[0].id });
  const clear = $('lcol').querySelector('.lclear');
  assert.equal(clear.textContent, 'убрать купленное');
  clear.click();
  await sleep(10);
  assert.deepEqual(acts().at(-1).op, { op: 'clear' });
  assert.deepEqual(columnNames(), ['сыр', '<img src=x onerror=alert(1)>']);
  assert.equal($('lcol').querySelector('.lclear'), null);
});

test('a committed row sends only what the user changed; a row focused while the phone changed it keeps the phone\'s price', async () => {
  $('lcol').querySelectorAll('.lrow')[0].click();
  const row = () => cardRows()[0];
  const id = lists.shop[0].id;
  // Quantity 0 is 1: nothing to send.
  row().querySelector('.cqty').focus();
  row().querySelector('.cqty').value = '0';
  row().querySelector('.cqty').blur();
  await sleep(10);
  assert.notEqual(acts().at(-1).op.op, 'update');
  // A new price goes out alone, and the sum shows at once.
  const before = acts().length;
  row().querySelector('.cprice').focus();
  row().querySelector('.cprice').value = '500';
  row().querySelector('.cprice').blur();
  assert.equal(row().querySelector('.csum').textContent, '500');
  await sleep(10);
  assert.deepEqual(acts().slice(before).map((a) => a.op), [{ op: 'update', id, price: 500 }]);

  // The name is focused; the phone changes the price meanwhile.
  row().querySelector('.cname').focus();
  lists.shop[0].price = 420;
  listeners.lists({ payload: view() });
  assert.deepEqual([...$('lcol').querySelectorAll('.lprice')].map((e) => e.textContent)[0], '420', 'the column redraws');
  assert.equal(row().querySelector('.cprice').value, '500', 'the card waits while a field is edited');
  const n = acts().length;
  row().querySelector('.cname').blur();
  await sleep(10);
  assert.equal(acts().length, n, 'nothing was changed, nothing is sent');
  assert.equal(lists.shop[0].price, 420);
  assert.equal(row().querySelector('.cprice').value, '420', 'the waiting redraw comes once the focus leaves');

  // Moving from the name to the quantity commits the name alone and keeps the redraw waiting.
  row().querySelector('.cname').focus();
  row().querySelector('.cname').value = 'сыр пармезан';
  const qty = row().querySelector('.cqty');
  row().querySelector('.cname').dispatchEvent(new w.FocusEvent('blur', { relatedTarget: qty }));
  qty.focus();
  await sleep(10);
  assert.deepEqual(acts().at(-1).op, { op: 'update', id, name: 'сыр пармезан' });
  assert.equal(document.activeElement, qty, 'the field under the cursor stays');
  qty.value = '3';
  qty.blur();
  await sleep(10);
  assert.deepEqual(acts().at(-1).op, { op: 'update', id, qty: 3 });
  assert.equal(row().querySelector('.cqty').value, '3');
  assert.equal(row().querySelector('.cname').value, 'сыр пармезан');

  // An emptied name gets its text back and sends nothing.
  const m = acts().length;
  row().querySelector('.cname').focus();
  row().querySelector('.cname').value = '  ';
  row().querySelector('.cname').blur();
  await sleep(10);
  assert.equal(acts().length, m);
  assert.equal(row().querySelector('.cname').value, 'сыр пармезан');
  // The cross removes the item.
  row().querySelector('.cx').click();
  await sleep(10);
  assert.deepEqual(acts().at(-1).op, { op: 'remove', id });
});

test('a failing edit keeps the last good lists and journals one line', async () => {
  failActs = true;
  const shown = columnNames();
  $('lcol').querySelector('.lrow .lbox').click();
  await sleep(10);
  failActs = false;
  assert.deepEqual(columnNames(), shown);
  assert.equal(said().at(-1), 'списки: правка не прошла');
});

test('tasks: "+" asks for a heading, lines sent before leaving it go under it, renaming it regroups', async () => {
  await pick('tasks');
  assert.equal(onScreen(), false, 'the other list\'s card went with the tab');
  $('listActions').lastChild.click();
  assert.equal(document.activeElement, $('listGroup'));
  assert.equal($('listGroup').hidden, false);
  assert.equal($('listTitle').hidden, true);
  assert.equal(cardRows().length, 0);
  $('listGroup').value = '  Дача   летом ';
  $('listInput').value = '1) полить\n2) покосить';
  $('listGo').click();
  await sleep(20);
  assert.deepEqual(acts().slice(-2).map((a) => a.op), [
    { op: 'add_task', text: 'полить', g: 'Дача летом' }, { op: 'add_task', text: 'покосить', g: 'Дача летом' },
  ]);
  assert.deepEqual(cardRows().map((r) => r.querySelector('.cname').value), ['полить', 'покосить']);
  assert.equal($('listTotal').textContent, 'осталось 2');
  assert.equal($('listHead').hidden, true);
  assert.deepEqual([...$('lcol').querySelectorAll('.lgroup')].map((g) => g.textContent), ['Дача летом2']);

  $('listGroup').focus();
  $('listGroup').value = 'Дача';
  $('listGroup').blur();
  await sleep(10);
  assert.deepEqual(acts().at(-1).op, { op: 'regroup', from: 'Дача летом', to: 'Дача' });
  assert.deepEqual(cardRows().length, 2);
  // An emptied heading comes back.
  $('listGroup').focus();
  $('listGroup').value = ' ';
  $('listGroup').blur();
  assert.equal($('listGroup').value, 'Дача');

  cardRows()[0].querySelector('.lbox').click();
  await sleep(10);
  assert.equal($('listClear').hidden, false);
  assert.equal($('listClear').textContent, 'убрать сделанное');
  $('listClear').click();
  await sleep(10);
  assert.deepEqual(acts().at(-1).op, { op: 'clear', g: 'Дача' });
  assert.deepEqual(cardRows().map((r) => r.querySelector('.cname').value), ['покосить']);

  // The heading line of the column opens its card, a second click hides it.
  esc();
  await sleep(200);
  $('lcol').querySelector('.lgroup').click();
  assert.ok(onScreen());
  assert.equal($('listGroup').value, 'Дача');
  assert.equal(document.activeElement, $('listInput'));
  $('lcol').querySelector('.lgroup').click();
  await sleep(200);
  assert.equal(onScreen(), false);
});

test('a heading from the phone with two blanks inside: its card clears and renames what the core finds', async () => {
  await pick('tasks');
  lists.tasks.push({ id: 'ph1', text: 'полить', g: ' Дом  и сад', done: true },
    { id: 'ph2', text: 'вскопать', g: 'Дом  и сад', done: false });
  listeners.lists({ payload: view() });
  const group = [...$('lcol').querySelectorAll('.lgroup')].find((g) => g.textContent.startsWith('Дом  и сад'));
  assert.ok(group, 'the heading is shown as the phone wrote it');
  group.click();
  assert.equal($('listGroup').value, 'Дом  и сад');
  $('listClear').click();
  await sleep(10);
  assert.deepEqual(acts().at(-1).op, { op: 'clear', g: 'Дом  и сад' });
  assert.deepEqual(cardRows().map((r) => r.querySelector('.cname').value), ['вскопать']);
  $('listGroup').focus();
  $('listGroup').value = 'Огород';
  $('listGroup').blur();
  await sleep(10);
  assert.deepEqual(acts().at(-1).op, { op: 'regroup', from: 'Дом  и сад', to: 'Огород' });
  assert.equal(lists.tasks.find((i) => i.id === 'ph2').g, 'Огород');
  esc();
  await sleep(200);
});

test('Esc on a list tab with no card goes on down the chain; the chart button takes the card for expenses', async () => {
  assert.equal(Lists.escape(), false);
  await pick('shop');
  answers.spend = () => ({ cats: {}, p: [] });
  $('listActions').firstChild.click();
  await sleep(10);
  assert.ok(onScreen());
  assert.equal($('listTitle').textContent, 'Расходы');
  assert.equal($('listRows').hidden, true);
  // A "lists" event while the view holds the card leaves the view alone.
  listeners.lists({ payload: view() });
  assert.equal($('listTitle').textContent, 'Расходы');
  // A row opens the card for itself and closes the view.
  $('lcol').querySelector('.lrow').click();
  assert.equal($('listTitle').textContent, 'Покупки');
  assert.equal($('spendBox').hidden, true);
  assert.equal($('listRows').hidden, false);
  $('listActions').firstChild.click();
  await sleep(10);
  esc();
  await sleep(200);
  assert.equal(onScreen(), false);
  assert.equal($('spendBox').hidden, true);
});
