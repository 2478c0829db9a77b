// The expenses view from a fixture history: rows, months in local time, sums, shares and the charts' months;
// then the view itself drawn into the list card.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM, VirtualConsole } from 'jsdom';

const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
const dom = new JSDOM(html, { url: 'https://app.test/index.html', virtualConsole: new VirtualConsole() });
globalThis.window = dom.window;
globalThis.document = dom.window.document;
after(() => dom.window.close());

const calls = [];
let spendAnswer = () => ({ cats: {}, p: [] });
globalThis.__DRELT__ = {
  async invoke(cmd, args) {
    calls.push([cmd, args]);
    if (cmd === 'spend') return spendAnswer();
    return null;
  },
  listen() {
    return () => {};
  },
};

const S = await import('../../ui/lists/spend.js');
const { page } = await import('../../ui/lists/lists.js');
const $ = (id) => document.getElementById(id);
const NB = '\u00a0';

// Local noon of a day, so the month never depends on the zone.
const at = (y, m, d, h = 12) => new Date(y, m - 1, d, h).getTime();

function withTZ(tz, fn) {
  const saved = process.env.TZ;
  process.env.TZ = tz;
  try {
    return fn();
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
}

test('the month of a purchase is its local-time month', () => {
  // 31 January, 22:30 UTC: still January in UTC, already February at UTC+3.
  const evening = Date.UTC(2026, 0, 31, 22, 30);
  assert.equal(withTZ('UTC', () => S.monthOf(evening)), '2026-01');
  assert.equal(withTZ('Europe/Moscow', () => S.monthOf(evening)), '2026-02');
  assert.equal(withTZ('Europe/Moscow', () => S.buildRows({ p: [{ at: evening, name: 'x' }] })[0].ym), '2026-02');
  assert.equal(withTZ('UTC', () => S.buildRows({ p: [{ at: evening, name: 'x' }] })[0].ym), '2026-01');
});

test('rows: defaults, the category from the purchase or the catalogue, malformed purchases dropped', () => {
  const cats = { 'молоко домашнее': 'Молочное и яйца', 'сыр': 'Сладкое', 'кот': 'Животные' };
  const p = [
    { at: at(2026, 3, 1), name: 'Хлеб', qty: 2, price: 50, cat: 'Хлеб и выпечка' },
    { at: at(2026, 3, 2), name: '  Молоко   ДОМАШНЁЕ ', qty: 0, price: 90, cat: 'Молоко' },
    { at: at(2026, 3, 3), name: 'Сыр', price: null, cat: 'Мясо и рыба' },
    { at: at(2026, 3, 4), name: 'Кот', qty: 'два', price: 'дорого' },
    { at: at(2026, 3, 5) },
    // Dropped: no object, no moment, a moment of zero, a text moment, one that is no finite number.
    7, null, [1], { name: 'без даты' }, { at: 0 }, { at: String(at(2026, 3, 6)) }, { at: NaN }, { at: Infinity },
  ];
  const rows = S.buildRows({ cats, p });
  assert.deepEqual(rows.map((r) => [r.name, r.qty, r.price, r.cat, r.ym]), [
    ['Хлеб', 2, 50, 'Хлеб и выпечка', '2026-03'],
    ['  Молоко   ДОМАШНЁЕ ', 1, 90, 'Молочное и яйца', '2026-03'],
    ['Сыр', 1, -1, 'Мясо и рыба', '2026-03'],
    ['Кот', 1, -1, '', '2026-03'],
    ['', 1, -1, '', '2026-03'],
  ]);
  assert.equal(S.normName('  Ёлка   ЗЕЛЁНАЯ\t'), 'елка зеленая');
  assert.deepEqual(S.buildRows(null), []);
  assert.deepEqual(S.buildRows({ p: {}, cats: [] }), []);
});

test('category sums: largest first, equal sums in the order they first occur; shares to whole percents', () => {
  const row = (cat, qty, price) => ({ cat, qty, price });
  const rows = [row('Сладкое', 1, 100), row('Напитки', 2, 50), row('', 1, 300), row('Напитки', 1, -1), row('Аптека', 3, 100),
    row('Сладкое', 1, 0)];
  assert.deepEqual(S.categorySums(rows), [
    { cat: '', sum: 300 }, { cat: 'Аптека', sum: 300 }, { cat: 'Сладкое', sum: 100 }, { cat: 'Напитки', sum: 100 },
  ]);
  assert.deepEqual([S.share(300, 800), S.share(100, 800), S.share(1, 3), S.share(0, 0)], ['38%', '13%', '33%', '']);
  assert.deepEqual([S.catName(''), S.catColour(''), S.catColour('Аптека'), S.catColour('Животные')],
    ['Не разложено', '#4A505A', '#EF6F6C', '#4A505A']);
});

test('the plural rule', () => {
  const cases = [[1, 'покупка'], [21, 'покупка'], [101, 'покупка'], [2, 'покупки'], [4, 'покупки'], [22, 'покупки'],
    [5, 'покупок'], [11, 'покупок'], [12, 'покупок'], [14, 'покупок'], [111, 'покупок'], [0, 'покупок'], [112, 'покупок']];
  for (const [n, want] of cases) assert.equal(S.plural(n), want, String(n));
});

test('the months chart: from the first purchase, at most the last 12, up to the later of the last one and the chosen month', () => {
  const months = (list) => list.map((ym) => ({ ym }));
  const twenty = Array.from({ length: 20 }, (_, i) => S.shiftMonth('2024-06', i));
  const cases = [
    [months(twenty), '2025-06', twenty.slice(-12)],
    [months(twenty), '2026-04', [...twenty.slice(-9), '2026-02', '2026-03', '2026-04']],
    [months(['2026-01', '2026-03']), '2026-03', ['2026-01', '2026-02', '2026-03']],
    [months(['2026-03']), '2026-05', ['2026-03', '2026-04', '2026-05']],
    [[], '2026-03', []],
  ];
  for (const [rows, ym, want] of cases) assert.deepEqual(S.monthWindow(rows, ym), want, ym);
  assert.deepEqual([S.shiftMonth('2026-01', -1), S.shiftMonth('2025-12', 1), S.shiftMonth('2026-03', -15)],
    ['2025-12', '2026-01', '2024-12']);
  assert.deepEqual(S.labelled(7), Array(7).fill(true));
  assert.deepEqual(S.labelled(8), [false, true, false, true, false, true, false, true]);
  assert.deepEqual(S.labelled(12).filter(Boolean).length, 6);
  assert.deepEqual(S.barHeights([0, 1, 100, 50, 0.5]), [0, 2, 64, 32, 2]);
  assert.deepEqual(S.barHeights([0, 0]), [0, 0]);
  // The arrows stop at the first purchase's month, or at the current one when every purchase is later.
  assert.equal(S.firstMonth(months(['2026-02', '2025-11']), '2026-03'), '2025-11');
  assert.equal(S.firstMonth(months(['2026-05']), '2026-03'), '2026-03');
  assert.equal(S.firstMonth([], '2026-03'), '2026-03');
  assert.deepEqual([S.monthTitle('2026-03', 2026), S.monthTitle('2025-12', 2026)], ['март', 'декабрь 2025']);
});

// --- the view drawn ----------------------------------------------------------------------------------

const shown = new Set();
page.showCard = (id) => { shown.add(id); $(id).hidden = false; };
page.hideCard = (id) => { shown.delete(id); $(id).hidden = true; };
const tick = () => new Promise((r) => setTimeout(r, 0));
const text = (sel) => [...$('spendBox').querySelectorAll(sel)].map((e) => e.textContent);

test('the view: month, categories, notes, arrows and a category opened', async () => {
  S.clock.now = () => at(2026, 3, 15);
  spendAnswer = () => ({
    cats: { 'кефир': 'Молочное и яйца' },
    p: [
      { at: at(2026, 3, 1), name: 'Кефир', qty: 2, price: 80 },
      { at: at(2026, 3, 10), name: 'Торт', qty: 1, price: 640, cat: 'Сладкое' },
      { at: at(2026, 3, 10), name: 'Зефир', price: null, cat: 'Сладкое' },
      { at: at(2026, 3, 31, 23), name: '<b>Вино</b>', qty: 1, price: 1200, cat: 'Напитки' },
      { at: at(2026, 1, 20), name: 'Чай', qty: 1, price: 300, cat: 'Напитки' },
    ],
  });
  await S.Spend.toggle();
  assert.equal(S.Spend.on(), true);
  assert.equal($('listTitle').textContent, 'Расходы');
  for (const id of ['listGroup', 'listHead', 'listRows', 'listClear', 'listAdd']) assert.equal($(id).hidden, true, id);
  assert.equal($('spendBox').hidden, false);
  assert.equal($('spendBox').querySelector('.spendMonth').textContent, 'март');
  const [left, right] = $('spendBox').querySelectorAll('.spendArrow');
  assert.deepEqual([left.disabled, right.disabled], [false, true]);
  assert.equal($('spendBox').querySelector('.spendTotal').textContent, `2${NB}000 ₽`);
  assert.equal($('spendBox').querySelector('.spendCount').textContent, '3 покупки');
  assert.deepEqual(text('.spendCat .spendCatName'), ['Напитки', 'Сладкое', 'Молочное и яйца']);
  assert.deepEqual(text('.spendCat .spendShare'), ['60%', '32%', '8%']);
  assert.deepEqual(text('.spendNote'), ['Без цены: 1 покупка — в суммы не вошли.']);
  assert.deepEqual(text('.spendCaption'), ['По дням', 'По месяцам']);
  const days = $('spendBox').querySelectorAll('.spendBars.days .spendCol');
  assert.equal(days.length, 31);
  assert.deepEqual([...days].map((d) => d.textContent).filter(Boolean), ['1', '10', '20', '31']);
  assert.equal($('spendBox').querySelector('.spendBars.days .spendBar.now'), days[14].firstChild);
  assert.equal(days[9].firstChild.title, '640 ₽');
  assert.equal(days[2].firstChild.style.height, '0px');
  const monthsBars = $('spendBox').querySelectorAll('.spendBars.months .spendCol');
  assert.deepEqual([...monthsBars].map((c) => c.textContent), ['янв', 'фев', 'мар']);
  assert.equal(monthsBars[2].firstChild.classList.contains('now'), true);
  assert.equal(monthsBars[1].firstChild.style.height, '0px');
  assert.equal(calls.filter((c) => c[0] === 'say').at(-1)[1].line, 'расходы: открыты, покупок в истории 5');

  // A category: its line, its months in its colour, its purchases.
  $('spendBox').querySelectorAll('.spendCat')[1].click();
  assert.equal(S.Spend.state.cat, 'Сладкое');
  assert.equal($('spendBox').querySelector('.spendBack').textContent, 'все категории');
  assert.equal($('spendBox').querySelector('.spendCat').tagName, 'DIV');
  assert.equal($('spendBox').querySelector('.spendCat .spendSum').textContent, '640 ₽');
  assert.equal($('spendBox').querySelector('.spendCat .spendShare'), null);
  assert.deepEqual(text('.spendCaption'), ['По месяцам', 'Покупки в марте']);
  assert.deepEqual([...$('spendBox').querySelectorAll('.spendRow')].map((r) => [...r.children].map((c) => c.textContent)),
    [['Торт', '', '640'], ['Зефир', 'без цены', '—']]);
  $('spendBox').querySelector('.spendBack').click();
  assert.equal(S.Spend.state.cat, null);

  // A name with markup is text.
  $('spendBox').querySelectorAll('.spendCat')[0].click();
  assert.equal($('spendBox').querySelector('.spendRow .spendName').textContent, '<b>Вино</b>');
  assert.equal($('spendBox').querySelector('b'), null);
  assert.deepEqual([...$('spendBox').querySelectorAll('.spendRow')].map((r) => r.children[1].textContent), ['']);

  // Back to February: no purchases; January, the first month: the left arrow stops.
  $('spendBox').querySelectorAll('.spendArrow')[0].click();
  assert.equal(S.Spend.state.cat, null);
  assert.equal($('spendBox').querySelector('.spendMonth').textContent, 'февраль');
  assert.deepEqual(text('.spendNote'), ['В феврале покупок нет. Сюда попадает то, что убрано кнопкой «убрать купленное».']);
  assert.equal($('spendBox').querySelectorAll('.spendCat').length, 0);
  assert.deepEqual(text('.spendCaption'), ['По месяцам']);
  $('spendBox').querySelectorAll('.spendArrow')[0].click();
  const arrows = $('spendBox').querySelectorAll('.spendArrow');
  assert.deepEqual([arrows[0].disabled, arrows[1].disabled], [true, false]);
  assert.equal($('spendBox').querySelector('.spendCat .spendShare').textContent, '100%');

  // The chart button again closes the view and the card.
  await S.Spend.toggle();
  assert.equal(S.Spend.on(), false);
  assert.equal($('listCard').hidden, true);
  assert.equal($('spendBox').hidden, true);
  assert.equal($('listRows').hidden, false);
});

test('the view of another year names it; a failed fetch and the loading note', async () => {
  S.clock.now = () => at(2027, 1, 5);
  let release;
  spendAnswer = () => new Promise((resolve) => { release = resolve; });
  const opened = S.Spend.toggle();
  assert.deepEqual(text('.spendNote'), ['Загружаю историю покупок…']);
  release({ p: [{ at: at(2026, 12, 5), name: 'Ёлка', qty: 1, price: 2500 }] });
  await opened;
  $('spendBox').querySelectorAll('.spendArrow')[0].click();
  assert.equal($('spendBox').querySelector('.spendMonth').textContent, 'декабрь 2026');
  assert.deepEqual(text('.spendCount'), ['1 покупка']);
  $('spendBox').querySelectorAll('.spendArrow')[1].click();
  assert.deepEqual(text('.spendNote'), ['В январе покупок нет. Сюда попадает то, что убрано кнопкой «убрать купленное».']);
  await S.Spend.toggle();

  spendAnswer = () => Promise.reject('История покупок не пришла.');
  await S.Spend.toggle();
  assert.deepEqual([...$('spendBox').children].map((e) => e.textContent),
    ['История покупок не пришла: нет связи с Дрелтой. Открой расходы ещё раз.']);
  S.Spend.off();
  assert.equal($('spendBox').hidden, true);
  assert.equal($('spendBox').textContent, '');
});

test('an answer that comes after the view was closed, or opened again, is not drawn', async () => {
  S.clock.now = () => at(2026, 3, 15);
  const pending = [];
  spendAnswer = () => new Promise((resolve) => pending.push(resolve));
  const first = S.Spend.toggle();
  S.Spend.off();
  pending[0]({ p: [{ at: at(2026, 3, 1), name: 'a', price: 1 }] });
  await first;
  assert.equal($('spendBox').textContent, '');
  const second = S.Spend.toggle();
  const third = S.Spend.toggle();
  assert.equal(S.Spend.on(), false, 'a second press while the card is on screen closes the view');
  await tick();
  page.hideCard('listCard');
  const fourth = S.Spend.toggle();
  pending[1]({ p: [{ at: at(2026, 3, 1), name: 'старый', price: 1 }] });
  pending[2]({ p: [{ at: at(2026, 3, 1), name: 'новый', price: 2 }, { at: at(2026, 3, 2), name: 'ещё', price: 2 }] });
  await Promise.all([second, third, fourth]);
  assert.equal(S.Spend.state.rows.length, 2);
  assert.equal($('spendBox').querySelector('.spendCount').textContent, '2 покупки');
  S.Spend.off();
});
