// The settings that live on the owner's AI server: the section "Лента" (the channels the server reads for
// the feed and the phone's player) and the memory block of "О себе". Both exist for the owner with an AI
// server only; every answer is drawn only while the same showing of the section is on screen.
import { invoke, say } from '../common/journal.js';
import { node, button } from '../common/dom.js';
import { kit } from '../sheet/peer.js';
import { Settings, live, cond } from './settings.js';
import * as News from '../ai/news.js';

export const timings = { armMs: 4000, repaintMs: 4050 };
export const hooks = { now: () => Date.now() };

const errText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

// A status line: hidden while empty, marked when it tells of a failure.
function statusLine(id, text = '') {
  const line = node('p', 'setNoteLine', text);
  line.id = id;
  line.hidden = !text;
  const show = (t, failed) => {
    line.hidden = !t;
    line.textContent = t;
    line.classList.toggle('fail', Boolean(failed));
  };
  return { line, show };
}

// --- "Лента" ----------------------------------------------------------------------------------------------

const FORM = News.LINK_FORM;

export function guide(list) {
  if (list && list.state === 'nologin') return 'Бот ещё не вошёл в Telegram: вход на сервере — drelt-brain tg-login.';
  const bot = list && typeof list.bot === 'string' && list.bot ? '@' + list.bot : 'бота';
  return 'Вставь ссылки на каналы — по одной или списком — и нажми «Добавить»: там выбор, что в них. Новости идут в ленту, ' +
    'аудиокниги — в плеер телефона. Открытые каналы бот читает сам. В закрытый добавь ' + bot +
    ' админом: канал появится, когда бота назначат или в канале выйдет пост; можно и прислать ссылку на любой его пост. ' +
    'Лента сайта — адрес RSS или самого сайта, только в новости.';
}

// The line under a channel's title.
export function channelNote(c) {
  let where;
  if (c.site || c.rss) {
    const host = News.hostOf(String(c.site || c.rss)) ?? News.hostOf(String(c.rss || ''));
    where = 'лента сайта' + (host ? ' ' + host : '');
  } else if (c.user) {
    where = '@' + c.user;
  } else {
    where = 'закрытый';
  }
  return where + ' · ' + (c.kind === 'audio' ? 'аудиокниги, в плеере' : 'новости, в ленте');
}

function feedPage(body, g) {
  const note = node('p', 'setNoteLine');
  note.id = 'feedNote';
  const list = node('div', 'feedChans');
  list.id = 'feedChans';
  const field = node('textarea', 'setField');
  field.id = 'feedLinks';
  field.rows = 3;
  field.placeholder = FORM + '/…, @имя канала или адрес RSS — можно несколько: через запятую или с новой строки';
  const fromFile = button('setMore', '', 'Список из файла…');
  fromFile.id = 'feedFile';
  const add = button('primary feedAdd', '', 'Добавить');
  add.id = 'feedAdd';
  const bar = node('div', 'feedBar');
  bar.append(fromFile, add);
  const { line, show } = statusLine('feedStatus');
  body.append(kit.caption('Лента из Telegram'), note, list, field, bar, line);

  let items = [];
  let armed = null;
  const tellNote = (t, failed) => {
    note.textContent = t;
    note.classList.toggle('fail', Boolean(failed));
  };
  const paint = () => {
    list.replaceChildren();
    for (const c of items) {
      const row = node('div', 'pRow feedChan');
      row.dataset.chan = String(c.id);
      const main = node('div', 'pMain');
      main.append(node('div', 'pLabel', String(c.title || '')), node('div', 'pNote', channelNote(c)));
      const on = armed && armed.id === c.id && hooks.now() < armed.until;
      const drop = button('feedDrop' + (on ? ' armed' : ''), 'Убрать из ленты', on ? 'убрать?' : '×');
      drop.title = 'Убрать из ленты';
      drop.addEventListener('click', () => dropClick(c));
      row.append(main, drop);
      list.append(row);
    }
  };
  const load = () => invoke('brain', { path: '/feed/channels' }).then((answer) => {
    if (!live(g)) return;
    items = Array.isArray(answer && answer.items) ? answer.items : [];
    tellNote(guide(answer));
    paint();
  }, (e) => { if (live(g)) tellNote('Каналы не загрузились: ' + errText(e), true); });
  const dropClick = (c) => {
    if (!(armed && armed.id === c.id && hooks.now() < armed.until)) {
      armed = { id: c.id, until: hooks.now() + timings.armMs };
      paint();
      setTimeout(() => { if (live(g)) paint(); }, timings.repaintMs);
      return;
    }
    armed = null;
    show('Убираю…');
    invoke('brain', { path: '/feed/channels/remove', body: { chan: c.id } }).then(() => {
      say('настройки: канал ленты убран');
      if (live(g)) show('«' + String(c.title || '') + '» убран.');
    }, (e) => { if (live(g)) show('Не получилось: ' + errText(e), true); }).then(() => {
      News.stale();
      if (live(g)) load();
    });
  };
  const addAs = async (kind) => {
    const found = News.links(field.value);
    add.disabled = true;
    show('Добавляю…');
    const batch = await News.addLinks(found, kind, (i, n) => { if (n > 1 && live(g)) show('Добавляю ' + (i + 1) + ' из ' + n + '…'); });
    add.disabled = false;
    if (!live(g)) return;
    field.value = batch.failed.join('\n');
    show(News.summary(batch, found.length, kind), batch.failed.length > 0);
    load();
  };
  add.addEventListener('click', (e) => {
    if (!News.links(field.value).length) {
      return show('Не вижу ссылок: вставь ' + FORM + '/…, @имя или адрес RSS — можно несколько через запятую или с новой строки.', true);
    }
    if (Settings.hooks.menu) {
      Settings.hooks.menu(add, 'Что в этих каналах?', [{ label: 'Новости — в ленту', run: () => addAs('news') },
        { label: 'Аудиокниги — в плеер', run: () => addAs('audio') }], e);
    }
  });
  fromFile.addEventListener('click', () => {
    Promise.resolve(invoke('feed_list_file')).then((text) => {
      if (!live(g) || text === null || text === undefined) return;
      const found = News.links(String(text));
      if (!found.length) return show('В файле нет ссылок на каналы: нужны ' + FORM + '/…, @имена или адреса RSS.', true);
      field.value = found.join('\n');
      show('Из файла: ' + found.length + ' — нажми «Добавить» и выбери, что в них: новости или аудиокниги.');
    }, (e) => { if (live(g)) show(errText(e), true); });
  });
  load();
}

// --- the memory block of "О себе" -----------------------------------------------------------------------

function memoryBlock(body, g, c) {
  if (!c.aiMemory) return;
  const box = node('div', 'setMemory');
  box.id = 'setMemory';
  const list = node('div', 'memList');
  const note = node('p', 'setNoteLine');
  const { line, show } = statusLine('memStatus', 'Загружаю…');
  const toggle = kit.toggle('Запоминать', true, (on, back) => {
    invoke('brain', { path: '/memory/on', body: { on } }).then((answer) => { if (live(g)) paint(answer); }, (e) => {
      if (!live(g)) return;
      back();
      show('Не сохранилось: ' + errText(e), true);
    });
  });
  const setSwitch = (on) => {
    toggle.switch.setAttribute('aria-checked', on ? 'true' : 'false');
    toggle.switch.classList.toggle('on', on);
  };
  box.append(kit.caption('Что ' + c.aiName + ' знает обо мне'), toggle, note, list, line);
  body.append(box);
  const paint = (answer) => {
    const on = !(answer && answer.on === false);
    const items = Array.isArray(answer && answer.items) ? answer.items : [];
    setSwitch(on);
    note.textContent = on
      ? c.aiName + ' запоминает то, что ты сам рассказываешь в разговоре: чем занимаешься, что тебе интересно, как удобнее ' +
        'получать ответы. Лишнюю строку — удали.'
      : 'Выключено: новое не запоминается, и сохранённое в разговорах не используется. Список остаётся, пока не удалишь.';
    list.replaceChildren();
    for (const m of items) {
      const row = node('div', 'pRow memRow');
      row.dataset.id = String(m && m.id);
      const del = button('memDrop', 'Удалить', '×');
      del.title = 'Удалить';
      del.addEventListener('click', () => {
        del.disabled = true;
        row.classList.add('dim');
        invoke('brain', { path: '/memory/remove', body: { id: m.id } }).then((a) => { if (live(g)) paint(a); }, (e) => {
          if (!live(g)) return;
          del.disabled = false;
          row.classList.remove('dim');
          show('Не удалилось: ' + errText(e), true);
        });
      });
      row.append(node('div', 'pMain', String((m && m.text) ?? '')), del);
      list.append(row);
    }
    show(items.length ? '' : on ? 'Пока ничего. Расскажешь о себе в разговоре — появится здесь.' : 'Пока ничего.');
  };
  invoke('brain', { path: '/memory' }).then((answer) => { if (live(g)) paint(answer); },
    (e) => { if (live(g)) show(errText(e), true); });
}

Settings.pages.feed = feedPage;
Settings.pages.memory = (body, g) => memoryBlock(body, g, cond());
