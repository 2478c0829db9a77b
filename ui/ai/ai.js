// The conversation tab: the owner talks with the AI server. The column lists the conversations, a
// conversation opens in the card beside it; questions go out with `ai_ask`, the answer streams back as the
// event "ai" and is drawn as it grows. Server texts reach the page as text; formatted answers are built as
// escaped HTML of our own and still pass through the cleaner, and nothing in them is a link.
import { invoke, listen, say } from '../common/journal.js';
import { clean } from '../common/clean.js';
import { entry } from '../common/dom.js';
import { onSignedOut, sessionEpoch } from '../common/session.js';

export const timings = { armMs: 4000, goneMs: 6000, noteMs: 4000, recentMs: 30 * 60 * 1000 };
export const limits = { rows: 40, links: 4, fieldPx: 212, followPx: 80 };

// What the panel lends the module; tests put their own.
export const hooks = {
  showCard: () => {},
  hideCard: () => {},
  header: () => {},
  now: () => Date.now(),
};

// --- the answer formatter ------------------------------------------------------------------------------

export function escapeHtml(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

const INLINE = /\*\*([\s\S]*?)\*\*|`([^`]*)`|\[([^\]]*)\]\((https?:\/\/[^)\s]*)\)/gi;

// One line's marks: **bold**, `code`, and [label](address) shown as its label only.
export function inline(line, inBold = false) {
  const s = String(line);
  let out = '';
  let done = 0;
  for (const m of s.matchAll(INLINE)) {
    if (m[1] !== undefined && inBold) continue;
    out += escapeHtml(s.slice(done, m.index));
    if (m[1] !== undefined) out += '<b>' + inline(m[1].replaceAll('**', ''), true) + '</b>';
    else if (m[2] !== undefined) out += '<code>' + escapeHtml(m[2]) + '</code>';
    else out += escapeHtml(m[3].trim() ? m[3] : m[4]);
    done = m.index + m[0].length;
  }
  return out + escapeHtml(s.slice(done));
}

function lineHtml(line) {
  const heading = /^#{1,6} (.*)$/.exec(line);
  if (heading) return '<b>' + inline(heading[1]) + '</b>';
  const bullet = /^(\s*)[-*•] (.*)$/.exec(line);
  if (bullet) return escapeHtml(bullet[1]) + '• ' + inline(bullet[2]);
  return inline(line);
}

// Paragraphs of an answer or of call minutes, as HTML.
export function md(text) {
  const lines = String(text ?? '').replace(/\r/g, '').split('\n').map((l) => l.replace(/\s+$/u, ''));
  const paragraphs = [];
  let current = [];
  for (const line of lines) {
    if (!line.trim()) {
      if (current.length) paragraphs.push(current);
      current = [];
      continue;
    }
    if (/^-{3,}$/.test(line.trim())) continue;
    current.push(lineHtml(line));
  }
  if (current.length) paragraphs.push(current);
  return paragraphs.map((p) => '<p>' + p.join('<br>') + '</p>').join('');
}

const SOURCES = /^[ \t]*(?:\*\*)?(?:Источники|Источник|Sources|Source):?(?:\*\*)?:?[ \t]*$/;

// With link cards, a closing "Источники" list gives way to them.
export function cutSources(text) {
  const lines = String(text ?? '').split('\n');
  for (let i = lines.length - 1; i >= 0; i--) {
    if (!SOURCES.test(lines[i])) continue;
    const before = lines.slice(0, i).join('\n');
    if (!before.length) return String(text ?? '');
    return before.trim();
  }
  return String(text ?? '');
}

const SEPARATOR = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/;

// The cells of one table line: outer bars dropped once, "\|" a bar of the text.
export function cells(line) {
  let s = String(line).trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const out = [];
  let cell = '';
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '\\' && s[i + 1] === '|') {
      cell += '|';
      i++;
    } else if (s[i] === '|') {
      out.push(cell.trim());
      cell = '';
    } else {
      cell += s[i];
    }
  }
  out.push(cell.trim());
  return out;
}

function tableHtml(rows) {
  const width = Math.max(...rows.map((r) => r.length));
  const row = (r, tag) => '<tr>' + Array.from({ length: width }, (_, i) => `<${tag}>${inline(r[i] ?? '')}</${tag}>`).join('') + '</tr>';
  return '<div><table><thead>' + row(rows[0], 'th') + '</thead><tbody>' + rows.slice(1).map((r) => row(r, 'td')).join('') +
    '</tbody></table></div>';
}

// A whole answer: tables as grids, the text between them as paragraphs.
export function answerHtml(text, withLinks = false) {
  const lines = String(withLinks ? cutSources(text) : text ?? '').split('\n');
  let out = '';
  let chunk = [];
  const flush = () => {
    const t = chunk.join('\n');
    if (t.trim()) out += md(t);
    chunk = [];
  };
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].includes('|') && i + 1 < lines.length && SEPARATOR.test(lines[i + 1])) {
      flush();
      const rows = [cells(lines[i])];
      i += 2;
      while (i < lines.length && lines[i].includes('|') && lines[i].trim()) rows.push(cells(lines[i++]));
      i--;
      out += tableHtml(rows);
      continue;
    }
    chunk.push(lines[i]);
  }
  flush();
  return out;
}

// The model's name under an answer; empty when there is none to give.
export function modelCaption(model, modelId) {
  const id = String(modelId ?? '');
  if (id.startsWith('deepseek')) return id.includes('pro') ? 'DeepSeek Pro' : 'DeepSeek';
  const m = /^claude-([A-Za-z]+)-(\d+)(?:-(\d{1,2})(?!\d))?/.exec(id);
  if (m) return m[1][0].toUpperCase() + m[1].slice(1) + ' ' + m[2] + (m[3] ? '.' + m[3] : '');
  if (model === 'deep') return 'Opus';
  if (model === 'fast') return 'Haiku';
  return '';
}

export const WEB = /^https?:\/\//i;

// --- state ----------------------------------------------------------------------------------------------

export const state = {
  on: false,
  me: null,
  items: [],
  armed: null,
  gone: null,
  note: null,
  chatId: null,
  title: '',
  msgs: [],
  busy: false,
  myAsk: 0,
  status: '',
  opening: null,
  shown: false,
  writing: null,  // the block of the answer being written
};
const pics = new Map();
const thumbs = new Map();

const $ = (id) => document.getElementById(id);
const base = () => localStorage.getItem('aiBase') === '1';
const allowed = () => Boolean(state.me && state.me.owner && state.me.port);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function icon(path) {
  const s = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  p.setAttribute('d', path);
  s.appendChild(p);
  return s;
}

const ICON = {
  undo: 'M9 14l-4-4 4-4M5 10h9a5 5 0 0 1 0 10h-3',
  cross: 'M6 6l12 12M18 6L6 18',
  stop: 'M7 7h10v10H7z',
  up: 'M12 19V5M6 11l6-6 6 6',
  book: 'M5 4h10a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM5 17a3 3 0 0 1 3-3h10',
  back: 'M15 6l-6 6 6 6',
  plus: 'M12 5v14M5 12h14',
};

// A data URL from a cache of promises; a failure leaves no entry, so the next use asks again.
function cached(cache, key, cmd) {
  if (!cache.has(key)) {
    const p = invoke(cmd, { id: key });
    cache.set(key, p);
    p.catch(() => cache.delete(key));
  }
  return cache.get(key);
}

function setNote(text) {
  state.note = { text, until: hooks.now() + timings.noteMs };
  hooks.header();
  setTimeout(() => hooks.header(), timings.noteMs + 100);
}

// --- the page's elements ------------------------------------------------------------------------------

function build() {
  if ($('aiConv')) return;
  const head = document.querySelector('#list .head');
  if (head && !$('aiNew')) {
    const plus = el('button', 'aiNew');
    plus.id = 'aiNew';
    plus.type = 'button';
    plus.title = 'Новый разговор';
    plus.hidden = true;
    plus.appendChild(icon(ICON.plus));
    plus.addEventListener('click', () => newTalk(true));
    head.appendChild(plus);
  }
  const card = $('aiCard');
  const top = el('header', 'cardHead');
  const back = el('button');
  back.id = 'aiBack';
  back.type = 'button';
  back.title = 'Закрыть разговор';
  back.appendChild(icon(ICON.back));
  back.addEventListener('click', () => slideIn());
  const title = el('span', 'aiTitle');
  title.id = 'aiTitle';
  top.append(back, title);
  const conv = el('div', 'aiConv');
  conv.id = 'aiConv';
  const form = el('form', 'aiAsk');
  form.id = 'aiAsk';
  const sw = el('button', 'aiBase');
  sw.id = 'aiBase';
  sw.type = 'button';
  sw.title = 'По базе: следующий вопрос — сразу Opus с базой знаний';
  sw.appendChild(icon(ICON.book));
  sw.addEventListener('click', toggleBase);
  const field = el('textarea', 'aiText');
  field.id = 'aiText';
  field.rows = 1;
  field.placeholder = 'Спросить Каву';
  field.addEventListener('input', grow);
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    if (!state.busy) ask();
  });
  const send = el('button', 'aiSend');
  send.id = 'aiSend';
  send.type = 'submit';
  form.append(sw, field, send);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (state.busy) stopAnswer();
    else ask();
  });
  const view = el('div', 'aiView');
  view.id = 'aiView';
  view.hidden = true;
  const shot = el('img', 'aiShot');
  shot.id = 'aiShot';
  shot.alt = '';
  view.appendChild(shot);
  view.addEventListener('click', () => { view.hidden = true; });
  card.append(top, conv, form, view);
}

function grow() {
  const f = $('aiText');
  f.style.height = 'auto';
  f.style.height = Math.min(f.scrollHeight, limits.fieldPx) + 'px';
}

function slideOut() {
  state.shown = true;
  hooks.showCard('aiCard');
}

function slideIn() {
  state.shown = false;
  hooks.hideCard('aiCard');
}

// --- the list ---------------------------------------------------------------------------------------------

async function loadList() {
  try {
    const answer = await invoke('brain', { path: '/chats' });
    state.items = Array.isArray(answer?.items) ? answer.items : [];
    say('разговоры: бесед ' + state.items.length);
  } catch (e) {
    setNote('Беседы не загрузились: ' + String(e));
  }
  drawList();
}

function row(item) {
  const r = el('button', 'row talk');
  r.type = 'button';
  if (item.id === state.gone) {
    r.classList.add('mark');
    r.append(icon(ICON.undo), el('span', 'name', 'вернуть'));
    r.addEventListener('click', () => restore(item.id));
    return r;
  }
  if (item.id === state.armed) {
    r.classList.add('mark');
    r.append(icon(ICON.cross), el('span', 'name', 'удалить'));
    r.addEventListener('click', () => remove(item.id));
  } else {
    const title = String(item.title || '') || 'Разговор';
    r.append(el('span', 'name', title));
    r.title = title;
    if (item.id === state.chatId) r.classList.add('open');
    r.addEventListener('click', () => pick(item.id));
  }
  r.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    state.armed = item.id;
    drawList();
    setTimeout(() => {
      if (state.armed !== item.id) return;
      state.armed = null;
      drawList();
    }, timings.armMs);
  });
  return r;
}

export function drawList() {
  const list = $('talks');
  const plus = $('aiNew');
  const show = state.on && allowed();
  list.hidden = !show;
  if (plus) plus.hidden = !show;
  list.textContent = '';
  if (!show) return;
  const note = $('aiNote');
  note.hidden = state.items.length > 0;
  note.textContent = state.items.length ? '' : 'Разговоров пока нет — спроси что-нибудь.';
  for (const item of state.items.slice(0, limits.rows)) {
    const el = entry('разговоры', item && item.id, () => row(item), () => String(item.title ?? ''));
    if (el) list.appendChild(el);
  }
}

function pick(id) {
  state.armed = null;
  if (id !== state.chatId) return openTalk(id, true, true);
  if (state.shown) return slideIn();
  slideOut();
  return openTalk(id, false, false);
}

async function remove(id) {
  state.armed = null;
  state.gone = id;
  drawList();
  setTimeout(() => {
    if (state.gone !== id) return;
    state.gone = null;
    state.items = state.items.filter((i) => i.id !== id);
    drawList();
  }, timings.goneMs);
  try {
    await invoke('brain', { path: '/chats/' + id + '/delete', body: {} });
    say('разговоры: беседа удалена, можно вернуть');
    if (state.chatId === id) newTalk(false);
  } catch (e) {
    if (state.gone === id) state.gone = null;
    drawList();
    setNote('Не получилось: ' + String(e));
  }
}

async function restore(id) {
  state.gone = null;
  drawList();
  try {
    await invoke('brain', { path: '/chats/' + id + '/restore', body: {} });
    say('разговоры: беседа возвращена');
  } catch (e) {
    state.items = state.items.filter((i) => i.id !== id);
    drawList();
    setNote('Не получилось вернуть: ' + String(e));
  }
}

// --- one conversation ---------------------------------------------------------------------------------

async function openTalk(id, select, out) {
  state.opening = id;
  if (select) {
    const item = state.items.find((i) => i.id === id);
    Object.assign(state, { chatId: id, title: item?.title || '', msgs: [], busy: false, myAsk: 0, status: 'открываю…' });
    drawCard();
    drawList();
    if (out) slideOut();
  }
  try {
    const answer = await invoke('brain', { path: '/chats/' + id });
    if (state.opening !== id || state.chatId !== id) return;
    const msgs = Array.isArray(answer?.messages) ? [...answer.messages] : [];
    if (answer?.busy && answer?.partial) msgs.push({ role: 'assistant', text: String(answer.partial), partial: true });
    state.msgs = msgs;
    state.title = String(answer?.title || '');
    state.busy = Boolean(answer?.busy);
    state.status = state.busy ? String(answer?.status || '') : '';
    drawCard();
    drawList();
    say('разговоры: беседа открыта, реплик ' + msgs.length + (state.busy ? ', ответ пишется' : ''));
  } catch (e) {
    if (state.opening === id) {
      state.status = String(e);
      drawCard();
    }
  }
}

function newTalk(focus) {
  Object.assign(state, { chatId: null, title: '', msgs: [], busy: false, myAsk: 0, status: '' });
  drawCard();
  drawList();
  slideOut();
  if (focus) $('aiText').focus();
  say('разговоры: новый разговор');
}

function nearBottom(conv) {
  return conv.scrollHeight - conv.scrollTop - conv.clientHeight <= limits.followPx;
}

function linkCard(link) {
  const c = el('div', 'aiLink');
  if (link.thumb) {
    const img = el('img', 'aiThumb');
    img.alt = '';
    img.addEventListener('error', () => img.remove());
    c.appendChild(img);
    cached(thumbs, String(link.thumb), 'ai_thumb').then((url) => {
      if (typeof url === 'string' && url.startsWith('data:')) img.src = url;
    }, () => {});
  }
  const words = el('div', 'aiLinkText');
  words.append(el('div', 'aiLinkTitle', String(link.title || link.site || link.url || '')), el('div', 'aiLinkSite', String(link.site || '')));
  c.appendChild(words);
  c.addEventListener('click', () => {
    const url = String(link.url || '');
    if (!WEB.test(url)) return;
    invoke('open_link', { url }).catch((e) => setNote(String(e)));
  });
  return c;
}

function fillAnswer(block, m) {
  block.textContent = '';
  const links = Array.isArray(m.links) ? m.links : [];
  block.appendChild(clean(answerHtml(m.text, links.length > 0)));
}

function userMessage(m) {
  const box = el('div', 'aiQ');
  box.appendChild(el('div', 'aiQText', String(m.text ?? '')));
  const files = Array.isArray(m.files) ? m.files : [];
  const others = [];
  for (const f of files) {
    if (f && f.kind === 'image' && f.id) {
      const img = el('img', 'aiPic');
      img.alt = '';
      box.appendChild(img);
      cached(pics, String(f.id), 'ai_pic').then((url) => {
        if (typeof url !== 'string' || !url.startsWith('data:')) return;
        img.src = url;
        img.addEventListener('click', () => {
          $('aiShot').src = url;
          $('aiView').hidden = false;
        });
      }, () => {});
    } else if (f) {
      others.push(String(f.name ?? ''));
    }
  }
  if (others.length) box.appendChild(el('div', 'aiFiles', 'Вложения: ' + others.join(', ')));
  return box;
}

function answerMessage(m) {
  const box = el('div', 'aiA');
  if (m.error) {
    box.appendChild(el('div', 'aiErr', 'Не получилось: ' + String(m.error)));
    return { box, block: null };
  }
  const block = el('div', 'aiAnswer');
  fillAnswer(block, m);
  box.appendChild(block);
  const caption = m.partial ? '' : modelCaption(m.model, m.modelId);
  if (caption) box.appendChild(el('div', 'aiModel', caption));
  const links = Array.isArray(m.links) ? m.links.slice(0, limits.links) : [];
  if (links.length) {
    const row = el('div', 'aiLinks');
    for (const l of links) row.appendChild(linkCard(l || {}));
    box.appendChild(row);
  }
  return { box, block };
}

function drawProgress(conv) {
  let p = conv.querySelector('.aiProgress');
  if (!p) {
    p = el('div', 'aiProgress');
    const dots = el('span', 'aiDots');
    dots.append(el('i'), el('i'), el('i'));
    p.append(dots, el('span', 'aiStatus'));
    conv.appendChild(p);
  }
  p.querySelector('.aiDots').hidden = !state.busy;
  const text = state.busy && state.status === 'думаю…' ? '' : state.status;
  p.querySelector('.aiStatus').textContent = text;
  p.hidden = !state.busy && !state.status;
}

export function drawCard() {
  const conv = $('aiConv');
  if (!conv) return;
  $('aiTitle').textContent = state.title || 'Новый разговор';
  const send = $('aiSend');
  send.textContent = '';
  send.appendChild(icon(state.busy ? ICON.stop : ICON.up));
  send.title = state.busy ? 'Остановить ответ' : 'Спросить';
  $('aiBase').classList.toggle('on', base());
  conv.textContent = '';
  state.writing = null;
  state.msgs.forEach((m, i) => {
    // Each message in its own guard: an answer that cannot be drawn shows as its text.
    const el = entry('разговор', i, () => {
      if (m.role === 'user') return userMessage(m);
      const { box, block } = answerMessage(m);
      if (i === state.msgs.length - 1) state.writing = block;
      return box;
    }, () => String(m.text ?? ''));
    if (el) conv.appendChild(el);
  });
  drawProgress(conv);
  conv.scrollTop = conv.scrollHeight;
}

// --- asking -----------------------------------------------------------------------------------------------

async function ask() {
  const field = $('aiText');
  const text = field.value.trim();
  if (!text || !state.me || !state.me.owner) return;
  const msg = { role: 'user', text, files: [] };
  state.msgs.push(msg);
  field.value = '';
  grow();
  state.busy = true;
  const id = 1000 + (hooks.now() % 1000000);
  state.myAsk = id;
  state.status = 'думаю…';
  drawCard();
  const withBase = base();
  try {
    await invoke('ai_ask', { id, chat: state.chatId || 'new', text, base: withBase });
    if (withBase) {
      localStorage.removeItem('aiBase');
      drawCard();
    }
  } catch (e) {
    if (state.myAsk !== id) return;
    state.msgs = state.msgs.filter((m) => m !== msg);
    field.value = text;
    Object.assign(state, { busy: false, myAsk: 0, status: String(e) });
    drawCard();
  }
}

function stopAnswer() {
  if (!state.chatId) return;
  invoke('ai_stop', { chat: state.chatId }).catch((e) => {
    state.status = String(e);
    drawCard();
  });
  state.status = 'останавливаю…';
  drawCard();
}

function toggleBase() {
  const on = !base();
  if (on) localStorage.setItem('aiBase', '1');
  else localStorage.removeItem('aiBase');
  say('разговоры: по базе ' + (on ? 'включено' : 'выключено'));
  drawCard();
}

// --- the server's messages ----------------------------------------------------------------------------

function lastAnswer() {
  const m = state.msgs[state.msgs.length - 1];
  return m && m.role === 'assistant' ? m : null;
}

export function onEvent(ev) {
  if (!state.on || !ev || typeof ev !== 'object') return;
  const chat = typeof ev.chat === 'string' ? ev.chat : '';
  switch (ev.t) {
    case 'lost':
      if (state.busy) {
        state.status = 'соединение прервалось — ответ появится при следующем открытии';
        drawCard();
      }
      return;
    case 'start':
      if (state.myAsk && ev.id === state.myAsk) {
        state.chatId = chat;
        if (typeof ev.title === 'string') state.title = ev.title;
        state.myAsk = 0;
        $('aiTitle').textContent = state.title || 'Новый разговор';
        loadList();
      } else if (state.chatId && chat === state.chatId && !state.busy) {
        openTalk(chat, false, false);
      }
      return;
    case 'error':
      if ((state.myAsk && ev.id === state.myAsk) || (state.busy && state.chatId && chat === state.chatId)) {
        state.myAsk = 0;
        state.busy = false;
        state.msgs.push({ role: 'assistant', error: typeof ev.text === 'string' && ev.text ? ev.text : 'ошибка' });
        state.status = '';
        drawCard();
        say('разговоры: мозг ответил ошибкой');
      }
      return;
  }
  if (!state.chatId || chat !== state.chatId) return;
  const text = typeof ev.text === 'string' ? ev.text : '';
  switch (ev.t) {
    case 'status':
      state.status = text;
      drawProgress($('aiConv'));
      return;
    case 'delta': {
      state.busy = true;
      const last = lastAnswer();
      if (!last || !state.writing) {
        if (last) Object.assign(last, { text, partial: true });
        else state.msgs.push({ role: 'assistant', text, partial: true });
        state.status = '';
        drawCard();
        return;
      }
      Object.assign(last, { text, partial: true });
      const conv = $('aiConv');
      const follow = nearBottom(conv);
      fillAnswer(state.writing, last);
      state.status = '';
      drawProgress(conv);
      if (follow) conv.scrollTop = conv.scrollHeight;
      return;
    }
    case 'done': {
      state.busy = false;
      state.status = ev.stopped ? 'остановлено' : ev.contextLost ? 'прошлый контекст разговора потерялся' : '';
      let last = lastAnswer();
      if (!last) state.msgs.push((last = { role: 'assistant' }));
      Object.assign(last, { text, partial: false, model: ev.model, modelId: ev.modelId });
      drawCard();
      say('разговоры: ответ готов' + (ev.stopped ? ', остановлен' : ''));
      loadList();
      return;
    }
    case 'links': {
      const last = lastAnswer();
      if (!last) return;
      last.links = Array.isArray(ev.links) ? ev.links : [];
      drawCard();
    }
  }
}

// --- the panel's calls --------------------------------------------------------------------------------

let unlisten = null;

export async function tab(open) {
  if (!open) {
    if (!state.on) return;
    state.on = false;
    state.armed = null;
    const view = $('aiView');
    if (view) view.hidden = true;
    $('talks').hidden = true;
    if ($('aiNew')) $('aiNew').hidden = true;
    $('aiNote').hidden = true;
    slideIn();
    invoke('ai_close').catch(() => {});
    return;
  }
  if (state.on) return;
  state.on = true;
  build();
  if (!unlisten) unlisten = listen('ai', (e) => onEvent(e.payload));
  const note = $('aiNote');
  note.textContent = '';
  note.hidden = true;
  const asked = sessionEpoch();
  try {
    const me = await invoke('who');
    if (asked !== sessionEpoch()) return;
    state.me = me;
  } catch (e) {
    state.me = null;
    const text = String(e);
    note.textContent = text.includes('не вошли') ? 'Войди в мессенджер на вкладке «Чаты» — нейросеть работает после входа.' : text;
    note.hidden = false;
    return;
  }
  if (!state.on) return;
  if (!state.me?.port || !state.me?.owner) {
    note.textContent = !state.me?.port ? 'Нейросети для этого аккаунта пока не открыты.' : 'Разговоры с нейросетью пока только на телефоне.';
    note.hidden = false;
    drawList();
    return;
  }
  invoke('ai_open').catch((e) => setNote(String(e)));
  await loadList();
  if (!state.on) return;
  const first = state.items[0];
  if (state.chatId) {
    openTalk(state.chatId, false, false);
  } else if (first && hooks.now() - Date.parse(first.updated) < timings.recentMs) {
    openTalk(first.id, true, false);
  } else {
    Object.assign(state, { chatId: null, title: '', msgs: [], busy: false, myAsk: 0, status: '' });
    drawCard();
  }
  say('разговоры: вкладка открыта');
}

export function note() {
  if (!state.note || hooks.now() >= state.note.until) return '';
  return state.note.text;
}

export function escape() {
  if (!state.on) return false;
  const view = $('aiView');
  if (view && !view.hidden) {
    view.hidden = true;
    return true;
  }
  if (state.shown) {
    slideIn();
    return true;
  }
  return false;
}

// Signed out: the conversations and their pictures of the account that left go with its identity.
onSignedOut(() => {
  Object.assign(state, { me: null, items: [], armed: null, gone: null, note: null, chatId: null, title: '', msgs: [],
    busy: false, myAsk: 0, status: '', opening: null, writing: null });
  pics.clear();
  thumbs.clear();
});

export const Ai = { tab, note, escape, md };
