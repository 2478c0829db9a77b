// The calculator: its decimal arithmetic, its own reading of the expression, the display and the keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  CalcError, compute, copyText, dec, displayExpr, div, exprForm, formatAnswer, hasOperation, liveAnswer, press,
  readAnswer, readState, roundSig, takeAnswer,
} from '../../ui/lists/calc.js';

const M = '\u2212';
const NB = '\u00a0';
// Expressions are written here with "-", "*", "/" and "." for readability.
const ex = (t) => t.replace(/-/g, M).replace(/\*/g, '×').replace(/\//g, '÷').replace(/\./g, ',');
const show = (t) => formatAnswer(compute(ex(t)));

test('grammar and precedence, percentages and decimals that add up', () => {
  const cases = [
    ['2+3*4', '14'], ['(2+3)*4', '20'], ['10-4-3', '3'], ['100/4/5', '5'], ['2*3+4*5', '26'], ['-5+2', M + '3'],
    ['-(2+3)', M + '5'], ['2*-3', M + '6'], ['--4', '4'], ['(1+2', '3'], ['((2', '2'], ['7,', '7'],
    ['200+10%', '220'], ['200-10%', '180'], ['200*10%', '20'], ['200/10%', '2' + NB + '000'], ['50%', '0,5'],
    ['10%%', '0,001'], ['200+10%%', '200,001'], ['200+(10)%', '220'], ['200+5*10%', '200,5'], ['5%+5%', '0,0525'],
    ['0.1+0.2', '0,3'], ['1/3', '0,3333333333'], ['2/3', '0,6666666667'], ['1/3*3', '1'],
    ['1000000*1000000', '1E+12'.replace('1E+12', '1' + NB + '000' + NB + '000' + NB + '000' + NB + '000')],
  ];
  for (const [e, want] of cases) assert.equal(show(e), want, e);
});

test('errors of the expression: division by zero, a missing number, text left over', () => {
  const cases = [
    ['5/0', 'zero'], ['5/(2-2)', 'zero'], ['0/0', 'zero'], ['5+', 'syntax'], ['5*', 'syntax'], ['', 'syntax'],
    ['()', 'syntax'], ['5)', 'syntax'], ['5(', 'syntax'], [',', 'syntax'], ['1,2,3', 'syntax'], ['%', 'syntax'],
  ];
  for (const [e, kind] of cases) {
    assert.throws(() => compute(ex(e)), (err) => err instanceof CalcError && err.kind === kind, e);
  }
  assert.equal(show('0/5'), '0');
});

test('twenty significant digits, rounded half away from zero', () => {
  const cases = [
    [dec('123456789012345678905'), '12345678901234567891', -1],
    [dec('-123456789012345678905'), '-12345678901234567891', -1],
    [dec('123456789012345678904'), '12345678901234567890', -1],
    // A carry to 21 digits drops one more zero.
    [dec('999999999999999999995'), '10000000000000000000', -2],
    [dec('12345', 2), '12345', 2],
  ];
  for (const [d, u, s] of cases) assert.deepEqual(roundSig(d), { u: BigInt(u), s }, String(d.u));
  // 2 ÷ 3 keeps 20 digits, its last one rounded up.
  assert.deepEqual(div(dec(2), dec(3)), { u: 66666666666666666667n, s: 20 });
});

test('display forms: ten decimals, grouping, and the scientific form at the ends', () => {
  const cases = [
    ['1000000000000000', '1E+15'], ['1234567890123456', '1,234568E+15'], ['999999999999999', `999${NB}999${NB}999${NB}999${NB}999`],
    ['-1000000000000000', M + '1E+15'], ['0.0000000005', '5E' + M + '10'], ['0.000000001', '0,000000001'],
    ['0.00000000004', '0'], ['0.00000000005', '1E' + M + '10'], ['-0.00000000004', '0'], ['1234.5', `1${NB}234,5`],
    ['0.10', '0,1'], ['99999999999999999999', '1E+20'], ['12345678.98765432109', `12${NB}345${NB}678,9876543211`],
  ];
  for (const [e, want] of cases) assert.equal(show(e), want, e);
  assert.equal(exprForm(compute(ex('1000000000000000'))), '1000000000000000');
  assert.equal(exprForm(compute(ex('-1/4'))), M + '0,25');
  assert.equal(exprForm(compute(ex('2/3'))), '0,6666666667');
});

test('the expression on the display', () => {
  const cases = [
    ['', '0'], ['1234567', `1${NB}234${NB}567`], ['1234,5678', `1${NB}234,5678`], [ex('-5+3'), `${M}5 + 3`],
    [ex('(-5)*1000'), `(${M}5) × 1${NB}000`], [ex('200+10%'), '200 + 10%'], [ex('2-'), `2 ${M}`], [ex('(-'), `(${M}`],
  ];
  for (const [e, want] of cases) assert.equal(displayExpr(e), want, e);
});

test('the live answer: only with an operation, the dangling end dropped', () => {
  const cases = [['5+', ''], [ex('5+3*'), '= 8'], ['5', ''], [ex('5/0'), ''], [ex('(2+3'), '= 5'], [ex('50%'), '= 0,5'],
    [ex('-5'), ''], [ex('2+3,'), '= 5'], [ex('2*('), '']];
  for (const [e, want] of cases) assert.equal(liveAnswer(e), want, e);
  assert.equal(hasOperation(ex('(-5')), false);
  assert.equal(hasOperation(ex('-5-1')), true);
});

// Presses keys from an empty state; answers the expression and the last press's result.
function keys(list, from = { expr: '', done: false, hist: [] }) {
  let s = from;
  let last = null;
  for (const k of list) {
    last = press(s, k);
    s = last.s;
  }
  return { s, last };
}
const seq = (text) => [...text].map((c) => ({ '-': M, '*': '×', '/': '÷', '.': ',', '_': '±', 'c': 'C', '<': '⌫', 'p': '()' }[c] ?? c));

test('the key rules', () => {
  const cases = [
    ['1234567890123456', '123456789012345'],
    ['12345678901234.56', '12345678901234,5'],
    ['0005', '5'], ['0.05', '0,05'], ['.5', '0,5'], ['5..5', '5,5'], ['(5).', '(5)×0,'], ['5%.', '5%×0,'],
    ['5+*', '5×'], ['5*-', '5−'], ['5.+', '5+'], ['+*/', ''], ['-', '−'], ['-+', '−'], ['--', '−'], ['p-+', '(−'],
    ['p', '('], ['5p', '5×('], ['5p3p', '5×(3)'], ['5p3pp', '5×(3)×('], ['(5)p', '(5)×('], ['5%p', '5%×('],
    ['5(3)', '5×(3)'], ['5)', '5'], ['(5(', '(5×('], ['5.p', '5×('],
    ['5%', '5%'], ['5%%', '5%'], ['+%', ''], ['5+%', '5+'], ['(5)%', '(5)%'], ['5.%', '5%'],
    ['5_', '(−5'], ['5__', '5'], ['-5_', '5'], ['5+3_', '5+(−3'], ['5+3__', '5+3'], ['(5)_', '(5)×(−'], ['_', '(−'],
    ['12c', ''], ['123<', '12'], ['5)4', '54'], ['(5)4', '(5)×4'], ['5%4', '5%×4'],
  ];
  for (const [typed, want] of cases) assert.equal(keys(seq(typed)).s.expr, ex(want), typed);
});

test('"=" adds an example and leaves the answer to work with; a failure leaves everything and notes why', () => {
  let { s, last } = keys(seq('0.1+0.2='));
  assert.deepEqual(s, { expr: '0,3', done: true, hist: [{ e: '0,1 + 0,2', r: '0,3' }] });
  assert.equal(last.log, 'калькулятор: посчитано, примеров 1');
  // A digit starts afresh, an operator goes on from the answer.
  assert.equal(keys(seq('7'), s).s.expr, '7');
  assert.equal(keys(seq('.'), s).s.expr, '0,');
  assert.equal(keys(seq('*2'), s).s.expr, '0,3×2');
  // Parentheses are closed in the example.
  assert.deepEqual(keys(seq('(2+3*(4=')).s.hist, [{ e: '(2 + 3 × (4))', r: '14' }]);
  // A bracket goes on from the answer too.
  assert.equal(keys(seq('p'), s).s.expr, '0,3×(');

  const cases = [['5/0=', 'на ноль делить нельзя'], ['5+=', 'не получилось посчитать']];
  for (const [typed, noteText] of cases) {
    ({ s, last } = keys(seq(typed)));
    assert.equal(last.note, noteText, typed);
    assert.equal(last.log, 'калькулятор: ' + noteText);
    assert.equal(s.expr, ex(typed.slice(0, -1)));
    assert.deepEqual(s.hist, []);
  }
  // Without an operation "=" does nothing.
  ({ s, last } = keys(seq('(-5=')));
  assert.deepEqual([s.expr, s.done, last.log, last.note], [ex('(-5'), false, undefined, undefined]);
});

test('five examples are kept, oldest first; a sixth drops the oldest', () => {
  let s = { expr: '', done: false, hist: [] };
  for (const e of ['1+1=', '2+2=', '3+3=', '4+4=', '5+5=', '6+6=']) s = keys(seq(e), s).s;
  assert.deepEqual(s.hist.map((h) => h.r), ['4', '6', '8', '10', '12']);
});

test('a history answer read back and put to work', () => {
  const cases = [
    [`1${NB}234,5`, { u: 12345n, s: 1 }], [M + '5', { u: -5n, s: 0 }], ['1E+15', { u: 1n, s: -15 }],
    ['1,234568E+15', { u: 1234568n, s: -9 }], ['5E' + M + '10', { u: 5n, s: 10 }], ['0', { u: 0n, s: 0 }],
    ['abc', null], ['1,2,3', null], ['', null], ['- 5', { u: -5n, s: 0 }], ['1E15', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(readAnswer(text), want, text);
  const s = (expr, done = false) => ({ expr: ex(expr), done, hist: [] });
  assert.equal(takeAnswer(s('5+'), M + '3').expr, ex('5+(-3'));
  assert.equal(takeAnswer(s('('), '2').expr, '(2');
  assert.equal(takeAnswer(s('5+', true), '2').expr, '2');
  assert.equal(takeAnswer(s('7'), '1E+15').expr, '1000000000000000');
  assert.equal(takeAnswer(s('7'), 'x'), null);
});

test('what the display copies: plain minus, no no-break blanks, the comma kept', () => {
  const cases = [[ex('-1234.5*2'), '-2469'], [ex('1000.5'), '1000,5'], [ex('1/4+'), '0,25'], ['', ''], [ex('5/0'), ''],
    [ex('(-1000000'), '-1000000'], ['1000000000000000', '1E+15']];
  for (const [e, want] of cases) assert.equal(copyText(e), want, e);
});

test('the stored state read back whatever it holds', () => {
  const empty = { expr: '', done: false, hist: [] };
  const six = Array.from({ length: 6 }, (_, i) => ({ e: String(i), r: String(i) }));
  const cases = [
    [null, empty], ['', empty], ['not json', empty], ['[]', { ...empty }], ['5', empty],
    ['{"expr":5,"done":"yes","hist":{}}', empty],
    [JSON.stringify({ expr: '2+2', done: true, hist: six }), { expr: '2+2', done: true, hist: six.slice(1) }],
    [JSON.stringify({ expr: '1', hist: [null, 7, { e: 1, r: '1' }] }), { expr: '1', done: false, hist: [{ e: '1', r: '1' }] }],
  ];
  for (const [raw, want] of cases) assert.deepEqual(readState(raw), want, String(raw));
});

test('the calculator reads its expression itself: no eval and no Function', () => {
  const text = readFileSync(new URL('../../ui/lists/calc.js', import.meta.url), 'utf8');
  assert.doesNotMatch(text, /\beval\s*\(|\bFunction\s*\(|new\s+Function/);
});
