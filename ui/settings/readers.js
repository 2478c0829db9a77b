// What the settings page reads from typed text and how it writes numbers back: birth dates and times, the
// contact block's checks, device subtitles, store sizes and bubble opacity. Plain functions; the clock is
// always passed in.
import { cleanTelegram, telegramOk } from '../sheet/peer.js';

export { telegramOk };

export const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября',
  'октября', 'ноября', 'декабря'];

const FIRST = new Date(1900, 0, 1);

function exists(y, m, d) {
  const t = new Date(y, m - 1, d);
  return t.getFullYear() === y && t.getMonth() === m - 1 && t.getDate() === d;
}

// A two-digit year is the latest year with those digits that is not in the future.
function fullYear(digits, today) {
  if (digits.length === 4) return Number(digits);
  const y = Number(digits);
  let full = Math.floor(today.getFullYear() / 100) * 100 + y;
  if (full > today.getFullYear()) full -= 100;
  return full;
}

function reading(dd, mm, yy, today) {
  if (dd.length < 1 || dd.length > 2 || mm.length < 1 || mm.length > 2) return null;
  if (yy.length !== 2 && yy.length !== 4) return null;
  const d = Number(dd);
  const m = Number(mm);
  const y = fullYear(yy, today);
  if (!exists(y, m, d)) return null;
  const t = new Date(y, m - 1, d);
  const end = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  if (t < FIRST || t > end) return null;
  return { y, m, d };
}

const key = (r) => r.y * 10000 + r.m * 100 + r.d;

// Every reading of a typed birth date: three groups as day, month, year; else every split of the digits,
// four-digit years first.
export function readDate(text, today) {
  const groups = String(text).split(/\D+/).filter(Boolean);
  if (groups.length === 3) {
    const r = reading(groups[0], groups[1], groups[2], today);
    if (r) return [r];
  }
  const all = groups.join('');
  const out = [];
  for (const ylen of [4, 2]) {
    for (const dlen of [1, 2]) {
      for (const mlen of [1, 2]) {
        if (dlen + mlen + ylen !== all.length) continue;
        const r = reading(all.slice(0, dlen), all.slice(dlen, dlen + mlen), all.slice(dlen + mlen), today);
        if (r && !out.some((o) => key(o) === key(r))) out.push(r);
      }
    }
  }
  return out;
}

const two = (n) => String(n).padStart(2, '0');
export const dateValue = (r) => r.y + '-' + two(r.m) + '-' + two(r.d);
export const dateWords = (r) => r.d + ' ' + MONTHS[r.m - 1] + ' ' + r.y;

// "HH:MM" of a typed birth time, or null.
export function readTime(text) {
  const t = String(text).trim();
  const m = /^(\d{1,2})\s*[:.,\s]\s*(\d{2})$/.exec(t) || /^(\d{1,2})(\d{2})$/.exec(t);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59) return null;
  return two(h) + ':' + two(min);
}

export const TIME_WRONG = 'Напиши время: 7:30 или 21:05.';
export const PHONE_WRONG = 'Телефон — только цифры, пробел, +, - и скобки, до 32 знаков.';
export const ABOUT_WRONG = '«О себе» — до 300 знаков.';
export const TG_WRONG = 'Telegram — латинское имя пользователя из ссылки t.me: от 5 до 32 латинских букв, цифр и «_».';

export const phoneOk = (p) => /^[0-9 +()-]{0,32}$/.test(p);

// The contact block as typed, checked against what is stored: what to send and the messages of what failed.
export function contactChecked(typed, stored) {
  const want = { phone: String(typed.phone || '').trim(), about: String(typed.about || '').trim(),
    tg: cleanTelegram(typed.tg) };
  const values = { ...want };
  const errors = [];
  if (!phoneOk(want.phone)) {
    values.phone = stored.phone || '';
    errors.push(PHONE_WRONG);
  }
  if (want.tg && !telegramOk(want.tg)) {
    values.tg = stored.tg || '';
    errors.push(TG_WRONG);
  }
  if ([...want.about].length > 300) {
    values.about = stored.about || '';
    errors.push(ABOUT_WRONG);
  }
  const same = ['phone', 'about', 'tg'].every((k) => values[k] === (stored[k] || ''));
  return { values, errors, same };
}

const hm = (d) => d.getHours() + ':' + two(d.getMinutes());

// A device's subtitle: parts joined with " · ", the first with a capital letter.
export function deviceSubtitle(dev, now) {
  const parts = [];
  if (dev.mine) parts.push(dev.kind === 'computer' ? 'этот компьютер' : 'этот телефон');
  if (dev.alias && dev.name) parts.push(dev.name);
  if (!dev.mine && dev.seen) {
    const seen = new Date(dev.seen);
    const day = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
    const days = Math.round((day(now) - day(seen)) / 86400000);
    if (now - seen < 10 * 60000) parts.push('в сети');
    else if (days === 0) parts.push('заходило сегодня в ' + hm(seen));
    else if (days === 1) parts.push('заходило вчера в ' + hm(seen));
    else {
      parts.push('заходило ' + seen.getDate() + ' ' + MONTHS[seen.getMonth()] +
        (seen.getFullYear() === now.getFullYear() ? '' : ' ' + seen.getFullYear()));
    }
  }
  const text = parts.join(' · ');
  return text ? text[0].toUpperCase() + text.slice(1) : '';
}

const comma = (n) => n.toFixed(1).replace('.', ',');

export function sizeText(bytes) {
  const m = bytes / 1048576;
  if (m >= 1024) return comma(m / 1024) + ' ГБ';
  if (m >= 10 || m === 0) return Math.round(m) + ' МБ';
  return comma(m) + ' МБ';
}

// The bubble colour's first two hex digits for a transparency in percent, and back.
export function opacityDigits(transparency) {
  return Math.round(255 * (100 - transparency) / 100).toString(16).toUpperCase().padStart(2, '0');
}

export function transparencyOf(digits) {
  return Math.round((255 - parseInt(digits, 16)) * 100 / 255);
}
