// The settings page's "Настройки темы": theme, the three colour rows with their own-colour picker, the
// bubbles' transparency and the panel's wallpaper. The look keeps and stores all of it; the page only asks.
import { say } from '../common/journal.js';
import { node, button } from '../common/dom.js';
import { Attach, errorText } from '../chat/attach.js';
import * as Look from '../common/look.js';
import { opacityDigits, transparencyOf } from './readers.js';

export const MAX_TRANSPARENCY = 90;
// kind, caption, journal name, picker title.
const ROWS = [
  ['accent', 'Кнопки и выделения', 'цвет кнопок', 'Свой цвет кнопок'],
  ['base', 'Фон панели и окон', 'цвет фона', 'Свой цвет фона'],
  ['bubble', 'Свои сообщения в чатах', 'цвет своих сообщений', 'Свой цвет сообщений'],
];

// --- colours -------------------------------------------------------------------------------------------

// h in degrees [0, 360), s and v in [0, 1].
export function hsvOf([r, g, b]) {
  const [R, G, B] = [r / 255, g / 255, b / 255];
  const max = Math.max(R, G, B);
  const d = max - Math.min(R, G, B);
  let h = 0;
  if (d) {
    if (max === R) h = 60 * (((G - B) / d) % 6);
    else if (max === G) h = 60 * ((B - R) / d + 2);
    else h = 60 * ((R - G) / d + 4);
  }
  if (h < 0) h += 360;
  return { h, s: max ? d / max : 0, v: max };
}

export function rgbOf({ h, s, v }) {
  const c = v * s;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const m = v - c;
  const [r, g, b] = h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c]
    : h < 300 ? [x, 0, c] : [c, 0, x];
  return [r, g, b].map((t) => Math.round((t + m) * 255));
}

// Where the square's marks may go for a colour row in a theme.
export function limitsOf(kind, light) {
  if (kind === 'base' && !light) return { vMin: 0, vMax: Look.BASE_MAX / 255, sMax: 1 };
  if (kind === 'base' && light) return { vMin: Look.LIGHT.minBrightness, vMax: 1, sMax: Look.LIGHT.maxSaturation };
  return { vMin: 0, vMax: 1, sMax: 1 };
}

export function fitted(hsv, lim) {
  return { h: Math.min(hsv.h, 359.9), s: Math.min(Math.max(hsv.s, 0), lim.sMax), v: Math.min(Math.max(hsv.v, lim.vMin), lim.vMax) };
}

const six = (hex) => String(hex).slice(-6).toUpperCase();
const current = (kind) => (kind === 'accent' ? Look.accent() : kind === 'base' ? Look.base() : Look.bubble());
const presets = (kind) => (kind === 'accent' ? Look.ACCENTS : kind === 'base' ? Look.bases() : Look.bubbles());
const alphaDigits = () => {
  const b = String(Look.bubble());
  return b.length >= 8 ? b.slice(0, 2).toUpperCase() : 'FF';
};
// What is stored for a colour row: bubbles keep their opacity digits in front.
export const valueFor = (kind, hex, alpha) => (kind === 'bubble' ? alpha + six(hex) : six(hex));

// --- the section -----------------------------------------------------------------------------------------

// ctx: {live(g), picker: {close}} — the page closes the picker when the section is left.
export function themePage(body, g, ctx) {
  const draw = () => {
    if (!ctx.live(g)) return;
    body.replaceChildren();
    body.append(node('div', 'pCaption', 'Тема'));
    const themes = node('div', 'setThemes');
    for (const [t, label] of [['dark', 'Тёмная'], ['light', 'Светлая']]) {
      const on = (t === 'light') === Look.light();
      const b = button('setTheme' + (on ? ' on' : ''), '', label);
      b.dataset.theme = t;
      b.addEventListener('click', () => {
        if (on) return;
        Look.theme(t).then(draw, (e) => {
          Attach.alert('Не сохранилось', errorText(e));
          draw();
        });
      });
      themes.append(b);
    }
    body.append(themes);
    for (const row of ROWS) swatches(body, row, draw, ctx);
    bubbleSlider(body, draw);
    walls(body, draw, g, ctx);
  };
  draw();
  Look.loadPhoto().then(draw, () => {});
}

function store(kind, value, line, draw) {
  return Look.set(kind, value).then(() => {
    say('настройки: ' + line + ' сменён');
    draw();
  }, (e) => {
    Attach.alert('Не сохранилось', errorText(e));
    draw();
  });
}

function swatches(body, [kind, caption, line, title], draw, ctx) {
  body.append(node('div', 'pCaption', caption));
  const box = node('div', 'setSwatches');
  box.dataset.kind = kind;
  const now = six(current(kind));
  const alpha = kind === 'bubble' ? parseInt(alphaDigits(), 16) / 255 : 1;
  const paint = (el, hex) => {
    const [r, gg, b] = Look.rgb(hex);
    el.style.background = 'rgba(' + r + ', ' + gg + ', ' + b + ', ' + Math.round(alpha * 100) / 100 + ')';
  };
  const list = presets(kind);
  for (const [hex, name] of list) {
    const sw = button('setSwatch' + (hex === now ? ' on' : ''), name);
    sw.title = name;
    sw.dataset.hex = hex;
    paint(sw, hex);
    sw.addEventListener('click', () => {
      if (hex !== now) store(kind, valueFor(kind, hex, alphaDigits()), line, draw);
    });
    box.append(sw);
  }
  const own = !list.some(([hex]) => hex === now);
  const mine = button('setSwatch setOwn' + (own ? ' on' : ''), 'Свой цвет');
  mine.title = 'Свой цвет';
  if (own) paint(mine, now);
  else mine.textContent = '+';
  mine.addEventListener('click', () => {
    say('настройки: свой цвет, ' + kind);
    ctx.picker.open(title, now, limitsOf(kind, Look.light()), (hex) => store(kind, valueFor(kind, hex, alphaDigits()), line, draw));
  });
  box.append(mine);
  body.append(box);
}

function bubbleSlider(body, draw) {
  const label = node('div', 'setNoteLine setAlphaLabel');
  const slider = node('input', 'setAlpha');
  slider.type = 'range';
  slider.min = '0';
  slider.max = String(MAX_TRANSPARENCY);
  slider.step = '1';
  const start = Math.min(transparencyOf(alphaDigits()), MAX_TRANSPARENCY);
  slider.value = String(start);
  const text = (t) => { label.textContent = 'Прозрачность ' + t + '%'; };
  text(start);
  const colour = () => opacityDigits(Number(slider.value)) + six(Look.bubble());
  // The stored colour while a drag previews: put back before storing, so a refused store returns to it.
  let before = null;
  slider.addEventListener('input', () => {
    text(slider.value);
    if (before === null) before = Look.bubble();
    Look.set('bubble', colour(), false);
    for (const sw of body.querySelectorAll('.setSwatches[data-kind="bubble"] .setSwatch')) {
      const [r, g, b] = Look.rgb(sw.dataset.hex || six(Look.bubble()));
      sw.style.background = 'rgba(' + r + ', ' + g + ', ' + b + ', ' + Math.round((1 - Number(slider.value) / 100) * 100) / 100 + ')';
    }
  });
  slider.addEventListener('change', () => {
    const chosen = colour();
    if (before !== null) Look.set('bubble', before, false);
    before = null;
    store('bubble', chosen, 'цвет своих сообщений', draw);
  });
  body.append(slider, label);
}

function walls(body, draw, g, ctx) {
  body.append(node('div', 'pCaption', 'Обои в чатах'));
  const box = node('div', 'pWalls setWalls');
  const now = Look.wall();
  for (const [kind, name] of [...Look.WALLS, [Look.PHOTO, 'Своё фото']]) {
    const t = button('pWall' + (kind === now ? ' current' : ''), name);
    t.dataset.wall = kind;
    const pic = node('span', 'pWallPic');
    Look.tile(kind, pic, 96);
    t.append(pic, node('span', 'pWallName', name));
    t.addEventListener('click', () => {
      if (kind === Look.PHOTO && (!Look.hasPhoto() || now === Look.PHOTO)) {
        Look.pickPhoto().then(() => { if (ctx.live(g)) draw(); }, () => {});
        return;
      }
      Look.set('wall', kind).then(() => {
        say('настройки: обои ' + (kind || 'нет'));
        draw();
      }, (e) => {
        Attach.alert('Не сохранилось', errorText(e));
        draw();
      });
    });
    box.append(t);
  }
  body.append(box);
}

// --- the picker ------------------------------------------------------------------------------------------

// One picker over the page at a time; `close` drops it without a change.
export function makePicker() {
  let box = null;
  const close = () => {
    if (!box) return false;
    box.remove();
    box = null;
    return true;
  };
  const open = (title, hex, lim, done) => {
    close();
    let hsv = fitted(hsvOf(Look.rgb(hex)), lim);
    box = node('div', 'askBox setPicker');
    box.id = 'setPicker';
    const card = node('div', 'askCard');
    const square = node('div', 'setSquare');
    const dot = node('span', 'setDot');
    square.append(dot);
    const bar = node('div', 'setHue');
    const knob = node('span', 'setKnob');
    bar.append(knob);
    const preview = node('div', 'setPreview');
    const field = node('input', 'setField setHex');
    field.maxLength = 7;
    field.spellcheck = false;
    const ok = button('askBtn primary', '', 'OK');
    const cancel = button('askBtn', '', 'Отмена');
    const btns = node('div', 'askBar');
    btns.append(cancel, ok);
    card.append(node('h3', '', title), square, bar, node('div', 'setPickRow'), btns);
    card.querySelector('.setPickRow').append(preview, field);
    box.append(card);
    const hexNow = () => Look.hexOf(rgbOf(hsv));
    const paint = (typed) => {
      square.style.background = 'linear-gradient(to top, #000, transparent), linear-gradient(to right, #fff, hsl(' +
        hsv.h + ', 100%, 50%))';
      dot.style.left = hsv.s * 100 + '%';
      dot.style.top = (1 - hsv.v) * 100 + '%';
      knob.style.left = (hsv.h / 360) * 100 + '%';
      preview.style.background = '#' + hexNow();
      if (!typed) field.value = '#' + hexNow();
    };
    const drag = (el, move) => {
      const at = (e) => {
        const r = el.getBoundingClientRect();
        const x = r.width ? Math.min(Math.max((e.clientX - r.left) / r.width, 0), 1) : 0;
        const y = r.height ? Math.min(Math.max((e.clientY - r.top) / r.height, 0), 1) : 0;
        move(x, y);
        hsv = fitted(hsv, lim);
        paint();
      };
      let held = false;
      el.addEventListener('pointerdown', (e) => {
        held = true;
        try {
          el.setPointerCapture(e.pointerId);
        } catch {
          // A synthetic pointer has nothing to capture.
        }
        at(e);
      });
      el.addEventListener('pointermove', (e) => { if (held) at(e); });
      el.addEventListener('pointerup', () => { held = false; });
      el.addEventListener('pointercancel', () => { held = false; });
    };
    drag(square, (x, y) => { hsv = { ...hsv, s: x, v: 1 - y }; });
    drag(bar, (x) => { hsv = { ...hsv, h: x * 360 }; });
    field.addEventListener('input', () => {
      const m = /^#?([0-9a-fA-F]{6})$/.exec(field.value.trim());
      if (!m) return;
      hsv = fitted(hsvOf(Look.rgb(m[1])), lim);
      paint(true);
    });
    const accept = () => {
      const chosen = hexNow();
      close();
      done(chosen);
    };
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        accept();
      }
    });
    ok.addEventListener('click', accept);
    cancel.addEventListener('click', close);
    box.addEventListener('pointerdown', (e) => { if (e.target === box) close(); });
    paint();
    globalThis.document.body.append(box);
    field.focus();
  };
  return { open, close, shown: () => !!box };
}
