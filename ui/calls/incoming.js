// The ring popup at the screen edge: the caller's title, "Ответить" and "Отклонить". Only the page's first
// click counts; the program closes the window when the ring ends.
import { invoke, oops } from '../common/journal.js';

const PHONE = 'M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2';
const CAMERA = 'M15 10l5-3v10l-5-3zM3 7h12v10H3z';
const HEX = /^[0-9a-fA-F]{6}$/;

export function applyLook(root, look) {
  if (!look || typeof look !== 'object') return;
  const light = look.theme === 'light';
  if (light) root.dataset.theme = 'light';
  const base = light ? (look.baseL ?? 'FFFFFF') : look.base;
  if (typeof base === 'string' && HEX.test(base)) root.style.setProperty('--base', '#' + base);
}

export function showRing(doc, info) {
  if (!info || typeof info !== 'object') return;
  doc.getElementById('who').textContent = typeof info.title === 'string' ? info.title : '';
  const icon = doc.getElementById('answerIcon');
  const path = doc.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', info.video ? CAMERA : PHONE);
  icon.replaceChildren(path);
}

export function wire(doc) {
  let used = false;
  const press = (cmd) => async () => {
    if (used) return;
    used = true;
    try {
      await invoke(cmd, {});
    } catch (e) {
      oops('входящий: ' + cmd + ' не прошёл: ' + e);
    }
  };
  doc.getElementById('answer').addEventListener('click', press('ring_answer'));
  doc.getElementById('decline').addEventListener('click', press('ring_decline'));
}

async function start() {
  const doc = globalThis.document;
  wire(doc);
  try {
    const prefs = await invoke('prefs', {});
    applyLook(doc.documentElement, prefs && prefs.look);
  } catch (_) {
    // The defaults stay.
  }
  try {
    showRing(doc, await invoke('ring_info', {}));
  } catch (_) {
    // No name then.
  }
}

if (globalThis.document && globalThis.document.getElementById('box')) start();
