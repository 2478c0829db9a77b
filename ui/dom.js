// The few element builders every part of the page uses.
const doc = () => globalThis.document;

export function node(tag, cls, text) {
  const el = doc().createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}

export function button(cls, label, text) {
  const b = node('button', cls, text);
  b.type = 'button';
  if (label) b.setAttribute('aria-label', label);
  return b;
}
