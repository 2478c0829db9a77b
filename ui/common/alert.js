// The alert box over the page (the antivirus's refusals among others), and what every part that meets a
// refusal reads it by: the core marks an antivirus refusal only by the prefix "danger:", an error may come
// as text or as an Error, and a picture or file is known in the page's maps by its source as JSON.
import { node, button } from './dom.js';
const doc = () => globalThis.document;

export const DANGER = /^danger:([\s\S]*)$/;
export const keyOf = (src) => JSON.stringify(src);

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// One box at a time: a new one replaces the shown one.
export function showAlert(title, text) {
  const old = doc().getElementById('dangerBox');
  if (old) old.remove();
  const box = node('div', 'dangerBox');
  box.id = 'dangerBox';
  box.setAttribute('role', 'alertdialog');
  const card = node('div', 'dangerCard');
  card.appendChild(node('h3', '', title));
  card.appendChild(node('p', '', text));
  const ok = button('primary', '', 'Понятно');
  ok.addEventListener('click', () => box.remove());
  card.appendChild(ok);
  box.appendChild(card);
  box.addEventListener('click', (e) => { if (e.target === box) box.remove(); });
  doc().body.appendChild(box);
}

export function danger(threat) {
  showAlert('Опасный файл', 'Антивирус нашёл угрозу: ' + threat + '. Открыть и скачать его нельзя.');
}

export function alertOpen() {
  return Boolean(doc().getElementById('dangerBox'));
}

// Esc: true when a box was there to close.
export function closeAlert() {
  const box = doc().getElementById('dangerBox');
  if (!box) return false;
  box.remove();
  return true;
}
