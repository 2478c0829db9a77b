// Round video notes in the feed: small with their first frame until clicked, then larger and playing with
// sound, a ring of the played part that also seeks. The video comes checked from the core (`circle_file`).
import { invoke, oops, say } from '../common/journal.js';
import { hooks } from '../feed/feed.js';
import { Attach, DANGER, errorText } from './attach.js';
import { node } from '../common/dom.js';
import { cachedFile, clock, link as voiceLink, Voice } from './voice.js';

export const SMALL = 195;
export const LARGE = 260;
const KEEP_FILES = 3;
const SEEK_EVERY_MS = 120;
const SVG_NS = 'http://www.w3.org/2000/svg';

function toast(text, ms) {
  if (hooks.toast) hooks.toast(text, ms);
}

const files = new Map();    // JSON of the source -> the pending or loaded data URL
const frames = new Map();   // JSON of the thumbnail's source -> its data URL
const dangerous = new Map(); // JSON of the sources found dangerous -> the threat
const drawn = new Map();    // key -> the views drawn for it
let cur = null;             // {key, m, video, loading, started, drag, seeked}
let frame = 0;

const keyOf = (m) => m.event || m.id;
const srcKey = (m) => JSON.stringify((m.video || {}).src);

const fileOf = (src) => cachedFile(files, 'circle_file', src, KEEP_FILES);

function duration(m, video) {
  if (video && Number.isFinite(video.duration) && video.duration > 0) return video.duration;
  return ((m.video && m.video.ms) || 0) / 1000;
}

// The angle of a point from the top, clockwise, as a fraction of a turn; null outside the ring's band.
export function ringFraction(x, y, size) {
  const r = size / 2;
  const dx = x - r;
  const dy = y - r;
  const band = Math.min(28, r / 2);
  if (Math.hypot(dx, dy) < r - band) return null;
  const a = Math.atan2(dx, -dy);
  return (a < 0 ? a + 2 * Math.PI : a) / (2 * Math.PI);
}

function paint(key) {
  const c = cur && cur.key === key ? cur : null;
  for (const v of drawn.get(key) || []) {
    const size = c ? LARGE : SMALL;
    v.box.style.width = size + 'px';
    v.box.style.height = size + 'px';
    v.box.classList.toggle('open', Boolean(c));
    v.ring.classList.toggle('spin', Boolean(c && c.loading));
    const dur = duration(v.m, c && c.video);
    const pos = c && c.drag !== null ? c.drag : c && c.video ? c.video.currentTime : 0;
    const played = c && c.started && dur > 0 ? Math.min(1, pos / dur) : 0;
    v.arc.style.display = c && (c.loading || played > 0) ? '' : 'none';
    v.arc.setAttribute('stroke-dasharray', c && c.loading ? '25 75' : played * 100 + ' 100');
    v.time.textContent = c && (c.drag !== null || c.started) ? clock(pos) : clock(dur);
  }
}

function repaint() {
  frame = 0;
  if (!cur) return;
  paint(cur.key);
  if (cur.video && !cur.video.paused) frame = requestAnimationFrame(repaint);
}

function showFrame(v) {
  const url = frames.get(JSON.stringify((v.m.video || {}).thumb));
  if (!url || dangerous.has(srcKey(v.m))) return v.still.replaceChildren();
  const img = node('img', '');
  img.alt = '';
  img.src = url;
  v.still.replaceChildren(img);
}

function askFrame(m) {
  const thumb = (m.video || {}).thumb;
  if (!thumb || dangerous.has(srcKey(m))) return;
  const k = JSON.stringify(thumb);
  if (frames.has(k)) return;
  frames.set(k, null);
  invoke('chat_photo', { src: thumb }).then((url) => {
    frames.set(k, String(url));
    for (const v of drawn.get(keyOf(m)) || []) if (!(cur && cur.key === keyOf(m) && cur.video)) showFrame(v);
  }, () => frames.delete(k));
}

// Ends what plays: the video goes, the circle shrinks to its first frame.
export function stop() {
  if (!cur) return;
  const { key, video } = cur;
  cur = null;
  if (video) {
    video.pause();
    video.remove();
  }
  if (frame) cancelAnimationFrame(frame);
  frame = 0;
  for (const v of drawn.get(key) || []) showFrame(v);
  paint(key);
}

function where(key) {
  const list = drawn.get(key) || [];
  return list[list.length - 1];
}

async function open(m) {
  Voice.stop();
  stop();
  const key = keyOf(m);
  const mine = { key, m, video: null, loading: true, started: false, drag: null, seeked: false };
  cur = mine;
  paint(key);
  say('кружок: открыт');
  let url;
  try {
    url = await fileOf(m.video.src);
  } catch (err) {
    const d = DANGER.exec(errorText(err));
    if (cur === mine) stop();
    if (d) {
      dangerous.set(srcKey(m), d[1]);
      for (const v of drawn.get(key) || []) v.still.replaceChildren();
      Attach.danger(d[1]);
    } else toast('Кружок не скачался', 4000);
    return;
  }
  if (cur !== mine) return;
  const video = node('video', 'circleVideo');
  video.src = String(url);
  video.playsInline = true;
  mine.video = video;
  mine.loading = false;
  const v = where(key);
  if (v) v.still.replaceChildren(video);
  video.addEventListener('ended', () => { if (cur === mine) stop(); });
  video.addEventListener('pause', () => paint(key));
  try {
    await video.play();
  } catch (e) {
    if (cur === mine) stop();
    toast('Не играет: ' + (e && e.message ? e.message : String(e)), 4000);
    oops('кружок не заиграл: ' + (e && e.name ? e.name : 'ошибка') + (video.error ? ', код ' + video.error.code : ''));
    return;
  }
  mine.started = true;
  repaint();
}

export function toggle(m) {
  if (dangerous.has(srcKey(m))) return Attach.danger(dangerous.get(srcKey(m)));
  const key = keyOf(m);
  if (cur && cur.key === key) {
    if (cur.loading || !cur.video) return;
    if (cur.seeked) {
      cur.seeked = false;
      return;
    }
    if (cur.video.paused) cur.video.play().then(repaint, () => {});
    else cur.video.pause();
    return paint(key);
  }
  return open(m);
}

function wireSeek(v) {
  let last = 0;
  const at = (e) => {
    const r = v.box.getBoundingClientRect();
    return ringFraction(e.clientX - r.left, e.clientY - r.top, r.width);
  };
  const seekTo = (f, exact) => {
    const video = cur.video;
    const dur = duration(v.m, video);
    const t = Math.max(0, Math.min(f * dur, dur - 0.05));
    cur.drag = t;
    const now = Date.now();
    if (exact || now - last >= SEEK_EVERY_MS) {
      last = now;
      video.currentTime = t;
    }
    paint(v.key);
  };
  v.box.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !cur || cur.key !== v.key || !cur.video) return;
    const f = at(e);
    if (f === null) return;
    e.preventDefault();
    if (v.box.setPointerCapture) v.box.setPointerCapture(e.pointerId);
    last = 0;
    seekTo(f, false);
  });
  v.box.addEventListener('pointermove', (e) => {
    if (!cur || cur.key !== v.key || cur.drag === null) return;
    const f = at(e);
    if (f !== null) seekTo(f, false);
  });
  const end = (e) => {
    if (!cur || cur.key !== v.key || cur.drag === null) return;
    const f = at(e);
    if (f !== null) seekTo(f, true);
    else cur.video.currentTime = cur.drag;
    cur.drag = null;
    cur.seeked = true;
    paint(v.key);
  };
  v.box.addEventListener('pointerup', end);
  v.box.addEventListener('pointercancel', end);
}

export const Circle = {
  view(m) {
    const key = keyOf(m);
    const box = node('div', 'circleBox');
    box.title = 'Видеосообщение';
    const still = node('div', 'circleStill');
    const ring = doc().createElementNS(SVG_NS, 'svg');
    ring.setAttribute('viewBox', '0 0 100 100');
    ring.setAttribute('class', 'circleRing');
    const arc = doc().createElementNS(SVG_NS, 'circle');
    for (const [k, val] of [['cx', 50], ['cy', 50], ['r', 49], ['pathLength', 100]]) arc.setAttribute(k, String(val));
    ring.appendChild(arc);
    box.append(still, ring);
    const time = node('span', 'circleTime');
    const v = { key, m, box, still, ring, arc, time };
    if (!drawn.has(key)) drawn.set(key, []);
    drawn.get(key).push(v);
    // The one playing moves into its rebuilt bubble.
    if (cur && cur.key === key && cur.video) still.replaceChildren(cur.video);
    else showFrame(v);
    askFrame(m);
    box.addEventListener('click', (e) => {
      e.stopPropagation();
      toggle(m);
    });
    wireSeek(v);
    paint(key);
    return { box, time };
  },
  stop,
  toggle,
  danger: (m) => dangerous.has(srcKey(m)),
  reset() {
    stop();
    drawn.clear();
  },
};

const doc = () => globalThis.document;

export function start() {
  hooks.circle = (m) => {
    const v = Circle.view(m);
    return { el: v.box, len: v.time };
  };
  voiceLink.stopCircle = () => stop();
  const reset = hooks.reset;
  hooks.reset = () => {
    if (reset) reset();
    Circle.reset();
  };
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
