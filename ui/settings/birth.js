// The birth block of "О себе": date, time and place of birth for the astrology layer, each changed through
// its own box or menu and sent as one member; the core answers the whole data, which is drawn again.
import { invoke } from '../common/journal.js';
import { node } from '../common/dom.js';
import { Attach, errorText } from '../chat/attach.js';
import { kit } from '../sheet/peer.js';
import { readDate, readTime, dateValue, dateWords, MONTHS, TIME_WRONG } from './readers.js';

export const BIRTH_NOTE = 'Для астрологического слоя: по ним строится натальная карта. Заполнять не обязательно.';
export const DATE_WRONG = 'Не разобрал дату. Напиши день, месяц и год подряд, например 05091972.';
export const PLACE_SHORT = 'Напиши хотя бы две буквы.';
export const PLACE_NONE = 'Не нашёл. Проверь название или напиши ближайший город.';

const parts = (date) => /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date || ''));

// The three rows' values as shown.
export function birthRows(b) {
  const d = parts(b.date);
  const date = d ? Number(d[3]) + ' ' + MONTHS[Number(d[2]) - 1] + ' ' + d[1] : 'не указана';
  const time = !b.time ? 'не указано' : b.time === '?' ? 'не знаю' : String(b.time);
  const hasTz = b.place && b.place.tz;
  const place = hasTz ? String(b.place.name || '') : b.time && b.time !== '?'
    ? 'не указано — без него время не учтётся' : 'не указано';
  return { date, time, place };
}

const hasAny = (b) => Object.values(b || {}).some((v) => v !== null && v !== undefined && v !== '');

// ctx: {live(g), hooks, now()}.
export function birthBlock(body, g, ctx) {
  const { live, hooks } = ctx;
  const box = node('div', 'setBirth');
  box.id = 'setBirth';
  body.append(box);
  let data = {};
  const send = (field, value) => invoke('set_birth', { field, value }).then((b) => {
    data = b && typeof b === 'object' ? b : {};
    if (live(g)) draw();
  }, (e) => Attach.alert('Не сохранилось', errorText(e)));

  const askDate = () => {
    const d = parts(data.date);
    kit.input({ title: 'Дата рождения', hint: 'Например, 14031985', ok: 'Готово', max: 20,
      value: d ? d[3] + '.' + d[2] + '.' + d[1] : '', run: (text, dlg) => {
        const found = readDate(text, ctx.now());
        if (!found.length) return dlg.status(DATE_WRONG);
        dlg.close();
        if (found.length === 1) return send('date', dateValue(found[0]));
        // After the click that chose it, which would close a menu opened during it.
        setTimeout(() => hooks.menu(rows.date, 'Какая дата?',
          found.map((r) => ({ label: dateWords(r), run: () => send('date', dateValue(r)) }))), 0);
      } });
  };
  const askTime = (e) => hooks.menu(rows.time, 'Время рождения', [
    { label: 'Указать время', run: () => kit.input({ title: 'Время рождения', hint: 'Например, 7:30', ok: 'Готово', max: 8,
      value: data.time && data.time !== '?' ? data.time : '', run: (text, dlg) => {
        const t = readTime(text);
        if (!t) return dlg.status(TIME_WRONG);
        dlg.close();
        send('time', t);
      } }) },
    { label: 'Не знаю', run: () => send('time', '?') },
  ], e);
  const askPlace = () => kit.input({ title: 'Место рождения', hint: 'Город, например Казань', ok: 'Найти', max: 80,
    run: (q, dlg) => {
      if ([...q].length < 2) return dlg.status(PLACE_SHORT);
      dlg.busy(true);
      dlg.note('Ищу…');
      invoke('birth_cities', { q }).then((cities) => {
        dlg.busy(false);
        const fit = (Array.isArray(cities) ? cities : []).filter((c) => c && c.tz);
        if (!fit.length) return dlg.status(PLACE_NONE);
        dlg.close();
        if (!live(g)) return;
        hooks.menu(rows.place, 'Какое место?', fit.map((c) => ({
          label: c.country ? c.name + ' — ' + c.country : String(c.name),
          run: () => send('place', { name: c.name, where: c.country || '', lat: c.lat, lon: c.lon, tz: c.tz }),
        })));
      }, (err) => {
        dlg.busy(false);
        dlg.status(errorText(err));
      });
    } });
  const erase = () => hooks.ask('Стереть данные рождения?', 'Дата, время и место уйдут с компьютера и из аккаунта.',
    [['Отмена', '', null], ['Стереть', 'danger primary', () => send('', null)]]);

  const rows = {};
  const draw = () => {
    const v = birthRows(data);
    rows.date = kit.field('Дата', v.date, !parts(data.date), null, askDate);
    rows.time = kit.field('Время', v.time, !data.time, null, askTime);
    rows.place = kit.field('Место', v.place, !(data.place && data.place.tz), null, askPlace);
    for (const k of ['date', 'time', 'place']) rows[k].dataset.birth = k;
    box.replaceChildren(kit.caption('Рождение'), node('p', 'setNoteLine', BIRTH_NOTE), rows.date, rows.time, rows.place);
    if (hasAny(data)) {
      const wipe = kit.action(null, 'Стереть данные рождения', erase);
      wipe.classList.add('setBirthErase');
      box.append(wipe);
    }
  };
  invoke('account_part', { name: 'birth' }).then((b) => {
    if (!live(g)) return;
    data = b && typeof b === 'object' ? b : {};
    draw();
  }, (e) => {
    if (live(g)) box.replaceChildren(kit.caption('Рождение'), node('p', 'setNoteLine fail', 'Данные рождения не загрузились: ' + errorText(e)));
  });
}
