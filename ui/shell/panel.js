// The panel page's frame: the run-state poll, the sign-in screens, tabs, the card beside the column, holding
// and auto-hiding the panel, Esc and dragging the panel by its clock. What a tab or card shows belongs to
// the modules of its feature.
import { invoke, listen, oops, say } from '../common/journal.js';
import { errorText } from '../common/alert.js';
import { startKeyHint } from './keyhint.js';
import * as Look from '../common/look.js';
import { createUpdate } from './update.js';
import * as Feed from '../feed/feed.js';
import * as Composer from '../chat/composer.js';
import * as Pins from '../feed/pins.js';
import { Attach } from '../chat/attach.js';
import { ArtEdit } from '../chat/artedit.js';
import { Voice, wireRecord } from '../chat/voice.js';
import { Circle } from '../chat/circle.js';
import { Article } from '../chat/article.js';
import { Rich } from '../common/rich.js';
import { entry } from '../common/dom.js';
import { Photos } from '../chat/photos.js';
import { RichBar } from '../chat/richbar.js';
import { Todo } from '../chat/todo.js';
import { Emoji } from '../chat/emoji.js';
import { Menu } from '../common/menu.js';
import { MsgMenu } from '../chat/msgmenu.js';
import { Lists, page as listsPage } from '../lists/lists.js';
import { Calc } from '../lists/calc.js';
import { Peer } from '../sheet/peer.js';
import { Call } from '../calls/call.js';
import { Settings } from '../settings/settings.js';
import '../settings/aiset.js';
import * as Ai from '../ai/ai.js';
import * as News from '../ai/news.js';
import { Folders } from '../chats/folders.js';
import { Presence } from '../chats/presence.js';
import { NewChat } from '../chats/newchat.js';
import * as Krug from '../astro/krug.js';
import { startSky } from '../astro/sky.js';
import { Vault, hooks as vaultHooks } from '../vault/vault.js';
import { Link } from '../signin/link.js';
import { signedOut } from '../common/session.js';

export const PHASES = {
  starting: 'Запуск…',
  login: 'Нужен вход',
  syncing: 'Синхронизация…',
  need_key: 'Нужен ключ',
  ready: '',
};

export function phaseText(phase) {
  return Object.prototype.hasOwnProperty.call(PHASES, phase) ? PHASES[phase] : String(phase ?? '');
}

// id, title, and whether the tab exists only when its module reports it.
export const TABS = [
  ['ai', 'Разговоры с нейросетью', false],
  ['chats', 'Чаты', false],
  ['shop', 'Покупки', false],
  ['tasks', 'Задачи', false],
  ['tools', 'Инструменты', false],
  ['player', 'Плеер', false],
  ['feed', 'Лента', false],
  ['krug', 'Зодиакальный круг', true],
  ['vault', 'Сейф', true],
  ['settings', 'Настройки', false],
];
const DEFAULT_ORDER = TABS.map((t) => t[0]);
const KNOWN = new Set(DEFAULT_ORDER);

// The stored tab preference made whole: known ids only, "calc" read as "tools", missing ids in the default
// order, settings last and never off.
export function tabPref(stored) {
  const src = stored && typeof stored === 'object' ? stored : {};
  const fix = (id) => (id === 'calc' ? 'tools' : id);
  const off = [];
  for (const id of Array.isArray(src.off) ? src.off.map(fix) : []) {
    if (KNOWN.has(id) && id !== 'settings' && !off.includes(id)) off.push(id);
  }
  const order = [];
  for (const id of Array.isArray(src.order) ? src.order.map(fix) : []) {
    if (KNOWN.has(id) && id !== 'settings' && !order.includes(id)) order.push(id);
  }
  for (const id of DEFAULT_ORDER) if (id !== 'settings' && !order.includes(id)) order.push(id);
  order.push('settings');
  return { off, order };
}

// The value stored under `tabs`: null when it says nothing beyond the defaults.
export function tabPrefValue(pref) {
  const p = tabPref(pref);
  if (p.off.length === 0 && p.order.every((id, i) => id === DEFAULT_ORDER[i])) return null;
  return p;
}

// Visible tabs in order: not switched off, and gated ones only when reported.
export function visibleTabs(pref, reported) {
  const p = tabPref(pref);
  const gated = new Map(TABS.map((t) => [t[0], t[2]]));
  return p.order.filter((id) => !p.off.includes(id) && (!gated.get(id) || reported.has(id)));
}

// The next visible tab in a circle, down (+1) or up (-1).
export function stepTab(ids, current, dir) {
  if (ids.length === 0) return current;
  const at = ids.indexOf(current);
  if (at < 0) return ids[0];
  return ids[(at + dir + ids.length) % ids.length];
}

export function holdWanted({ pinned, open, released }) {
  return Boolean(pinned || (open && !released));
}

export function mayAutoHide({ shown, pinned, cardVisible, editing }) {
  return Boolean(shown && !pinned && !cardVisible && !editing);
}

// What decides whether the chat rows are drawn again.
export function rowsSignature(rows, online, drafts) {
  return JSON.stringify([rows || [], [...(online || [])].sort(), [...(drafts || [])].sort()]);
}

export const timings = { autoHideMs: 1800, wideWaitMs: 150, slideMs: 150, awayMs: 160, pollMs: 1000 };

// --- chat rows, until the chat-list module draws them --------------------------------------------------

const AVATAR_COLOURS = ['#d97757', '#5b8def', '#3fae8c', '#b36ae2', '#e0a43c', '#e0607e', '#4fb3c8', '#7f8ce0'];

export function avatarColour(id) {
  let h = 0;
  for (const c of String(id)) h = (h * 31 + c.codePointAt(0)) >>> 0;
  return AVATAR_COLOURS[h % AVATAR_COLOURS.length];
}

export function initial(name) {
  const first = [...String(name || '').trim()].find((c) => /[\p{L}\p{N}]/u.test(c));
  return first ? first.toUpperCase() : '#';
}

const fmtTime = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' });
const fmtDay = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short' });

export function rowTime(ts, now = new Date()) {
  if (!ts) return '';
  const d = new Date(ts);
  if (d.toDateString() === now.toDateString()) return fmtTime.format(d);
  return fmtDay.format(d).replace('.', '');
}

// --- the page ----------------------------------------------------------------------------------------

const CARDS = ['card', 'newsCard', 'playerCard', 'krugCard', 'setCard', 'aiCard', 'listCard'];
const ICONS = {
  ai: 'M12 3l2 5 5 2-5 2-2 5-2-5-5-2 5-2z',
  chats: 'M4 5h16v11H9l-5 4z',
  shop: 'M5 7h14l-1 12H6zM9 7a3 3 0 0 1 6 0',
  tasks: 'M5 6h2M5 12h2M5 18h2M10 6h9M10 12h9M10 18h9',
  tools: 'M6 4h12v16H6zM9 8h6M9 12h2M13 12h2M9 16h2M13 16h2',
  player: 'M9 18V6l10-2v12M9 18a3 3 0 1 1-3-3 3 3 0 0 1 3 3zM19 16a3 3 0 1 1-3-3 3 3 0 0 1 3 3z',
  feed: 'M5 5h14v14H5zM8 9h8M8 13h8M8 16h5',
  krug: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 3v18M3 12h18',
  vault: 'M5 10h14v10H5zM8 10V7a4 4 0 0 1 8 0v3',
  settings: 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2',
};

const svg = (path) => `<svg viewBox="0 0 24 24"><path d="${path}"/></svg>`;

const page = {
  snap: null,
  phase: '',
  answered: false,
  drawn: false,
  tab: 'chats',
  open: null,
  tabsOpen: false,
  pinned: false,
  released: false,
  held: false,
  panelShown: false,
  panelKnown: false,
  dragging: false,
  reported: new Set(),
  pref: null,
  signature: '',
  stateMark: '',
  lastActive: Date.now(),
  online: new Set(),
};

const $ = (id) => document.getElementById(id);

function visibleCard() {
  return CARDS.find((id) => {
    const el = $(id);
    return el && !el.hidden && !el.classList.contains('away');
  });
}

// Toasts and dialogs stand over the card they belong to, not across the card and the list: the card's place
// in the layout (without the slide it may be in) as page properties the styles read.
function placeOverCard() {
  const id = visibleCard();
  const el = id ? $(id) : null;
  const root = document.documentElement.style;
  if (!el || !el.offsetWidth) {
    for (const name of ['--over-x', '--over-r', '--over-mid']) root.removeProperty(name);
    return;
  }
  let x = 0;
  for (let n = el; n; n = n.offsetParent) x += n.offsetLeft || 0;
  const w = el.offsetWidth;
  root.setProperty('--over-x', x + 'px');
  root.setProperty('--over-r', Math.max(0, window.innerWidth - x - w) + 'px');
  root.setProperty('--over-mid', x + w / 2 + 'px');
}

// --- hold and auto-hide ------------------------------------------------------------------------------

function updateHold() {
  const on = holdWanted({ pinned: page.pinned, open: page.open, released: page.released });
  const pin = $('pin');
  pin.title = on ? 'Открепить панель' : 'Закрепить панель';
  pin.classList.toggle('on', on);
  if (on === page.held) return;
  page.held = on;
  invoke('hold', { on }).catch(() => {});
}

function onPin() {
  if (holdWanted(page)) {
    page.pinned = false;
    if (page.open) page.released = true;
  } else {
    page.pinned = true;
  }
  updateHold();
}

function editingNow() {
  const el = document.activeElement;
  if (!el) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable;
}

// Auto-hide looks again only when the quiet time may have run out: a hidden panel has nothing to watch
// until it is shown, and a held one is looked at once per quiet time.
let hideTimer = 0;

function armAutoHide() {
  clearTimeout(hideTimer);
  const left = page.lastActive + timings.autoHideMs - Date.now();
  hideTimer = page.panelShown ? setTimeout(autoHideCheck, Math.max(0, left)) : 0;
}

function active() {
  page.lastActive = Date.now();
  if (!hideTimer) armAutoHide();
}

function autoHideCheck() {
  hideTimer = 0;
  if (!page.panelShown) return;
  if (Date.now() - page.lastActive < timings.autoHideMs) return armAutoHide();
  if (mayAutoHide({ shown: page.panelShown, pinned: page.pinned, cardVisible: Boolean(visibleCard()),
    editing: editingNow() })) {
    page.lastActive = Date.now();
    invoke('hide').catch(() => {});
  }
  // Held, or the hiding not heard of yet: looked at again a quiet time later.
  hideTimer = setTimeout(autoHideCheck, timings.autoHideMs);
}

// --- side and clock ----------------------------------------------------------------------------------

function drawPlate() {
  const canvas = $('plate');
  const box = $('clock').getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(box.width * ratio));
  canvas.height = Math.max(1, Math.round(box.height * ratio));
  const g = canvas.getContext('2d');
  if (!g) return;
  const style = getComputedStyle(document.documentElement);
  g.scale(ratio, ratio);
  g.beginPath();
  g.roundRect(0.5, 0.5, box.width - 1, box.height - 1, 12);
  g.fillStyle = style.getPropertyValue('--bg').trim() || '#11131b';
  g.fill();
  g.strokeStyle = style.getPropertyValue('--line').trim() || 'rgba(255,255,255,0.08)';
  g.lineWidth = 1;
  g.stroke();
}

function setSide(side) {
  const right = side === 'right';
  const panel = $('panel');
  if (panel.classList.contains('right') !== right) panel.classList.toggle('right', right);
  drawPlate();
  placeOverCard();
}

// --- tabs --------------------------------------------------------------------------------------------

function tabTitle(id) {
  return (TABS.find((t) => t[0] === id) || [id, id])[1];
}

function buildTabs() {
  const box = $('tabsIn');
  box.textContent = '';
  for (const [id, title] of TABS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.tab = id;
    b.innerHTML = svg(ICONS[id]) + '<span></span>';
    b.lastChild.textContent = title;
    b.addEventListener('click', () => pickTab(id));
    box.appendChild(b);
  }
  applyTabs();
}

function applyTabs() {
  const ids = visibleTabs(page.pref, page.reported);
  const box = $('tabsIn');
  for (const id of tabPref(page.pref).order) {
    const b = box.querySelector(`[data-tab="${id}"]`);
    if (!b) continue;
    b.hidden = !ids.includes(id);
    box.appendChild(b);
  }
  $('tabs').style.height = ids.length * 36 + 9 + 'px';
  if (!ids.includes(page.tab)) pickTab(ids[0] || 'settings');
}

// The settings page's view of the tab choice: the tabs the user has (settings aside), in panel order.
export function tabRows() {
  const p = tabPref(page.pref);
  const gated = new Map(TABS.map((t) => [t[0], t[2]]));
  return p.order.filter((id) => id !== 'settings' && (!gated.get(id) || page.reported.has(id)))
    .map((id) => ({ id, title: tabTitle(id), on: !p.off.includes(id) }));
}

export const tabOrder = () => tabPref(page.pref).order;
export const tabsPref = () => tabPref(page.pref);

// Stores a new choice; the panel follows it once it is stored.
export async function setTabsPref(pref) {
  const value = tabPrefValue(pref);
  await invoke('set_pref', { key: 'tabs', value });
  page.pref = value;
  applyTabs();
}

export function reportTab(id, on) {
  if (on) page.reported.add(id);
  else page.reported.delete(id);
  applyTabs();
}

function setTabsOpen(open) {
  page.tabsOpen = open;
  $('tabs').hidden = !open;
}

function pickTab(id) {
  setTabsOpen(false);
  const leaving = page.tab;
  page.tab = id;
  $('tabIcon').innerHTML = svg(ICONS[id] || ICONS.chats);
  $('tabName').textContent = tabTitle(id);
  $('soon').hidden = true;
  $('tcol').hidden = id !== 'tools';
  if (id !== 'tools') setCalc(false);
  if (id !== leaving) Lists.tab(id);
  for (const b of $('tabsIn').children) b.classList.toggle('current', b.dataset.tab === id);
  if (leaving === 'chats' && id !== 'chats' && page.open) closeChat();
  $('scol').hidden = id !== 'settings';
  Settings.tab(id === 'settings');
  $('list').classList.toggle('bare', !visibleCard());
  News.tab(id === 'feed');
  Krug.tab(id === 'krug');
  Ai.tab(id === 'ai');
  NewChat.tab(id === 'chats' && signedIn(page.snap?.phase));
  Presence.screen();
  Vault.tab(id === 'vault');
  if (id === 'player' && leaving !== 'player') playerTab();
  if (page.snap) render(page.snap);
  else headerNote();
}

// The tools tab's calculator, expanded in place by its button.
function setCalc(on) {
  const btn = $('toolCalc');
  if ((btn.getAttribute('aria-expanded') === 'true') === on) return;
  btn.setAttribute('aria-expanded', String(on));
  Calc.tab(on);
}

function wireTabs() {
  const btn = $('tabsBtn');
  let hoverTimer = 0;
  let leaveTimer = 0;
  let openedByHover = 0;
  const inside = () => btn.matches(':hover') || $('tabs').matches(':hover');
  btn.addEventListener('pointerenter', (e) => {
    if (e.pointerType !== 'mouse') return;
    clearTimeout(leaveTimer);
    hoverTimer = setTimeout(() => {
      if (!page.tabsOpen) {
        setTabsOpen(true);
        openedByHover = Date.now();
      }
    }, 150);
  });
  const leave = (e) => {
    if (e.pointerType !== 'mouse') return;
    clearTimeout(hoverTimer);
    leaveTimer = setTimeout(() => { if (!inside()) setTabsOpen(false); }, 300);
  };
  btn.addEventListener('pointerleave', leave);
  $('tabs').addEventListener('pointerleave', leave);
  $('tabs').addEventListener('pointerenter', () => clearTimeout(leaveTimer));
  btn.addEventListener('click', () => {
    if (Date.now() - openedByHover < 500) return;
    setTabsOpen(!page.tabsOpen);
  });
  // While the drop-down is open a press outside only closes it.
  document.addEventListener('pointerdown', (e) => {
    if (!page.tabsOpen || $('tabs').contains(e.target) || btn.contains(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    setTabsOpen(false);
    document.addEventListener('click', (c) => { c.preventDefault(); c.stopPropagation(); },
      { capture: true, once: true });
  }, true);
  let lastWheel = 0;
  const wheel = (e) => {
    if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
    e.preventDefault();
    if (Date.now() - lastWheel < 250) return;
    lastWheel = Date.now();
    const id = stepTab(visibleTabs(page.pref, page.reported), page.tab, e.deltaY > 0 ? 1 : -1);
    if (id === page.tab) return;
    pickTab(id);
    say('вкладки: колесом на «' + id + '»');
  };
  btn.addEventListener('wheel', wheel, { passive: false });
  $('clock').addEventListener('wheel', wheel, { passive: false });
}

// --- cards -------------------------------------------------------------------------------------------

let wideWait = null;

function waitWide() {
  return new Promise((resolve) => {
    if (window.innerWidth > 600) return resolve();
    const done = () => {
      window.removeEventListener('resize', check);
      clearTimeout(timer);
      wideWait = null;
      resolve();
    };
    const check = () => { if (window.innerWidth > 600) done(); };
    const timer = setTimeout(done, timings.wideWaitMs);
    window.addEventListener('resize', check);
    wideWait = done;
  });
}

export async function showCard(id) {
  const el = $(id);
  for (const other of CARDS) {
    const o = $(other);
    if (other === id || o.hidden) continue;
    o.classList.add('still', 'away');
    o.hidden = true;
    o.classList.remove('still');
  }
  el.dataset.going = '';
  el.classList.add('away');
  el.hidden = false;
  $('list').classList.remove('bare');
  invoke('set_wide', { wide: true }).catch(() => {});
  await waitWide();
  void el.offsetWidth;
  el.classList.remove('away');
  placeOverCard();
}

export function hideCard(id) {
  const el = $(id);
  if (el.hidden) return;
  el.classList.add('away');
  el.dataset.going = '1';
  setTimeout(() => {
    if (el.dataset.going !== '1') return;
    el.dataset.going = '';
    el.hidden = true;
    if (!visibleCard() && CARDS.every((c) => $(c).hidden)) {
      $('list').classList.add('bare');
      invoke('set_wide', { wide: false }).catch(() => {});
    }
    placeOverCard();
  }, timings.awayMs);
}

// The card's header: photo, name and the status line; a click there opens the chat sheet.
function drawCardHead(row) {
  const ava = $('cardAva');
  ava.textContent = initial(row.name);
  ava.style.background = avatarColour(row.id);
  ava.classList.toggle('group', !row.dm);
  if (row.avatar) {
    const mxc = row.avatar;
    invoke('avatar', { mxc }).then((url) => {
      if (!url || !page.open || page.open.row.avatar !== mxc) return;
      const img = document.createElement('img');
      img.alt = '';
      img.src = String(url);
      ava.replaceChildren(img);
    }, () => {});
  }
  $('cardName').textContent = row.name;
  $('cardSub').textContent = subLine(row);
}

function subLine(row) {
  return row.saved ? '' : row.dm ? row.peer || '' : 'группа';
}

function openChat(row) {
  page.open = { id: row.id, name: row.name, row };
  page.released = false;
  drawCardHead(row);
  Peer.watch(row);
  Call.room(row);
  showCard('card');
  $('field').focus();
  updateHold();
  drawRows(true);
  Pins.reset(row.id);
  Composer.reset();
  Look.paint();
  Presence.head();
  // The feed empties itself, asks the core and shows a failed opening in its place.
  return Feed.openChat(row);
}

function closeChat() {
  if (!page.open) return;
  page.open = null;
  page.released = false;
  Peer.watch(null);
  Call.room(null);
  hideCard('card');
  updateHold();
  drawRows(true);
  Pins.reset();
  Composer.reset();
  Emoji.close();
  Feed.closeChat().finally(tick);
}

// --- what the feed asks of the page ------------------------------------------------------------------

let toastTimer = 0;

// A short notice above the field; `link` {word, run} turns that word of the text into a link that runs `run`.
export function toast(text, ms = 2500, link = null) {
  let el = $('toast');
  if (!el) {
    el = document.createElement('div');
    el.id = 'toast';
    el.className = 'toast';
    el.setAttribute('role', 'status');
    document.body.appendChild(el);
  }
  const at = link ? text.indexOf(link.word) : -1;
  if (at < 0) {
    el.textContent = text;
  } else {
    const a = document.createElement('a');
    a.textContent = link.word;
    a.addEventListener('click', (e) => {
      e.preventDefault();
      el.hidden = true;
      link.run();
    });
    el.replaceChildren(text.slice(0, at), a, text.slice(at + link.word.length));
  }
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, ms);
}

function drawTick(rowEl, tick) {
  const time = rowEl.querySelector('.rowTime');
  const old = time.querySelector('.tick');
  if (old) old.remove();
  if (!tick) return;
  const t = document.createElement('span');
  t.className = 'tick';
  t.textContent = tick === 2 ? '✓✓' : '✓';
  time.prepend(t);
}

// The open chat's row takes its tick from the feed's last item, not from the snapshot.
function rowTick(r) {
  const open = Feed.state.open;
  return open && open.room.id === r.id ? Feed.tickOf(open) : r.tick;
}

// The header line of a feature tab: its module's note while it lasts.
function headerNote() {
  const note = tabNote();
  if (note !== null) $('status').textContent = note;
}

// The status line of a feature tab that has one, else null.
function tabNote() {
  if (page.tab === 'ai') return Ai.note();
  if (page.tab === 'feed') return News.note();
  if (page.tab === 'krug') return Krug.note();
  if (page.tab === 'player') return player.note;
  return null;
}

// The player tab asks the player for its view; this build has none, and its answer says so in the status
// line for 4 s.
const player = { note: '', timer: 0 };
function playerTab() {
  invoke('player_view', { full: false, rescan: false, look: null }).then(() => {}, (e) => {
    player.note = errorText(e);
    clearTimeout(player.timer);
    player.timer = setTimeout(() => {
      player.note = '';
      if (page.tab === 'player') $('status').textContent = '';
    }, 4000);
    if (page.tab === 'player') $('status').textContent = player.note;
  });
}

function wireAi() {
  Ai.hooks.showCard = showCard;
  Ai.hooks.hideCard = hideCard;
  Ai.hooks.header = headerNote;
  News.hooks.showCard = showCard;
  News.hooks.hideCard = hideCard;
  News.hooks.header = headerNote;
  News.hooks.share = (text, tell) => MsgMenu.share(text, tell);
  News.hooks.copyLink = (url, tell) => MsgMenu.copyLink(url, 'Ссылка скопирована.', tell);
  News.hooks.ask = (head, text, buttons) => MsgMenu.ask(head, text, buttons);
  News.restore();
  Krug.init({ showCard, hideCard, showTab: reportTab, cardShown: (id) => visibleCard() === id });
}

function wireFeed() {
  Feed.hooks.form = () => document.querySelector('#card .composer');
  Feed.hooks.toast = toast;
  Feed.hooks.tick = (room) => {
    const box = $('rooms');
    const rowEl = box && [...box.querySelectorAll('.row')].find((el) => el.dataset.id === room);
    if (rowEl) drawTick(rowEl, rowTick({ id: room, tick: 0 }));
  };
  Feed.start($('feed'));
  Pins.start((event) => Feed.jumpTo(event));
  Composer.hooks.open = () => Feed.state.open;
  Composer.hooks.toast = toast;
  Composer.hooks.holdEnd = Feed.holdEnd;
  Composer.start({ field: $('field'), bar: $('composeBar'), barText: $('composeText'), cross: $('composeX'),
    send: $('sendBtn'), save: $('saveBtn') });
  RichBar.attach($('field'), document.querySelector('#card .composeRow'), { place: 'сообщение' });
  wireRecord({ btn: $('recBtn'), bar: $('recBar'), field: $('field'), send: $('sendBtn'),
    open: () => Feed.state.open, editing: () => Boolean(Composer.mode() && Composer.mode().kind === 'edit') });
  Composer.hooks.changed = () => Voice.sync();
  MsgMenu.page.circleDanger = (m) => Circle.danger(m);
  MsgMenu.page.savedRecording = (event, path) => Voice.saved(event, path);
  MsgMenu.page.transcript = (event) => Voice.transcript(event);
  MsgMenu.page.snap = () => page.snap;
  MsgMenu.page.openChat = (row) => openChat(row);
  MsgMenu.page.toast = toast;
  MsgMenu.page.face = (el, row) => {
    el.textContent = initial(row.name);
    el.style.background = avatarColour(row.id);
  };
  wireAttach();
  wireArticle();
}

// The page's context menu at a point: a title and rows {label, run, current, danger}.
function pageMenu(x, y, title, items, opener) {
  const rows = items.map((it) => Menu.act(null, it.label, it.run, Boolean(it.current), it.danger ? 'danger' : ''));
  if (opener && opener.stopPropagation) opener.stopPropagation();
  return Menu.show({ clientX: x, clientY: y }, [...(title ? [titleRow(title)] : []), ...rows]);
}

function titleRow(title) {
  const t = document.createElement('div');
  t.className = 'menuTitle';
  t.textContent = title;
  return t;
}

// What the chat sheet asks of the page.
function wirePeer() {
  Object.assign(Peer.hooks, {
    open: () => (page.open ? page.open.row : null),
    snap: () => page.snap,
    closeChat,
    notice: (text) => toast(text, 4000),
    face(el, id, name, avatar) {
      el.textContent = initial(name);
      el.style.background = avatarColour(id);
      if (!avatar) return;
      invoke('avatar', { mxc: avatar }).then((url) => {
        if (!url) return;
        const img = document.createElement('img');
        img.alt = '';
        img.src = String(url);
        el.replaceChildren(img);
      }, () => {});
    },
    wrote: () => ((Feed.state.open && Feed.state.open.items) || []).map((m) => m.sender),
    writeTo: (user) => MsgMenu.writeTo(user),
    ask: (title, text, buttons) => MsgMenu.ask(title, text, buttons),
    menu: pageMenu,
  });
  Peer.start();
  // A shelf entry jumps to its message, which the sheet would cover.
  Feed.hooks.closeSheet = () => Peer.hide(true);
  Call.start();
  Object.assign(Settings.hooks, {
    showCard, hideCard,
    toChats: () => pickTab('chats'),
    notice: (text) => toast(text, 4000),
    ask: (title, text, buttons) => MsgMenu.ask(title, text, buttons),
    openChat: (row) => openChat(row),
    tabs: { rows: tabRows, pref: tabsPref, set: setTabsPref },
    menu(el, title, items, opener) {
      const r = el.getBoundingClientRect();
      pageMenu(r.left, r.bottom + 4, title, items, opener);
    },
  });
  Settings.start();
}

// What the folders, presence and new-chat modules ask of the page.
function wireChats() {
  Object.assign(Folders.hooks, {
    invoke, snap: () => page.snap, closeChat,
    open: () => (page.open ? { room: page.open.row } : null),
    ask: (title, text, buttons) => MsgMenu.ask(title, text, buttons),
  });
  Folders.init(() => {
    drawRows(true);
    if (page.snap) render(page.snap);
  });
  $('rooms').addEventListener('scroll', onRoomsScroll, { passive: true });
  Object.assign(Presence.hooks, {
    invoke, snap: () => page.snap, tab: () => page.tab, online: page.online,
    open: () => (page.open ? { room: page.open.row } : null),
    redraw: () => drawRows(true),
    line: (text) => {
      if (page.open) $('cardSub').textContent = text || subLine(page.open.row);
    },
  });
  Presence.start();
  Object.assign(NewChat.hooks, {
    invoke, snap: () => page.snap, openChat: (row) => openChat(row), toast,
    person: (...args) => Peer.kit.person(...args),
  });
}

function wireAttach() {
  const field = $('field');
  Attach.page.open = () => Feed.state.open;
  Attach.page.field = () => field;
  Attach.clipMenu($('clip'), $('clipMenu'), [['Фото', Attach.pickPhotos], ['Файл', Attach.pickFiles],
    ['Статья', () => { if (Attach.page.openArticle) Attach.page.openArticle([]); }], ['Список', () => Todo.create()]]);
  field.addEventListener('paste', (e) => {
    const data = e.clipboardData;
    if (!data) return;
    const text = data.getData('text/plain');
    const html = data.getData('text/html');
    const sel = getSelection();
    const at = sel.rangeCount ? sel.getRangeAt(0).cloneRange() : null;
    if (Attach.pasteChat(data, () => pasteIntoField(field, text, html, at))) e.preventDefault();
  });
  // Text dragged onto the field goes in at the drop point as a paste would.
  field.addEventListener('drop', (e) => {
    const data = e.dataTransfer;
    if (!data || [...(data.types || [])].includes('Files')) return;
    const text = data.getData('text/plain');
    if (!text) return;
    e.preventDefault();
    const at = document.caretRangeFromPoint ? document.caretRangeFromPoint(e.clientX, e.clientY) : null;
    pasteIntoField(field, text, data.getData('text/html'), at);
  });
  const card = $('card');
  let target = null;
  const mark = (el) => {
    if (target === el) return;
    if (target) target.classList.remove('drop');
    target = el;
    if (target) target.classList.add('drop');
  };
  // The shell tells where files are dragged and hands their paths on the drop; the page's own drag events
  // only keep the engine from opening the files itself.
  listen('drag', (e) => {
    const d = e.payload || {};
    if (d.kind === 'over') mark(Attach.dropTarget(card, d.x, d.y));
    else if (d.kind === 'leave') mark(null);
    else if (d.kind === 'drop') {
      mark(null);
      Attach.dropped(card, Array.isArray(d.paths) ? d.paths : [], d.x, d.y);
    }
  });
  const files = (e) => [...(e.dataTransfer.types || [])].includes('Files');
  for (const kind of ['dragenter', 'dragover', 'drop']) {
    card.addEventListener(kind, (e) => { if (files(e)) e.preventDefault(); });
  }
}

// Text pasted into the message field: with the structure of an article it opens the article card,
// otherwise it goes in at the caret with its inline formatting.
export function pasteIntoField(field, text, html, at) {
  const { structured, model, blocks } = ArtEdit.pasteModel(text, html);
  if (!model.t) return;
  const c = Article.counts(blocks);
  say('вставка: HTML ' + (html ? 'да' : 'нет') + (structured ? ' (со строением)' : '') + ', длина ' +
    model.t.length + ', оформления ' + model.sp.length + ', теги ' + ArtEdit.tags(html) + '; таблиц ' + c.tables +
    ', пунктов ' + c.items + ', заголовков ' + c.heads + ' — ' + (c.article ? 'в статью' : 'в поле'));
  if (c.article) {
    ArtEdit.openArticle(blocks);
    return;
  }
  const nodes = Rich.toDom(structured ? Rich.pasted(text, html) : model);
  let range = at && field.contains(at.startContainer) ? at : null;
  if (!range) {
    range = document.createRange();
    range.selectNodeContents(field);
    range.collapse(false);
  }
  range.deleteContents();
  const frag = document.createDocumentFragment();
  frag.append(...nodes);
  const last = frag.lastChild;
  range.insertNode(frag);
  if (last) {
    range.setStartAfter(last);
    range.collapse(true);
  }
  field.focus();
  const s = getSelection();
  s.removeAllRanges();
  s.addRange(range);
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

// The article card over the open chat.
function wireArticle() {
  Object.assign(ArtEdit.page, {
    open: () => Feed.state.open,
    title: () => (page.open ? page.open.name : ''),
    cover(on) {
      $('card').classList.toggle('writing', on);
      if (!on && Feed.state.open) Feed.drawFeed();
    },
    redraw: () => drawRows(true),
    field: () => $('field'),
  });
}

// --- rendering ---------------------------------------------------------------------------------------

// Each drawn row's element and what it was drawn from, by room id: a new list redraws only the rows whose
// drawing changed and moves the others into place.
const drawnRows = new Map();

function rowKey(r) {
  const open = Boolean(page.open && page.open.id === r.id);
  const online = Boolean(r.peer && page.online.has(r.peer));
  return JSON.stringify([r, open, online, rowTime(r.ts), rowTick(r), ArtEdit.drafts.get(r.id) ?? null]);
}

function drawRow(r) {
  const row = document.createElement('div');
  row.className = 'row' + (page.open && page.open.id === r.id ? ' open' : '');
  row.dataset.id = r.id;
  row.innerHTML = '<div class="ava"></div><div class="rowMain"><div class="rowTop"><span class="rowName">' +
    '</span><span class="rowTime"></span></div><div class="rowBottom"><span class="rowLast"></span></div></div>';
  const ava = row.querySelector('.ava');
  ava.textContent = initial(r.name);
  ava.style.background = avatarColour(r.id);
  ava.classList.toggle('group', !r.dm);
  if (r.peer && page.online.has(r.peer)) {
    const dot = document.createElement('span');
    dot.className = 'onlineDot';
    dot.title = 'В сети';
    row.appendChild(dot);
  }
  row.querySelector('.rowName').textContent = r.name;
  const time = row.querySelector('.rowTime');
  time.textContent = rowTime(r.ts);
  drawTick(row, rowTick(r));
  const draft = ArtEdit.drafts.get(r.id);
  const last = row.querySelector('.rowLast');
  if (draft !== undefined && !(r.unread > 0)) {
    last.replaceChildren(Object.assign(document.createElement('span'), { className: 'rowDraft',
      textContent: 'Черновик статьи:' }), ' ' + draft);
  } else last.textContent = r.last || '';
  if (r.unread > 0) {
    const u = document.createElement('span');
    u.className = 'unread';
    u.textContent = r.unread > 99 ? '99+' : String(r.unread);
    row.querySelector('.rowBottom').appendChild(u);
  }
  row.addEventListener('click', (e) => {
    e.stopPropagation();
    if (page.open && page.open.id === r.id) return;
    openChat(r);
  });
  row.addEventListener('contextmenu', (e) => Folders.roomMenu(e, r));
  return row;
}

// The row of `r`: the one drawn before while its drawing is the same, else a new one. A row that cannot be
// drawn shows only its name, or is left out: one bad row never keeps the others off the list.
function rowFor(r, next) {
  try {
    const key = rowKey(r);
    const held = drawnRows.get(r.id);
    if (held && held.key === key && !next.has(r.id)) {
      next.set(r.id, held);
      return held.el;
    }
    const el = entry('чаты', r.id, () => drawRow(r), () => (typeof r.name === 'string' ? r.name : ''));
    if (el && !next.has(r.id)) next.set(r.id, { key, el });
    return el;
  } catch (e) {
    oops('строка чата не нарисована: ' + String(e && e.message ? e.message : e));
    return null;
  }
}

// A long list draws only the rows about the part it shows; the box's padding stands for the others, so its
// height and scroll stay those of the whole list. A shorter list is drawn whole.
export const longList = { rows: 200, around: 30 };
let rowPitch = 0;
let drawnWindow = '';

function rowWindow(count, box) {
  if (count <= longList.rows) return [0, count];
  const pitch = rowPitch || 60;
  const shown = box.clientHeight || 1000;
  const first = Math.max(0, Math.floor(box.scrollTop / pitch) - longList.around);
  const last = Math.min(count, Math.ceil((box.scrollTop + shown) / pitch) + longList.around);
  return [first, last];
}

function placeWindow(box, count, [first, last]) {
  const pitch = rowPitch || 60;
  box.style.paddingTop = first > 0 ? first * pitch + 'px' : '';
  box.style.paddingBottom = last < count ? 'calc(8px + ' + (count - last) * pitch + 'px)' : '';
}

// Scrolling a long list draws the rows that come into reach, once a frame at most.
let windowFrame = 0;
function onRoomsScroll() {
  if (windowFrame || !page.snap) return;
  windowFrame = requestAnimationFrame(() => {
    windowFrame = 0;
    const rows = Folders.filter(page.snap);
    if (rows.length > longList.rows && rowWindow(rows.length, $('rooms')).join() !== drawnWindow) drawRows(true);
  });
}

// The rows the list draws from, as the last run state gave them and the folder chosen keeps them.
export function shownRows() {
  return page.snap ? Folders.filter(page.snap) : [];
}

function drawRows(force) {
  const rows = shownRows();
  const sig = rowsSignature(rows, page.online, [...ArtEdit.drafts].map(([id, line]) => id + ' ' + line)) +
    (page.open ? page.open.id : '');
  if (!force && sig === page.signature) return Folders.draw(true);
  page.signature = sig;
  const box = $('rooms');
  box.dataset.rows = String(rows.length);
  if (rows.length === 0) {
    drawnRows.clear();
    drawnWindow = '';
    placeWindow(box, 0, [0, 0]);
    box.textContent = '';
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = 'Чатов пока нет';
    box.appendChild(p);
    return Folders.draw(true);
  }
  const next = new Map();
  const els = [];
  const reach = rowWindow(rows.length, box);
  for (const r of rows.slice(reach[0], reach[1])) {
    const el = r && typeof r === 'object' ? rowFor(r, next) : null;
    if (el) els.push(el);
  }
  drawnRows.clear();
  for (const [id, held] of next) drawnRows.set(id, held);
  // What is no longer listed goes; what stays is only moved where its place changed.
  const keep = new Set(els);
  for (const el of [...box.children]) if (!keep.has(el)) el.remove();
  els.forEach((el, i) => {
    if (box.children[i] !== el) box.insertBefore(el, box.children[i] || null);
  });
  if (els.length && els[0].offsetHeight > 0) rowPitch = els[0].offsetHeight;
  drawnWindow = reach.join();
  placeWindow(box, rows.length, reach);
  // The first rows on screen, for the restart's timings.
  if (!page.drawn) {
    page.drawn = true;
    performance.mark('drelt-rows');
  }
  Folders.draw(true);
}

// The phases with an account: its rows and its "+" show.
const signedIn = (phase) => ['ready', 'need_key', 'syncing'].includes(phase);

// The status line of the current tab; a note that ran out meanwhile leaves it.
function drawStatus(phase) {
  const chats = page.tab === 'chats';
  const folderNote = chats || page.tab === 'settings' ? Folders.note() : '';
  const text = folderNote || (chats ? phaseText(phase) : tabNote() ?? '');
  const status = $('status');
  if (status.textContent !== text) status.textContent = text;
}

export function render(snap) {
  page.snap = snap;
  Settings.snap(snap);
  Call.snap(snap);
  const phase = snap.phase;
  const chats = page.tab === 'chats';
  drawStatus(phase);
  $('noLink').hidden = !(chats && snap.offline === true);
  Link.snap(snap, chats);
  $('keys').hidden = !(chats && phase === 'need_key');
  if (phase === 'need_key' && snap.error && !$('keyErr').textContent) $('keyErr').textContent = snap.error;
  if (phase === 'login' && snap.error) $('loginErr').textContent = snap.error;
  const withRows = chats && signedIn(phase);
  $('rooms').hidden = !withRows;
  // A new chat needs an account: the "+" waits for the sign-in.
  if (chats) NewChat.tab(withRows);
  if (page.open) {
    const row = (snap.rooms || []).find((r) => r.id === page.open.id);
    if (row && (row.name !== page.open.name || row.avatar !== page.open.row.avatar || row.real !== page.open.row.real)) {
      page.open.name = row.name;
      page.open.row = row;
      drawCardHead(row);
      Peer.live(row);
    }
  }
  if (withRows) drawRows(false);
  else Folders.draw(false);
  if (phase === 'login' && page.phase && page.phase !== 'login') {
    page.phase = phase;
    // Signed out: the sign-in form and its notice live on the chats tab (picking it draws this snapshot
    // there). Picked before the circle's and the vault's tabs go, so their going does not fall back to
    // the first tab.
    if (page.tab !== 'chats') pickTab('chats');
    // Nothing of one account stays on the screen, or in a module, for the next one: the open chat closes
    // and every module that keeps account data resets, whichever tab was on screen.
    closeChat();
    signedOut();
    page.signature = '';
  }
  // For the sign-in's timings.
  if (phase === 'syncing' && page.phase === 'login') performance.mark('drelt-syncing');
  page.phase = phase;
  if (phase === 'ready') {
    Krug.check();
    Vault.check();
  }
}

// The run state, asked with the mark of the snapshot drawn last: while nothing moved the program answers
// the mark alone, so a quiet poll is neither sent whole, parsed nor drawn (only the status line, whose notes
// run out, is looked at). An answer without a mark is a snapshot of its own.
async function tick() {
  try {
    const answer = await invoke('state', { since: page.snap ? page.stateMark : '' });
    if (!page.answered) {
      page.answered = true;
      performance.mark('drelt-first-state');
    }
    if (!answer || typeof answer.mark !== 'string') {
      page.stateMark = '';
      return render(answer);
    }
    if (answer.snap === undefined) {
      if (page.snap) drawStatus(page.snap.phase);
      return;
    }
    page.stateMark = answer.mark;
    render(answer.snap);
  } catch (e) {
    page.stateMark = '';
    $('status').textContent = String(e);
  }
}

// `tick` once every `timings.pollMs` (tests shorten it; a new value holds from the next round).
let pollTimer = 0;
let pollEvery = 0;

function poll() {
  if (pollEvery !== timings.pollMs) {
    clearInterval(pollTimer);
    pollEvery = timings.pollMs;
    pollTimer = setInterval(poll, pollEvery);
  }
  tick();
}

// The run state at once and then every `ms` until `done(snap)` holds or `rounds` have gone by; the
// once-a-second poll goes on beside it.
function pollFast(done, ms, rounds) {
  let n = 0;
  let asking = false;
  const ask = () => {
    if ((page.snap && done(page.snap)) || ++n > rounds) return clearInterval(fast);
    if (asking) return;
    asking = true;
    tick().finally(() => { asking = false; });
  };
  const fast = setInterval(ask, ms);
  ask();
}

// While the core is still starting, so a restart's stored rows show as soon as the core has them rather
// than at the next once-a-second poll.
function firstState() {
  pollFast((snap) => snap.phase !== 'starting', 50, 100);
}

// After a sign-in, until the first sync's rows are there (an account without chats stops after 30 s).
function firstRows() {
  pollFast((snap) => (snap.rooms || []).length > 0, 100, 300);
}

// --- sign-in forms -----------------------------------------------------------------------------------

function wireForm(formId, btnId, errId, fieldIds, cmd, args, secretId, done = () => {}) {
  $(formId).addEventListener('submit', async (e) => {
    e.preventDefault();
    const btn = $(btnId);
    btn.disabled = true;
    performance.mark(`drelt-${cmd}`);
    $(errId).textContent = '';
    try {
      await invoke(cmd, args(...fieldIds.map((f) => $(f).value)));
      $(secretId).value = '';
      done();
    } catch (err) {
      $(errId).textContent = String(err);
    }
    btn.disabled = false;
    tick();
  });
}

// --- dragging by the clock ---------------------------------------------------------------------------

function wireDrag() {
  const clockEl = $('clock');
  let frame = 0;
  let lastX = 0;
  const end = () => {
    if (!page.dragging) return;
    page.dragging = false;
    // A movement still waiting for its frame goes first, so the release lands where the pointer is.
    if (frame) {
      cancelAnimationFrame(frame);
      frame = 0;
      invoke('drag_move', { x: lastX }).then(setSide, () => {});
    }
    invoke('drag_end').catch(() => {});
  };
  clockEl.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('button') || e.target.closest('#weather')) return;
    clockEl.setPointerCapture(e.pointerId);
    page.dragging = true;
    invoke('drag_start', { x: Math.round(e.clientX) }).catch(() => {});
  });
  clockEl.addEventListener('pointermove', (e) => {
    if (!page.dragging) return;
    if ((e.buttons & 1) === 0) return end();
    lastX = Math.round(e.clientX);
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (!page.dragging) return;
      invoke('drag_move', { x: lastX }).then(setSide, () => {});
    });
  });
  clockEl.addEventListener('pointerup', end);
  clockEl.addEventListener('pointercancel', end);
  window.addEventListener('blur', end);
  document.addEventListener('dragstart', (e) => e.preventDefault());
}

// --- Esc and clicks on the column --------------------------------------------------------------------

// The modules' own Esc, in the page's order; the first that had something open takes the key.
const ESCAPES = [() => Folders.escape(), () => Menu.close(), () => MsgMenu.escape(), () => NewChat.escape(),
  () => Emoji.escape(), () => Todo.escape(), () => ArtEdit.escape(), () => Attach.escape(), () => Photos.escape(),
  () => Calc.escape(), () => Lists.escape(), () => Peer.escape(), () => News.escape(), () => Krug.escape(),
  () => Ai.escape(), () => page.tab === 'settings' && Settings.escape(), () => ArtEdit.closeArticle()];

function onKey(e) {
  if (e.key !== 'Escape') return;
  for (const escape of ESCAPES) if (escape()) return;
  if (Composer.escape()) return;  // ends a reply or an edit
  if (page.tabsOpen) return setTabsOpen(false);
  if (page.open) return closeChat();
  invoke('hide').catch(() => {});
}

function onColumnClick(e) {
  const t = e.target;
  if (t.closest('.row, button, input, form, a')) return;
  if (!(t === $('list') || t.classList.contains('rows'))) return;
  if (page.tab === 'chats' && page.open) closeChat();
  else if (page.tab === 'settings') Settings.hide();
  else {
    const card = visibleCard();
    if (!card) return;
    hideCard(card);
  }
  say('карточка «' + page.tab + '» скрыта щелчком по колонке');
}

// --- start -------------------------------------------------------------------------------------------

// The update button's module, once the page started.
export let Update = null;

async function start() {
  performance.mark('drelt-start');
  listen('panel', (e) => {
    page.panelKnown = true;
    page.panelShown = e.payload === true;
    active();
    armAutoHide();
    Presence.panel(page.panelShown);
  });
  listen('open_chats', () => { if (page.tab !== 'chats') pickTab('chats'); });
  listen('open_room', () => {});
  Update = createUpdate({ invoke, listen, toast, say });
  Settings.hooks.update = Update;
  Update.on(() => Settings.updated());
  startKeyHint({ invoke, listen, say, oops });
  Look.start({ invoke, say, alert: (title, text) => toast(title + ': ' + text, 4000), openRoom: () => page.open?.id });
  invoke('shown').then((v) => {
    if (page.panelKnown) return;
    page.panelShown = v === true;
    armAutoHide();
  }, () => {});

  Link.hooks.notice = (text) => toast(text, 8000);
  listsPage.showCard = showCard;
  listsPage.hideCard = hideCard;
  Lists.start();
  vaultHooks.showTab = reportTab;
  Vault.start();
  $('toolCalc').addEventListener('click', () => setCalc($('toolCalc').getAttribute('aria-expanded') !== 'true'));
  wireAi();
  wireChats();
  buildTabs();
  wireTabs();
  wireFeed();
  wirePeer();
  wireDrag();
  wireForm('login', 'loginBtn', 'loginErr', ['user', 'password'], 'login',
    (user, password) => ({ user, password }), 'password', firstRows);
  wireForm('keys', 'keyBtn', 'keyErr', ['key'], 'recover', (key) => ({ key }), 'key');
  $('pin').addEventListener('click', onPin);
  $('back').addEventListener('click', closeChat);
  $('list').addEventListener('click', onColumnClick);
  document.addEventListener('keydown', onKey);
  for (const ev of ['pointermove', 'pointerdown', 'keydown', 'wheel', 'focusin', 'focusout'])
    document.addEventListener(ev, active, { capture: true, passive: true });

  try {
    page.pref = ((await invoke('prefs')) || {}).tabs || null;
  } catch {
    page.pref = null;
  }
  applyTabs();
  pickTab('chats');
  try {
    setSide(await invoke('side'));
  } catch {
    setSide('right');
  }
  startSky();
  firstState();
  pollEvery = timings.pollMs;
  pollTimer = setInterval(poll, pollEvery);
  $('status').textContent = phaseText('starting');
  window.addEventListener('resize', drawPlate);
  window.addEventListener('resize', placeOverCard);
  if (window.ResizeObserver) {
    const sized = new ResizeObserver(placeOverCard);
    for (const id of CARDS) if ($(id)) sized.observe($(id));
  }
  // The plate is painted in the theme's colours, so every change of theme or colour paints it again.
  if (window.MutationObserver) {
    new window.MutationObserver(drawPlate).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ['data-theme', 'style'],
    });
  }
  document.documentElement.dataset.ready = '1';
  performance.mark('drelt-ready');
}

if (typeof document !== 'undefined' && globalThis.__DRELT__) start();
