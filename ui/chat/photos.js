// Photos and albums inside a message bubble, and the large viewer over the card. Pictures come from the
// core's chat_photo as data URLs; a refused one stays refused until the program restarts.
import { invoke, say } from '../common/journal.js';
import { hooks } from '../feed/feed.js';
import { Attach, DANGER, errorText, keyOf } from './attach.js';
import { node, button } from '../common/dom.js';
import { Sketch } from './sketch.js';

const doc = () => globalThis.document;

const photoLoads = new Map();   // source key -> promise of {url} | {danger} | null
const refusedPhotos = new Set();
let viewer = null;

const STEP_MS = 250;

function frameRatio(media) {
  let ratio = 0;
  for (const p of media) if (p.w > 0 && p.h > 0) ratio = Math.max(ratio, p.h / p.w);
  if (!ratio) ratio = 0.75;
  ratio = Math.min(ratio, 1.25);
  if (media.length === 1) ratio = Math.max(ratio, 0.4);
  return ratio;
}

function photoAt(m, i, into, onImage) {
  const src = m.media[i].src;
  into.replaceChildren(node('div', 'photoWait'));
  return Photos.load(src).then((r) => {
    if (into.dataset.shown !== String(i)) return;  // stepped on meanwhile
    if (r && r.url) {
      const img = node('img', 'photoImg');
      img.alt = m.media[i].name || 'Фото';
      img.src = r.url;
      into.replaceChildren(img);
      if (onImage) onImage(img);
    } else if (r && r.danger !== undefined) {
      const warn = node('button', 'photoDanger', 'Опасный файл: ' + r.danger);
      warn.type = 'button';
      warn.addEventListener('click', (e) => {
        e.stopPropagation();
        Attach.danger(r.danger);
      });
      into.replaceChildren(warn);
    } else {
      into.replaceChildren(node('div', 'photoFailed', 'Фото не загрузилось'));
    }
  });
}

function stepper(count, get, set) {
  let last = 0;
  return (e) => {
    const sideways = Math.abs(e.deltaX) > Math.abs(e.deltaY);
    if (!(e.shiftKey || sideways) || count < 2) return;
    e.preventDefault();
    const now = Date.now();
    if (now - last < STEP_MS) return;
    last = now;
    const d = (sideways ? e.deltaX : e.deltaY) > 0 ? 1 : -1;
    const i = get() + d;
    if (i >= 0 && i < count) set(i);
  };
}

export const Photos = {
  load(src) {
    const key = keyOf(src);
    if (photoLoads.has(key)) return photoLoads.get(key);
    const p = invoke('chat_photo', { src }).then(
      (url) => ({ url }),
      (err) => {
        const text = errorText(err);
        const m = DANGER.exec(text);
        if (m) {
          refusedPhotos.add(key);
          return { danger: m[1] };
        }
        photoLoads.delete(key);  // the next showing asks again
        say('фото из ленты не показано: ' + text);
        return null;
      });
    photoLoads.set(key, p);
    return p;
  },

  danger(m) {
    return Boolean(m.media && m.media.some((p) => refusedPhotos.has(keyOf(p.src))));
  },

  box(m) {
    const media = m.media || [];
    const box = node('div', 'album');
    box.style.setProperty('--ratio', String(frameRatio(media)));
    const frame = node('div', 'photoFrame');
    box.appendChild(frame);
    let cur = 0;
    const counter = node('div', 'albumCount');
    const back = button('albumStep back', 'Назад', '‹');
    const next = button('albumStep next', 'Дальше', '›');
    const show = (i) => {
      cur = i;
      frame.dataset.shown = String(i);
      const row = box.closest('.msgRow');
      if (row) row.dataset.photo = String(i);
      counter.textContent = (i + 1) + ' / ' + media.length;
      back.hidden = i === 0;
      next.hidden = i === media.length - 1;
      photoAt(m, i, frame);
    };
    if (media.length > 1) {
      box.appendChild(counter);
      box.appendChild(back);
      box.appendChild(next);
      back.addEventListener('click', (e) => { e.stopPropagation(); if (cur > 0) show(cur - 1); });
      next.addEventListener('click', (e) => { e.stopPropagation(); if (cur < media.length - 1) show(cur + 1); });
      box.addEventListener('wheel', stepper(media.length, () => cur, show), { passive: false });
    }
    const more = button('albumMore', 'Действия', '⋯');
    more.title = 'Действия';
    more.addEventListener('click', (e) => {
      e.stopPropagation();
      const r = more.getBoundingClientRect();
      if (hooks.menu) hooks.menu({ clientX: r.left, clientY: r.bottom + 4 }, m, cur);
    });
    box.appendChild(more);
    frame.addEventListener('click', () => {
      if (frame.querySelector('img')) Photos.open(m, cur);
    });
    show(0);
    return box;
  },

  open(m, index) {
    Photos.close();
    const media = m.media || [];
    const shade = node('div', 'viewer');
    const stage = node('div', 'viewerStage');
    const counter = node('div', 'viewerCount');
    counter.hidden = media.length < 2;
    shade.appendChild(stage);
    shade.appendChild(counter);
    let cur = index;
    let panels = true;
    const show = (i) => {
      cur = i;
      stage.dataset.shown = String(i);
      counter.textContent = (i + 1) + ' / ' + media.length;
      photoAt(m, i, stage, (img) => {
        img.addEventListener('click', (e) => e.stopPropagation());
        Sketch.attach(img, i, shade);
      });
    };
    // A click on the picture without a tool hides the panels and the counter, the next shows them.
    Sketch.onTap = () => {
      panels = !panels;
      counter.hidden = !panels || media.length < 2;
      shade.classList.toggle('bare', !panels);
      Sketch.panelsShown = panels;
      say('картинка: панели редактора ' + (panels ? 'показаны' : 'спрятаны'));
    };
    Sketch.onLeave = () => Photos.close();
    Sketch.toast = (text) => { if (hooks.toast) hooks.toast(text); };
    Sketch.panelsShown = true;
    shade.addEventListener('click', (e) => { if (e.target === shade) Photos.close(); });
    const keys = (e) => {
      if (Attach.open()) return;
      if (e.key === 'ArrowLeft' && cur > 0) show(cur - 1);
      if (e.key === 'ArrowRight' && cur < media.length - 1) show(cur + 1);
    };
    doc().addEventListener('keydown', keys);
    viewer = { el: shade, keys };
    (doc().getElementById('card') || doc().body).appendChild(shade);
    show(cur);
  },

  close() {
    if (!viewer) return false;
    Sketch.reset();
    viewer.el.remove();
    doc().removeEventListener('keydown', viewer.keys);
    viewer = null;
    return true;
  },

  escape() {
    return Photos.close();
  },
};

export function start() {
  hooks.photos = (m) => Photos.box(m);
  const reset = hooks.reset;
  hooks.reset = () => {
    if (reset) reset();
    Photos.close();
  };
}

// The page loads this module beside the feed; tests import it and start it themselves.
if (typeof window !== 'undefined' && window.__DRELT__) start();
