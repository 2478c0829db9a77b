// Message text for the feed. Message HTML is the most hostile input the page sees: it is parsed in an
// inert document (nothing runs, nothing loads) and only a short list of plain elements is built anew
// from it, without any of its attributes. Spoilers stay hidden until clicked.

const KEEP = new Set([
  'B', 'STRONG', 'I', 'EM', 'U', 'S', 'DEL', 'STRIKE', 'CODE', 'PRE', 'BLOCKQUOTE', 'P', 'BR', 'HR',
  'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'A', 'SPAN', 'DIV', 'TABLE', 'THEAD', 'TBODY',
  'TR', 'TH', 'TD', 'SUP', 'SUB', 'DETAILS', 'SUMMARY',
]);

// Gone with everything inside them.
const DROP = new Set([
  'SCRIPT', 'STYLE', 'TEMPLATE', 'IFRAME', 'OBJECT', 'EMBED', 'IMG', 'SVG', 'MATH', 'NOSCRIPT', 'TITLE',
  'HEAD', 'MX-REPLY', 'VIDEO', 'AUDIO', 'FORM', 'INPUT', 'BUTTON', 'TEXTAREA', 'SELECT',
]);

const HTML_NS = 'http://www.w3.org/1999/xhtml';
const MAX_DEPTH = 32;  // deeper elements give up their tags, never their text
const LINK_SCHEMES = /^(https?|mailto):/i;

export const SPOILER_TEXT = 'скрыто';

function tagOf(node) {
  return String(node.localName || '').toUpperCase();
}

// The copy of one kept element: its tag from our own list, and at most two attributes we set ourselves.
function copyOf(doc, node, tag) {
  const el = doc.createElement(tag.toLowerCase());
  if (tag === 'A') {
    const href = node.getAttribute('href');
    // In the page's own attribute: only its link handler reads it, the engine never follows it.
    if (href && LINK_SCHEMES.test(href)) el.setAttribute('data-href', href);
  } else if (tag === 'OL') {
    const start = String(node.getAttribute('start') || '');
    if (/^[0-9]{1,9}$/.test(start) && Number(start) > 1) el.setAttribute('start', String(Number(start)));
  }
  return el;
}

// A spoiler shows a placeholder; its words enter the page only when the user asks for them.
function spoilerOf(doc, hidden) {
  const el = doc.createElement('span');
  el.className = 'spoiler';
  el.textContent = SPOILER_TEXT;
  el.title = 'Показать';
  el.addEventListener('click', function reveal(e) {
    e.stopPropagation();
    el.removeEventListener('click', reveal);
    el.classList.add('shown');
    el.removeAttribute('title');
    el.replaceChildren(hidden);
  });
  return el;
}

// A DocumentFragment of the cleaned HTML. The walk keeps its own stack, so no nesting depth of the
// input can exhaust the engine's.
export function clean(html, doc = globalThis.document) {
  const out = doc.createDocumentFragment();
  const parsed = new doc.defaultView.DOMParser().parseFromString(String(html ?? ''), 'text/html');
  if (!parsed.body) return out;
  const work = [];
  const walkInto = (src, dst, depth) => {
    const kids = src.childNodes;
    for (let i = kids.length - 1; i >= 0; i--) work.push([kids[i], dst, depth]);
  };
  walkInto(parsed.body, out, 0);
  while (work.length) {
    const [node, dst, depth] = work.pop();
    if (node.nodeType === 3) {
      dst.appendChild(doc.createTextNode(node.data));
      continue;
    }
    if (node.nodeType !== 1) continue;  // comments and the like
    const tag = tagOf(node);
    if (DROP.has(tag) || node.namespaceURI !== HTML_NS) continue;
    if (!KEEP.has(tag) || depth >= MAX_DEPTH) {
      walkInto(node, dst, depth);
      continue;
    }
    if (tag === 'SPAN' && node.hasAttribute('data-mx-spoiler')) {
      const hidden = doc.createDocumentFragment();
      dst.appendChild(spoilerOf(doc, hidden));
      walkInto(node, hidden, depth + 1);
      continue;
    }
    const el = copyOf(doc, node, tag);
    dst.appendChild(el);
    walkInto(node, el, depth + 1);
  }
  return out;
}

// Web addresses with their scheme; the last character is no closing punctuation.
const LINK = /https?:\/\/[^\s<>"«»]+[^\s<>"«».,;:!?)\]]/g;

function textWithBreaks(doc, dst, text) {
  const lines = text.split('\n');
  lines.forEach((line, i) => {
    if (i) dst.appendChild(doc.createElement('br'));
    if (line) dst.appendChild(doc.createTextNode(line));
  });
}

// Plain text with its web addresses as links (read by the page's link handler) and its line breaks kept.
export function linkify(text, doc = globalThis.document) {
  const out = doc.createDocumentFragment();
  const s = String(text ?? '');
  let done = 0;
  for (const m of s.matchAll(LINK)) {
    textWithBreaks(doc, out, s.slice(done, m.index));
    const a = doc.createElement('a');
    a.setAttribute('data-href', m[0]);
    a.textContent = m[0];
    out.appendChild(a);
    done = m.index + m[0].length;
  }
  textWithBreaks(doc, out, s.slice(done));
  return out;
}

// The address a click on `target` asks to open, or null.
export function linkOf(target) {
  const a = target && target.closest ? target.closest('a[data-href]') : null;
  return a ? a.getAttribute('data-href') : null;
}
