// The voice player of a voice note: its wave, its length, and the sound fetched through voice_file; beside
// the wave, the speech-to-text button «Т» (the transcript kept on this computer) or, for a call recording,
// the minutes button «П» (the minutes built by the owner's AI server, with their progress).
import { invoke, listen, oops, say } from '../common/journal.js';
import { hooks } from '../feed/feed.js';
import { Attach, DANGER, errorText } from './attach.js';
import { node, button, svgIcon } from '../common/dom.js';
import { clean } from '../common/clean.js';
import { md } from '../ai/ai.js';
import { onSignedOut } from '../common/session.js';

function toast(text, ms) {
  if (hooks.toast) hooks.toast(text, ms);
}

export const SPEEDS = [1, 1.5, 2, 2.5];
export const BARS = 40;
export const PLAYED = 'dev.drelt.played';
const KEEP_FILES = 8;

// Local storage that may refuse: a refusal only forgets.
export const store = {
  get(k) {
    try {
      return localStorage.getItem(k);
    } catch {
      return null;
    }
  },
  set(k, v) {
    try {
      localStorage.setItem(k, v);
    } catch {
      // kept for this session only
    }
  },
  drop(k) {
    try {
      localStorage.removeItem(k);
    } catch {
      // nothing to forget
    }
  },
};

// The bar heights of a wave: each bar the loudest of its share of the values.
export function bars(wave) {
  const n = Array.isArray(wave) ? wave.length : 0;
  return Array.from({ length: BARS }, (_, i) => {
    if (!n) return 0.15;
    const a = Math.floor((i * n) / BARS);
    const b = Math.max(a + 1, Math.floor(((i + 1) * n) / BARS));
    let v = 0;
    for (let j = a; j < b && j < n; j++) v = Math.max(v, Number(wave[j]) || 0);
    return Math.min(1, v);
  });
}

export function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

export function speed() {
  const v = Number(store.get('vspeed'));
  return SPEEDS.includes(v) ? v : 1;
}

const speedText = (v) => String(v).replace('.', ',') + '×';
export const keyOf = (m) => m.event || m.id;

// The page's link to the circles: starting one stops the other.
export const link = { stopCircle: null };

const drawn = new Map();   // key -> the players drawn for it
const files = new Map();   // JSON of the source -> the pending or loaded data URL
const reacting = new Set();
let cur = null;            // {key, m, audio, loading}

// A file of the core by its source, the last `keep` kept; a failure is forgotten so the next click asks again.
export function cachedFile(cache, cmd, src, keep) {
  const k = JSON.stringify(src);
  if (!cache.has(k)) {
    const got = invoke(cmd, { src });
    cache.set(k, got);
    got.catch(() => cache.delete(k));
    while (cache.size > keep) cache.delete(cache.keys().next().value);
  }
  return cache.get(k);
}

const fileOf = (src) => cachedFile(files, 'voice_file', src, KEEP_FILES);

// --- what is remembered -----------------------------------------------------------------------------------

function remembered(m) {
  if (!m.event) return null;
  const v = Number(store.get('vpos:' + m.event));
  return v > 0 ? v : null;
}

function remember(m, pos, dur) {
  if (!m.event) return;
  const near = pos < 0.5 || (dur > 0 && pos > dur - 0.5);
  if (near) store.drop('vpos:' + m.event);
  else store.set('vpos:' + m.event, pos.toFixed(1));
}

function heardSince() {
  let v = Number(store.get('heard-since'));
  if (!v) {
    v = Date.now();
    store.set('heard-since', String(v));
  }
  return v;
}

const isVoice = (m) => Boolean(m.audio && m.audio.voice && !m.audio.rec);

export function heard(m) {
  if (!isVoice(m) || !(Number(m.ts) > heardSince())) return true;
  if (m.listened) return true;
  return !m.own && store.get('heard:' + keyOf(m)) !== null;
}

// Another's voice message began to play: heard here, and once the sender is told.
function heardNow(m) {
  if (m.own || !isVoice(m)) return;
  const key = keyOf(m);
  if (store.get('heard:' + key) === null) {
    store.set('heard:' + key, '1');
    say('голосовое прослушано');
  }
  paint(key);
  if (!m.event || m.listened || store.get('heard-go:' + key) !== null || reacting.has(key)) return;
  reacting.add(key);
  invoke('react', { id: m.id, key: PLAYED }).then(() => store.set('heard-go:' + key, '1'), () => {})
    .finally(() => reacting.delete(key));
}

// --- playing ----------------------------------------------------------------------------------------------

function duration(m, audio) {
  if (audio && Number.isFinite(audio.duration) && audio.duration > 0) return audio.duration;
  return ((m.audio && m.audio.ms) || 0) / 1000;
}

function paint(key) {
  const current = cur && cur.key === key ? cur : null;
  for (const p of drawn.get(key) || []) {
    const audio = current ? current.audio : null;
    const dur = duration(p.m, audio);
    const rem = remembered(p.m);
    const pos = audio ? audio.currentTime : rem || 0;
    const played = dur > 0 ? Math.round((pos / dur) * BARS) : 0;
    p.bars.forEach((b, i) => b.classList.toggle('played', i < played));
    p.time.textContent = current || rem !== null ? clock(pos) + ' / ' + clock(dur) : clock(dur);
    if (p.dot) p.dot.hidden = heard(p.m);
    p.speed.textContent = speedText(speed());
    p.speed.style.visibility = audio ? 'visible' : 'hidden';
    const on = Boolean(audio && !audio.paused);
    p.play.title = on ? 'Пауза' : 'Слушать';
    p.play.textContent = on ? '❚❚' : '▶';
  }
}

export function nextSpeed() {
  const v = SPEEDS[(SPEEDS.indexOf(speed()) + 1) % SPEEDS.length];
  store.set('vspeed', String(v));
  if (cur && cur.audio) cur.audio.playbackRate = v;
  for (const key of drawn.keys()) paint(key);
  return v;
}

async function begin(m, audio) {
  audio.playbackRate = speed();
  try {
    await audio.play();
  } catch (e) {
    toast('Не играет: ' + (e && e.message ? e.message : String(e)), 4000);
    oops('голосовое не заиграло: ' + (e && e.name ? e.name : 'ошибка') + (audio.error ? ', код ' + audio.error.code : ''));
  }
  if (!audio.paused) heardNow(m);
  paint(keyOf(m));
}

// Stops what plays, its place remembered.
export function stop() {
  if (!cur) return;
  const { key, m, audio } = cur;
  cur = null;
  if (audio) {
    audio.pause();
    remember(m, audio.currentTime, duration(m, audio));
  }
  paint(key);
}

export async function toggle(m, fraction) {
  const key = keyOf(m);
  if (cur && cur.key === key) {
    if (cur.loading) return;
    const audio = cur.audio;
    if (fraction !== undefined) {
      audio.currentTime = fraction * duration(m, audio);
      if (audio.paused) await begin(m, audio);
      else paint(key);
      return;
    }
    if (audio.paused) return begin(m, audio);
    audio.pause();
    remember(m, audio.currentTime, duration(m, audio));
    return paint(key);
  }
  stop();
  if (link.stopCircle) link.stopCircle();
  const mine = { key, m, audio: null, loading: true };
  cur = mine;
  paint(key);
  let url;
  try {
    url = await fileOf(m.audio.src);
  } catch (err) {
    if (cur === mine) cur = null;
    paint(key);
    const d = DANGER.exec(errorText(err));
    if (d) Attach.danger(d[1]);
    else toast('Голосовое не загрузилось', 4000);
    return;
  }
  if (cur !== mine) return;
  const audio = new Audio(url);
  audio.preservesPitch = true;
  mine.audio = audio;
  mine.loading = false;
  audio.addEventListener('timeupdate', () => paint(key));
  audio.addEventListener('ended', () => {
    if (m.event) store.drop('vpos:' + m.event);
    if (cur === mine) cur = null;
    paint(key);
  });
  const dur = duration(m, null);
  const rem = remembered(m) || 0;
  audio.currentTime = fraction !== undefined ? fraction * dur : dur > 0 ? Math.min(rem, dur) : rem;
  await begin(m, audio);
}

export const Voice = {
  player(m) {
    const a = m.audio || {};
    heardSince();
    const key = keyOf(m);
    const box = node('div', 'voice');
    const play = button('voicePlay', '', '▶');
    play.title = 'Слушать';
    const wave = node('div', 'voiceWave');
    const barEls = bars(a.wave).map((v) => {
      const bar = node('span', 'voiceBar');
      bar.style.height = Math.round(3 + v * 19) + 'px';
      wave.appendChild(bar);
      return bar;
    });
    const line = node('div', 'voiceLine');
    const time = node('span', 'voiceLen');
    line.appendChild(time);
    const dot = isVoice(m) ? node('span', 'voiceDot') : null;
    if (dot) line.appendChild(dot);
    const speedEl = node('span', 'voiceSpeed');
    speedEl.addEventListener('pointerdown', (e) => {
      e.stopPropagation();
      e.preventDefault();
      nextSpeed();
    });
    line.appendChild(speedEl);
    const middle = node('div', 'voiceMid');
    middle.append(wave, line);
    box.append(play, middle);
    const outer = node('div', 'voiceBox');
    outer.appendChild(box);
    if (!a.voice || a.rec) outer.appendChild(nameOf(m));
    if (!drawn.has(key)) drawn.set(key, []);
    drawn.get(key).push({ m, play, bars: barEls, time, dot, speed: speedEl });
    play.addEventListener('click', (e) => {
      e.stopPropagation();
      toggle(m);
    });
    wave.addEventListener('click', (e) => {
      e.stopPropagation();
      const r = wave.getBoundingClientRect();
      toggle(m, r.width > 0 ? Math.max(0, Math.min(1, (e.clientX - r.left) / r.width)) : 0);
    });
    const event = m.event;
    if (event && a.rec) {
      const p = { btn: aiButton('vproto'), text: node('div', 'vptext') };
      p.text.hidden = true;
      box.appendChild(p.btn);
      outer.appendChild(p.text);
      p.btn.addEventListener('click', (e) => {
        e.stopPropagation();
        minutesClick(event, a);
      });
      keep(minutesPlayers, event, p);
      askMinutes(event, a);
    } else if (event) {
      const p = { btn: aiButton('vstt'), text: node('div', 'vstext') };
      p.text.hidden = true;
      box.appendChild(p.btn);
      outer.appendChild(p.text);
      p.btn.addEventListener('click', (e) => {
        e.stopPropagation();
        sttClick(event, a);
      });
      keep(sttPlayers, event, p);
      askFlag();
      paintStt(event);
    }
    paint(key);
    return outer;
  },
  stop,
  toggle,
  // A chat opened or closed: no recording, nothing plays, no player is kept.
  reset() {
    abandon();
    stop();
    drawn.clear();
    names.clear();
  },
  sync: () => sync(),
  // A call recording was saved into the downloads: its name leads there from now on.
  saved(event, path) {
    if (!event) return;
    store.set('saved:' + event, String(path || ''));
    say('запись звонка в «Загрузках» — подпись ведёт в папку');
    for (const el of names.get(event) || []) paintName(el, event);
  },
  transcript: (event) => transcript(event),
};

// The name under a sound file or a call recording; a saved recording's name opens its folder.
const names = new Map();

function paintName(el, event) {
  const path = event ? store.get('saved:' + event) : null;
  el.classList.toggle('saved', path !== null);
  el.classList.toggle('dim', Boolean(el.dataset.rec) && path === null);
}

function nameOf(m) {
  const el = node('div', 'voiceName', m.body || '');
  const event = m.event;
  if (m.audio.rec) el.dataset.rec = '1';
  if (event) {
    if (!names.has(event)) names.set(event, []);
    names.get(event).push(el);
  }
  paintName(el, event);
  el.addEventListener('click', (e) => {
    const path = event ? store.get('saved:' + event) : null;
    if (path === null) return;
    e.stopPropagation();
    invoke('show_downloads', { path }).catch((err) => toast(errorText(err), 4000));
  });
  return el;
}

// --- the record button ------------------------------------------------------------------------------------

export const HOLD_MS = 220;
const REC_TITLES = { false: 'Удерживай, чтобы записать голосовое', true: 'Удерживай, чтобы записать кружок' };
const MIC = ['M9 5a3 3 0 0 1 6 0v5a3 3 0 0 1-6 0z', 'M5 10a7 7 0 0 0 14 0', 'M8 21h8', 'M12 17v4'];
const CAM = ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z'];

// What the composer provides, and the hold's clock (a test turns it).
export const rec = {
  btn: null, bar: null, field: null, send: null, preview: null,
  open: () => null,
  editing: () => false,
  later: (fn, ms) => setTimeout(fn, ms),
  cancel: (t) => clearTimeout(t),
  video: false, timer: 0, running: null,
};

// The record button where the field is empty, the send button where it holds something.
export function sync() {
  if (!rec.btn) return;
  const editing = rec.editing();
  const text = Boolean(rec.field.textContent || rec.field.querySelector('img'));
  rec.btn.hidden = editing || text;
  if (rec.send) rec.send.hidden = editing || !text || Boolean(rec.running);
}

function showBar(on, video) {
  rec.bar.hidden = !on;
  rec.field.hidden = on;
  if (rec.preview) rec.preview.hidden = !(on && video);
  if (on) rec.bar.querySelector('.recTime').textContent = '0:00';
}

function abandon() {
  if (rec.timer) rec.cancel(rec.timer);
  rec.timer = 0;
  if (!rec.running) return;
  rec.running = null;
  showBar(false);
  sync();
}

function flip() {
  if (!rec.open() || rec.running) return;
  rec.video = !rec.video;
  paintButton();
  toast(REC_TITLES[rec.video] + '.', 2500);
  say('кнопка записи: ' + (rec.video ? 'кружок' : 'голосовое'));
}

function paintButton() {
  rec.btn.title = REC_TITLES[rec.video];
  rec.btn.replaceChildren(svgIcon(rec.video ? CAM : MIC));
}

async function record() {
  if (!rec.open()) return;
  stop();
  if (link.stopCircle) link.stopCircle();
  const run = { video: rec.video, released: false };
  rec.running = run;
  showBar(true, run.video);
  sync();
  try {
    await invoke(run.video ? 'circle_start' : 'voice_start');
  } catch (e) {
    if (rec.running !== run) return;
    rec.running = null;
    showBar(false);
    sync();
    if (!run.released) toast(errorText(e), 4000);
  }
}

export function wireRecord(parts) {
  Object.assign(rec, parts);
  const btn = rec.btn;
  paintButton();
  btn.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    if (!rec.open() || rec.running || rec.timer) return;
    rec.timer = rec.later(() => {
      rec.timer = 0;
      record();
    }, HOLD_MS);
  });
  const up = () => {
    if (rec.timer) {
      rec.cancel(rec.timer);
      rec.timer = 0;
      flip();
    } else if (rec.running) {
      // Let go before the answer: the attempt ends without a word.
      rec.running.released = true;
      abandon();
    }
  };
  btn.addEventListener('pointerup', up);
  btn.addEventListener('pointercancel', up);
  // The field changes by code as well as by typing.
  const Observer = globalThis.MutationObserver || (globalThis.window && globalThis.window.MutationObserver);
  if (Observer) new Observer(sync).observe(rec.field, { childList: true, characterData: true, subtree: true });
  rec.field.addEventListener('input', sync);
  sync();
}

// --- speech to text and call minutes ---------------------------------------------------------------------

const ICONS = {
  stt: ['M4 8V6a2 2 0 0 1 2-2h2', 'M4 16v2a2 2 0 0 0 2 2h2', 'M16 4h2a2 2 0 0 1 2 2v2', 'M16 20h2a2 2 0 0 0 2-2v-2',
    'M9 9h6', 'M12 9v7'],
  proto: ['M4 8v-2a2 2 0 0 1 2 -2h2', 'M4 16v2a2 2 0 0 0 2 2h2', 'M16 4h2a2 2 0 0 1 2 2v2',
    'M16 20h2a2 2 0 0 0 2 -2v-2', 'M9 16v-7h6v7'],
  fold: ['M6 15l6 -6l6 6'],
};

// Every drawn player by event id; emptied when a chat opens or closes.
const sttPlayers = new Map();
const minutesPlayers = new Map();
const recognising = new Set();
const minutes = new Map();  // event -> the last answer; undefined while proto_saved is asked
const steps = new Map();    // event -> the progress text while call_proto runs
export const ai = { flag: null };

function keep(registry, event, p) {
  if (!registry.has(event)) registry.set(event, []);
  registry.get(event).push(p);
}

function aiButton(cls) {
  const b = button('icon ' + cls);
  b.hidden = true;
  return b;
}

function setIcon(btn, paths) {
  const ns = 'http://www.w3.org/2000/svg';
  const s = document.createElementNS(ns, 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  for (const d of paths) {
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', d);
    s.appendChild(p);
  }
  btn.textContent = '';
  btn.appendChild(s);
}

function failed(err) {
  const text = errorText(err);
  const d = DANGER.exec(text);
  if (d) Attach.danger(d[1]);
  else toast(text, 4000);
}

// Whether the account has an AI server, asked once per page; both buttons repaint when it is known.
function askFlag() {
  if (ai.flag !== null) return;
  ai.flag = invoke('who').then((who) => {
    ai.flag = Boolean(who && who.port);
    for (const event of sttPlayers.keys()) paintStt(event);
    for (const event of minutesPlayers.keys()) paintMinutes(event);
  }, () => {
    ai.flag = false;
  });
}

// The stored transcript of a voice message, or null when there is none or it is empty.
export function transcript(event) {
  const t = localStorage.getItem('stt:' + event);
  return t ? t : null;
}

function paintStt(event) {
  const stored = localStorage.getItem('stt:' + event);
  const running = recognising.has(event);
  const open = Boolean(stored) && localStorage.getItem('stt-fold:' + event) === null;
  for (const p of sttPlayers.get(event) || []) {
    p.btn.hidden = stored !== null ? !stored : !(ai.flag === true || running);
    p.btn.disabled = running;
    setIcon(p.btn, open ? ICONS.fold : ICONS.stt);
    p.btn.title = open ? 'Свернуть расшифровку' : 'Расшифровать в текст';
    p.text.classList.toggle('wait', running);
    p.text.hidden = !running && !open;
    p.text.textContent = running ? 'Распознаю…' : open ? stored : '';
  }
}

async function sttClick(event, a) {
  if (recognising.has(event)) return;
  if (localStorage.getItem('stt:' + event) !== null) {
    const fold = 'stt-fold:' + event;
    if (localStorage.getItem(fold) === null) localStorage.setItem(fold, '1');
    else localStorage.removeItem(fold);
    paintStt(event);
    return;
  }
  recognising.add(event);
  paintStt(event);
  try {
    const text = String((await invoke('voice_stt', { src: a.src })) ?? '');
    localStorage.setItem('stt:' + event, text);
    localStorage.removeItem('stt-fold:' + event);
    if (!text) toast('Слов не разобрать.', 2500);
  } catch (err) {
    failed(err);
  }
  recognising.delete(event);
  paintStt(event);
}

const minutesDone = (v) => Boolean(v && typeof v === 'object' && typeof v.p === 'string');

function askMinutes(event, a) {
  askFlag();
  if (minutes.has(event)) return paintMinutes(event);
  minutes.set(event, undefined);
  paintMinutes(event);
  invoke('proto_saved', { event }).then((saved) => {
    minutes.set(event, saved);
    if (saved && saved.job === true) runMinutes(event, a);
    else paintMinutes(event);
  }, () => minutes.delete(event));
}

function minutesClick(event, a) {
  if (steps.has(event)) return;
  if (!minutesDone(minutes.get(event))) return runMinutes(event, a);
  const fold = 'proto-fold:' + event;
  if (localStorage.getItem(fold) === null) localStorage.setItem(fold, '1');
  else localStorage.removeItem(fold);
  paintMinutes(event);
}

async function runMinutes(event, a) {
  if (steps.has(event)) return;
  steps.set(event, 'Готовлю запись…');
  paintMinutes(event);
  try {
    const got = await invoke('call_proto', { event, rec: a.rec, src: a.src, mime: a.mime ?? null });
    minutes.set(event, got);
    localStorage.removeItem('proto-fold:' + event);
    if (!got || typeof got.p !== 'string' || !got.p) toast('Слов в записи не разобрать.', 2500);
  } catch (err) {
    minutes.set(event, null);
    failed(err);
  }
  steps.delete(event);
  paintMinutes(event);
}

function onProto(payload) {
  if (!payload || !steps.has(payload.event)) return;
  steps.set(payload.event, String(payload.step ?? ''));
  paintMinutes(payload.event);
}

function paintMinutes(event) {
  const got = minutesDone(minutes.get(event)) ? minutes.get(event) : null;
  const step = steps.get(event);
  const open = Boolean(got && got.p) && localStorage.getItem('proto-fold:' + event) === null;
  for (const p of minutesPlayers.get(event) || []) {
    p.btn.hidden = got ? !got.p : !(ai.flag === true || step !== undefined);
    p.btn.disabled = step !== undefined;
    setIcon(p.btn, open ? ICONS.fold : ICONS.proto);
    p.btn.title = open ? 'Свернуть протокол' : 'Протокол звонка';
    p.text.classList.toggle('wait', step !== undefined);
    p.text.textContent = '';
    if (step !== undefined) {
      p.text.textContent = step;
      p.text.hidden = false;
      continue;
    }
    p.text.hidden = !open;
    if (!open) continue;
    const body = node('div', 'vpbody');
    body.appendChild(clean(md(got.p)));
    p.text.appendChild(body);
    if (!got.t) continue;
    const full = localStorage.getItem('proto-full:' + event) !== null;
    const more = node('a', 'vpmore', full ? 'Скрыть расшифровку' : 'Расшифровка');
    more.addEventListener('click', (e) => {
      e.stopPropagation();
      const key = 'proto-full:' + event;
      if (full) localStorage.removeItem(key);
      else localStorage.setItem(key, '1');
      paintMinutes(event);
    });
    p.text.appendChild(more);
    if (full) p.text.appendChild(node('div', 'vpfull', got.t));
  }
}

// Signed out: the transcripts and the marks kept for the account's voice notes and minutes go from the
// page's storage, and what was fetched for them from memory.
export function signedOut() {
  try {
    for (const key of Object.keys(localStorage))
      if (/^(stt|stt-fold|proto-fold|proto-full):/.test(key) || key === PLAYED) store.drop(key);
  } catch {
    // nothing stored to forget
  }
  for (const map of [drawn, files, names, sttPlayers, minutesPlayers, minutes, steps]) map.clear();
  recognising.clear();
  reacting.clear();
}
onSignedOut(signedOut);

let unlisten = null;

export function start() {
  hooks.voice = (m) => Voice.player(m);
  const reset = hooks.reset;
  hooks.reset = () => {
    if (reset) reset();
    Voice.reset();
    sttPlayers.clear();
    minutesPlayers.clear();
  };
  if (!unlisten) unlisten = listen('proto', (e) => onProto(e.payload));
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
