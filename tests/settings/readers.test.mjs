// What the settings page reads from typed text, as tables: birth dates and times, the contact block's
// checks, device subtitles under a fixed clock, sizes and bubble opacity.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeBridge } from '../feed/dom.mjs';

makePage();
makeBridge({});
const R = await import('../../ui/settings/readers.js');

const today = new Date(2026, 11, 27, 12, 0);

test('birth dates: groups, digit runs, two-digit years, impossible and future dates', () => {
  const cases = [
    ['5.9.72', ['1972-09-05']],
    ['05091972', ['1972-09-05']],
    ['14031985', ['1985-03-14']],
    ['1111990', ['1990-11-01', '1990-01-11']],
    ['31.12.1899', []],
    ['31022000', []],
    ['1.1.05', ['2005-01-01']],
    ['1.1.27', ['1927-01-01']],
    ['28.12.2026', []],
    ['27.12.2026', ['2026-12-27']],
    ['пусто', []],
  ];
  for (const [typed, want] of cases) assert.deepEqual(R.readDate(typed, today).map(R.dateValue), want, typed);
  assert.equal(R.dateWords({ y: 1972, m: 9, d: 5 }), '5 сентября 1972');
});

test('birth times', () => {
  const cases = [['7 . 30', '07:30'], ['2105', '21:05'], ['730', '07:30'], ['7:30', '07:30'], ['23,59', '23:59'],
    ['7:5', null], ['24:00', null], ['7:60', null], ['7', null], ['12345', null]];
  for (const [typed, want] of cases) assert.equal(R.readTime(typed), want, typed);
});

test('the contact block: each field checked on its own, a failed one keeps its stored value', () => {
  const stored = { phone: '+7 900', about: 'было', tg: 'old_name' };
  const cases = [
    ['valid phone', { phone: ' +7 (999) 123-45-67 ', about: 'я', tg: '' },
      { phone: '+7 (999) 123-45-67', about: 'я', tg: '' }, []],
    ['bad phone, valid about', { phone: '+7 999 abc', about: 'новое', tg: 'old_name' },
      { phone: '+7 900', about: 'новое', tg: 'old_name' }, [R.PHONE_WRONG]],
    ['link and at sign', { phone: '', about: '', tg: 'www.t.me/Ann_1/' }, { phone: '', about: '', tg: 'Ann_1' }, []],
    ['at sign', { phone: '', about: '', tg: '@ann_k' }, { phone: '', about: '', tg: 'ann_k' }, []],
    ['a digit first', { phone: '', about: '', tg: '1abcd' }, { phone: '', about: '', tg: 'old_name' }, [R.TG_WRONG]],
    ['ends in _', { phone: '', about: '', tg: 'abcd_' }, { phone: '', about: '', tg: 'old_name' }, [R.TG_WRONG]],
    ['too long about', { phone: '', about: 'я'.repeat(301), tg: '' }, { phone: '', about: 'было', tg: '' }, [R.ABOUT_WRONG]],
  ];
  for (const [name, typed, values, errors] of cases) {
    const got = R.contactChecked(typed, stored);
    assert.deepEqual(got.values, values, name);
    assert.deepEqual(got.errors, errors, name);
  }
  assert.equal(R.contactChecked(stored, stored).same, true);
  assert.equal(R.contactChecked({ ...stored, phone: 'x' }, stored).same, true, 'only a failure: nothing to send');
});

test('device subtitles under a fixed clock', () => {
  const now = new Date(2026, 2, 10, 12, 0);
  const at = (...a) => new Date(...a).getTime();
  const cases = [
    [{ mine: true, kind: 'computer' }, 'Этот компьютер'],
    [{ mine: true, kind: 'phone', alias: 'Мой', name: 'Pixel' }, 'Этот телефон · Pixel'],
    [{ seen: at(2026, 2, 10, 11, 51) }, 'В сети'],
    [{ seen: at(2026, 2, 10, 9, 5) }, 'Заходило сегодня в 9:05'],
    [{ seen: at(2026, 2, 9, 23, 40) }, 'Заходило вчера в 23:40'],
    [{ seen: at(2026, 2, 3, 8, 0) }, 'Заходило 3 марта'],
    [{ seen: at(2025, 2, 3, 8, 0) }, 'Заходило 3 марта 2025'],
    [{ alias: 'Ноут', name: 'Компьютер', seen: at(2026, 2, 10, 9, 5) }, 'Компьютер · заходило сегодня в 9:05'],
    [{ name: 'Без даты' }, ''],
  ];
  for (const [dev, want] of cases) assert.equal(R.deviceSubtitle(dev, now), want, JSON.stringify(dev));
});

test('sizes and opacity', () => {
  const sizes = [[0, '0 МБ'], [1572864, '1,5 МБ'], [10485760, '10 МБ'], [3565158, '3,4 МБ'], [1610612736, '1,5 ГБ']];
  for (const [b, want] of sizes) assert.equal(R.sizeText(b), want, String(b));
  const alpha = [[0, 'FF'], [90, '1A'], [50, '80'], [100, '00']];
  for (const [t, want] of alpha) {
    assert.equal(R.opacityDigits(t), want, String(t));
    assert.equal(R.transparencyOf(want), t, want);
  }
});
