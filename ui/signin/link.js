// The login window's two ways in: the QR code the phone scans (a meeting the program keeps at the helper
// service, polled once a second while the code is on screen) and the name-and-password form.
import { invoke, oops, say } from '../common/journal.js';
import { QR } from './qr.js';

export const HINT = {
  load: 'Готовлю код…',
  enter: 'Телефон ответил — вхожу в аккаунт…',
  wait: 'Открой Дрелту на телефоне: в настройках раздел «Мессенджер», кнопка «Добавить компьютер». ' +
    'Наведи камеру на код и введи там пароль.',
};
export const OLD = 'Код устарел.';
export const VIEW_MS = 1000;
// Whoever scanned the code first signed this computer in: the account it entered is said once the handover
// ends, so that another person's account does not pass unnoticed.
export const ENTERED = 'Вошёл: ';

// What the page shell lends the module: a notice over the page.
export const hooks = { notice: () => {} };

const $ = (id) => document.getElementById(id);

const my = {
  way: 'qr',
  running: false,
  timer: null,
  drawn: null,  // the text whose code is in the box
  remembered: '',
  view: null,
  last: null,  // the last snapshot and chats flag, to render again at once
  wired: false,
};

export const isLost = (state) => state === 'old' || state === 'error';

// The error line: the view's note, else the code's age, else the error the sign-in left.
export function errorLine(view, remembered) {
  if (view && typeof view.note === 'string' && view.note) return view.note;
  if (view && view.state === 'old') return OLD;
  return remembered || '';
}

export function hintFor(state) {
  return HINT[state] ?? HINT.wait;
}

function paint(view) {
  if (!my.running) return;
  my.view = view;
  const state = view ? view.state : 'load';
  const text = view && typeof view.text === 'string' ? view.text : null;
  const box = $('qr');
  if (text === null) {
    box.textContent = '';
    my.drawn = null;
  } else if (text !== my.drawn) {
    const picture = QR.svg(text);
    box.innerHTML = picture ?? '';
    my.drawn = picture ? text : null;
  }
  box.hidden = my.drawn === null;
  box.classList.toggle('dim', state === 'enter');
  const lost = isLost(state);
  $('qrHint').textContent = hintFor(state);
  $('qrHint').hidden = lost;
  $('qrErr').textContent = errorLine(view, my.remembered);
  $('qrAgain').hidden = !lost;
}

async function begin(again) {
  my.running = true;
  paint(null);
  try {
    const view = await invoke('link_start', { again });
    paint(view);
  } catch (e) {
    oops('вход по QR: код не показан: ' + e);
  }
  if (!my.timer && my.running) {
    my.timer = setInterval(async () => {
      if (!my.running) return;
      try {
        paint(await invoke('link_view'));
      } catch {
        // The next second asks again.
      }
    }, VIEW_MS);
  }
}

function end() {
  if (!my.running) return;
  my.running = false;
  clearInterval(my.timer);
  my.timer = null;
  my.drawn = null;
  my.view = null;
  $('qr').textContent = '';
  $('qr').hidden = true;
  invoke('link_stop').catch(() => {});
}

function again() {
  if (my.last) snap(my.last[0], my.last[1]);
}

function wire() {
  if (my.wired) return;
  my.wired = true;
  $('qrAgain').addEventListener('click', () => begin(true));
  $('toPass').addEventListener('click', () => {
    my.way = 'pass';
    say('вход: по имени и паролю');
    again();
    $('user').focus();
  });
  $('toQr').addEventListener('click', () => {
    my.way = 'qr';
    say('вход: по QR-коду');
    again();
  });
}

// The code was on the screen when the phase left the login: the phone's handover signed this computer in.
function entered() {
  invoke('me').then((user) => {
    if (typeof user === 'string' && user) hooks.notice(ENTERED + user);
  }, () => {});
}

// Called with every state snapshot and whether the chats tab is on screen.
export function snap(s, chats) {
  wire();
  if (my.running && s && s.phase !== 'login' && s.phase !== 'starting') entered();
  my.last = [s, chats];
  const wanted = Boolean(chats) && s && s.phase === 'login';
  my.remembered = s && s.phase === 'login' && s.error ? String(s.error) : '';
  $('enter').hidden = !(wanted && my.way === 'qr');
  $('login').hidden = !(wanted && my.way === 'pass');
  if (wanted && my.way === 'qr') {
    if (!my.running) begin(false);
    else $('qrErr').textContent = errorLine(my.view, my.remembered);
  } else {
    end();
  }
}

export const Link = { snap, hooks };
