// The antivirus's refusal as the user sees it: the alert box over the page, and the threat's name read out
// of an error text (the core marks a refusal only by the prefix "danger:").
import { node, button } from './dom.js';
const doc = () => globalThis.document;

export const DANGER = /^danger:([\s\S]*)$/;
export const keyOf = (src) => JSON.stringify(src);

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export const Attach = {
  danger(threat) {
    const old = doc().getElementById('dangerBox');
    if (old) old.remove();
    const box = node('div', 'dangerBox');
    box.id = 'dangerBox';
    box.setAttribute('role', 'alertdialog');
    const card = node('div', 'dangerCard');
    card.appendChild(node('h3', '', 'Опасный файл'));
    card.appendChild(node('p', '', 'Антивирус нашёл угрозу: ' + threat + '. Открыть и скачать его нельзя.'));
    const ok = button('primary', '', 'Понятно');
    ok.addEventListener('click', () => box.remove());
    card.appendChild(ok);
    box.appendChild(card);
    box.addEventListener('click', (e) => { if (e.target === box) box.remove(); });
    doc().body.appendChild(box);
  },
  open() {
    return Boolean(doc().getElementById('dangerBox'));
  },
  // Esc: closes the danger notice; true when it was open.
  escape() {
    const box = doc().getElementById('dangerBox');
    if (!box) return false;
    box.remove();
    return true;
  },
};
