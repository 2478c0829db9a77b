// The voice player of a voice note: its wave, its length, and the sound fetched through voice_file; beside
// the wave, the speech-to-text button «Т» (the transcript kept on this computer) or, for a call recording,
// the minutes button «П» (the minutes built by the owner's AI server, with their progress).
import { invoke, listen } from './journal.js';
import { hooks } from './feed.js';
import { Attach, DANGER, errorText } from './attach.js';
import { node, button } from './dom.js';
import { clean } from './clean.js';
import { md } from './ai.js';

function toast(text, ms) {
  if (hooks.toast) hooks.toast(text, ms);
}

let playing = null;

function length(ms) {
  const s = Math.round((ms || 0) / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

export const Voice = {
  player(m) {
    const a = m.audio || {};
    const box = node('div', 'voice');
    const play = button('voicePlay', 'Слушать', '▶');
    const wave = node('div', 'voiceWave');
    const bars = a.wave && a.wave.length ? a.wave : Array.from({ length: 28 }, (_, i) => 0.3 + 0.5 * Math.abs(Math.sin(i)));
    for (const v of bars.slice(0, 48)) {
      const bar = node('span', 'voiceBar');
      bar.style.height = Math.round(12 + 88 * Math.max(0, Math.min(1, v))) + '%';
      wave.appendChild(bar);
    }
    const len = node('span', 'voiceLen', length(a.ms));
    box.append(play, wave, len);
    const outer = node('div', 'voiceBox');
    outer.appendChild(box);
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
    play.addEventListener('click', async (e) => {
      e.stopPropagation();
      if (playing && playing.box === box) {
        Voice.reset();
        return;
      }
      Voice.reset();
      try {
        const url = await invoke('voice_file', { src: a.src });
        const audio = new Audio(url);
        playing = { box, audio };
        play.textContent = '❚❚';
        audio.addEventListener('ended', () => Voice.reset());
        await audio.play();
      } catch (err) {
        const text = errorText(err);
        const d = DANGER.exec(text);
        if (d) Attach.danger(d[1]);
        else toast(text, 4000);
        Voice.reset();
      }
    });
    return outer;
  },
  reset() {
    if (!playing) return;
    playing.audio.pause();
    const play = playing.box.querySelector('.voicePlay');
    if (play) play.textContent = '▶';
    playing = null;
  },
};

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
