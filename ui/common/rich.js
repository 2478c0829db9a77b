// The rich-text model: a plain text with spans of formatting over it, the one place where formatted text is
// modelled. Fields are read into it, changed through it and written from it as Matrix HTML and a plain body;
// HTML (an edited message, the field's markup, the clipboard) is read back into it. No state of its own.
//
// A rich text is {t, sp}: t with "\n" line breaks; sp a list of spans {s, e, k, u} over [s, e) in UTF-16
// units, of kind k ('a' link with address u, 'h' hidden, 'b', 'i', 'u', 's', 'm' monospace, 'q' quote,
// 'slot' a picture's place in an article paste).

const INLINE = ['a', 'h', 'b', 'i', 'u', 's', 'm'];  // outermost first
const OPEN_TAG = { h: '<span data-mx-spoiler>', b: '<b>', i: '<i>', u: '<u>', s: '<del>', m: '<code>' };
const CLOSE_TAG = { a: '</a>', h: '</span>', b: '</b>', i: '</i>', u: '</u>', s: '</del>', m: '</code>' };
const SCHEMES = new Set(['http', 'https', 'mailto', 'tg', 'matrix']);
const HIDDEN_TEXT = '[скрыто]';
const PICTURE_TEXT = '[картинка]';

// --- the model -------------------------------------------------------------------------------------------

export function make(t) {
  return { t: t === undefined || t === null ? '' : String(t), sp: [] };
}

export function add(r, s, e, k, u) {
  if (!(e > s)) return;
  const span = { s, e, k };
  if (u !== undefined) span.u = u;
  r.sp.push(span);
}

export function cut(r, a, b) {
  if (!(b > a)) return;
  const len = b - a;
  const move = (x) => (x <= a ? x : x < b ? a : x - len);
  r.t = r.t.slice(0, a) + r.t.slice(b);
  r.sp = r.sp.map((sp) => ({ ...sp, s: move(sp.s), e: move(sp.e) })).filter((sp) => sp.e > sp.s);
}

export function has(r, i, k) {
  return r.sp.some((sp) => sp.k === k && sp.s <= i && i < sp.e);
}

export function any(r) {
  return r.sp.some((sp) => sp.k === 'q' || INLINE.includes(sp.k));
}

const WHITE = /\s/;

export function trim(r) {
  const t = r.t;
  let a = 0;
  while (a < t.length && WHITE.test(t[a])) a++;
  let b = t.length;
  while (b > a && WHITE.test(t[b - 1])) b--;
  const out = { t: t.slice(a, b), sp: [] };
  for (const sp of r.sp) {
    const s = Math.max(sp.s, a) - a;
    const e = Math.min(sp.e, b) - a;
    if (e > s) out.sp.push({ ...sp, s, e });
  }
  return out;
}

export function lineEnd(t, i) {
  const at = t.indexOf('\n', i);
  return at < 0 ? t.length : at;
}

export function lineQuoted(r, ps, pe) {
  if (pe > ps) return r.sp.some((sp) => sp.k === 'q' && sp.s < pe && sp.e > ps);
  return r.sp.some((sp) => sp.k === 'q' && sp.s <= ps && ps <= sp.e);
}

// Every line as [ps, pe); a text ending in "\n" has a last, empty line.
function lines(t) {
  const out = [];
  for (let ps = 0; ; ) {
    const pe = lineEnd(t, ps);
    out.push([ps, pe]);
    if (pe >= t.length) return out;
    ps = pe + 1;
  }
}

// --- writing ---------------------------------------------------------------------------------------------

export function esc(text) {
  return String(text).replace(/[&<>"\u00a0]/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\u00a0': '&nbsp;' })[c]);
}

export function safeUrl(u) {
  let url = String(u ?? '').trim();
  if (!url) return '';
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(url);
  if (!scheme) url = 'https://' + url;
  const name = scheme ? scheme[1].toLowerCase() : 'https';
  return SCHEMES.has(name) ? url : '';
}

// The inline tags wanted at position i, outermost first: {k, u}.
function wanted(r, i) {
  const out = [];
  for (const k of INLINE) {
    const covering = r.sp.filter((sp) => sp.k === k && sp.s <= i && i < sp.e);
    if (!covering.length) continue;
    if (k === 'a') {
      const u = safeUrl(covering[covering.length - 1].u);
      if (u) out.push({ k, u });
    } else {
      out.push({ k });
    }
  }
  return out;
}

// Writes [a, b) of one line through the stack of open tags.
function writePieces(r, a, b, stack, out) {
  const cuts = new Set([a, b]);
  for (const sp of r.sp) {
    if (sp.s > a && sp.s < b) cuts.add(sp.s);
    if (sp.e > a && sp.e < b) cuts.add(sp.e);
  }
  const points = [...cuts].sort((x, y) => x - y);
  for (let n = 0; n + 1 < points.length; n++) {
    const [from, to] = [points[n], points[n + 1]];
    const want = wanted(r, from);
    let keep = 0;
    while (keep < stack.length && keep < want.length && stack[keep].k === want[keep].k &&
      stack[keep].u === want[keep].u) keep++;
    while (stack.length > keep) out.push(CLOSE_TAG[stack.pop().k]);
    for (const tag of want.slice(keep)) {
      out.push(tag.k === 'a' ? '<a href="' + esc(tag.u) + '">' : OPEN_TAG[tag.k]);
      stack.push(tag);
    }
    out.push(esc(r.t.slice(from, to)));
  }
}

function closeAll(stack, out) {
  while (stack.length) out.push(CLOSE_TAG[stack.pop().k]);
}

export function toHtml(r) {
  if (!any(r)) return null;
  const out = [];
  const stack = [];
  let quoted = false;
  lines(r.t).forEach(([ps, pe], n) => {
    const q = lineQuoted(r, ps, pe);
    if (q !== quoted) {
      closeAll(stack, out);
      out.push(q ? '<blockquote>' : '</blockquote>');
      quoted = q;
    } else if (n > 0) {
      out.push('<br>');
    }
    writePieces(r, ps, pe, stack, out);
  });
  closeAll(stack, out);
  if (quoted) out.push('</blockquote>');
  return out.join('');
}

export function inline(r, s, e) {
  const formatted = r.sp.some((sp) => INLINE.includes(sp.k) && sp.s < e && sp.e > s);
  if (!formatted) return esc(r.t.slice(s, e));
  const out = [];
  const stack = [];
  for (let ps = s; ps <= e; ) {
    const pe = Math.min(lineEnd(r.t, ps), e);
    if (ps > s) out.push('<br>');
    writePieces(r, ps, pe, stack, out);
    ps = pe + 1;
  }
  closeAll(stack, out);
  return out.join('');
}

export function body(r) {
  return lines(r.t).map(([ps, pe]) => {
    let line = lineQuoted(r, ps, pe) ? '> ' : '';
    for (let i = ps; i < pe; ) {
      if (has(r, i, 'h')) {
        line += HIDDEN_TEXT;
        while (i < pe && has(r, i, 'h')) i++;
      } else {
        line += r.t[i];
        i++;
      }
    }
    return line;
  }).join('\n');
}

// --- reading HTML ----------------------------------------------------------------------------------------

const SKIP_WHOLE = new Set(['head', 'title', 'style', 'script', 'noscript', 'template', 'xml', 'svg', 'iframe',
  'object']);
const VOID = new Set(['br', 'hr', 'img', 'input', 'meta', 'link', 'wbr', 'area', 'base', 'col', 'embed', 'source',
  'track', 'param']);
const BLOCK = new Set(['p', 'div', 'details', 'ul', 'ol', 'tr', 'table']);
const INLINE_KIND = { b: 'b', strong: 'b', i: 'i', em: 'i', cite: 'i', u: 'u', ins: 'u', del: 's', s: 's',
  strike: 's', code: 'm' };
const REFERENCE = /&(?:[A-Za-z][A-Za-z0-9]{1,31}|#[0-9]{1,7}|#[xX][0-9A-Fa-f]{1,6});/g;
const NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

let decoder = null;

function decodeOne(ref) {
  const doc = globalThis.document;
  if (doc && doc.createElement) {
    // An inert text area decodes as the page itself would; nothing in it runs or loads.
    if (!decoder) decoder = doc.createElement('textarea');
    decoder.innerHTML = ref;
    return decoder.value;
  }
  const name = ref.slice(1, -1);
  if (name[0] === '#') {
    const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : '\ufffd';
  }
  return Object.prototype.hasOwnProperty.call(NAMED, name) ? NAMED[name] : ref;
}

function decode(text) {
  return text.includes('&') ? text.replace(REFERENCE, decodeOne) : text;
}

// The end of the tag starting at `at` ("<"), quotes inside it respected; -1 when it never closes.
function tagEnd(html, at) {
  let quote = '';
  for (let i = at + 1; i < html.length; i++) {
    const c = html[i];
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '>') {
      return i;
    }
  }
  return -1;
}

function readTag(inner) {
  const closing = inner.startsWith('/');
  const rest = closing ? inner.slice(1) : inner;
  const m = /^[^\s/>]*/.exec(rest);
  const name = m[0].toLowerCase();
  const attrs = {};
  const list = rest.slice(m[0].length);
  const ATTR = /([^\s"'>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
  for (let a = ATTR.exec(list); a; a = ATTR.exec(list)) {
    const key = a[1].toLowerCase();
    if (key in attrs) continue;
    const raw = a[2] ?? a[3] ?? a[4];
    attrs[key] = raw === undefined ? '' : decode(raw);
  }
  return { name, closing, attrs, selfClosing: /\/\s*$/.test(inner) };
}

// Where the element opened just before `from` ends: after its matching closing tag, nested ones of the same
// name counted; the end of the text when it never closes.
function skipElement(html, name, from) {
  const re = new RegExp('<(/?)' + name + '(?=[\\s/>])', 'gi');
  re.lastIndex = from;
  let depth = 1;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    const end = tagEnd(html, m.index);
    if (end < 0) return html.length;
    if (m[1]) depth--;
    else if (!/\/\s*>$/.test(html.slice(m.index, end + 1))) depth++;
    if (depth === 0) return end + 1;
    re.lastIndex = end + 1;
  }
  return html.length;
}

// Plain text of an HTML fragment: tags gone, references decoded, white space shrunk, trimmed.
function plainText(html) {
  return decode(html.replace(/<!--[\s\S]*?-->/g, '').replace(/<[^>]*>/g, ' ')).replace(/\s+/g, ' ').trim();
}

// A table read whole, nested tables counted: the rows of this table and their cells, as plain texts.
function tableRows(html) {
  const rows = [];
  const re = /<(\/?)(table|tr|td|th)(?=[\s/>])/gi;
  let depth = 0;
  let row = null;
  let cellFrom = -1;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    const end = tagEnd(html, m.index);
    if (end < 0) break;
    const name = m[2].toLowerCase();
    const closing = Boolean(m[1]);
    if (name === 'table') {
      depth += closing ? -1 : 1;
    } else if (depth === 1) {
      if (name === 'tr' && !closing) row = [];
      if (name === 'tr' && closing && row) {
        rows.push(row);
        row = null;
      }
      if ((name === 'td' || name === 'th') && !closing) {
        if (!row) row = [];
        cellFrom = end + 1;
      }
      if ((name === 'td' || name === 'th') && closing && row && cellFrom >= 0) {
        row.push(plainText(html.slice(cellFrom, m.index)));
        cellFrom = -1;
      }
    }
    re.lastIndex = end + 1;
    if (depth === 0) break;
  }
  if (row && row.length) rows.push(row);
  return rows;
}

function topHeading(html) {
  let top = 0;
  for (const m of html.matchAll(/<h([1-6])(?=[\s/>])/gi)) {
    const level = Number(m[1]);
    if (!top || level < top) top = level;
  }
  return top || 1;
}

class Reader {
  constructor(struct) {
    this.struct = struct;
    this.r = make('');
    this.open = [];  // {name, start, attrs, count?}
    this.pre = 0;
  }

  get t() {
    return this.r.t;
  }

  // Drops spaces at the end; spans that reached past the new end are cut back.
  dropTrailing(chars) {
    let end = this.r.t.length;
    while (end > 0 && chars.includes(this.r.t[end - 1])) end--;
    if (end === this.r.t.length) return;
    this.r.t = this.r.t.slice(0, end);
    this.r.sp = this.r.sp.map((sp) => ({ ...sp, e: Math.min(sp.e, end) })).filter((sp) => sp.e > sp.s);
  }

  newLine() {
    this.dropTrailing(' ');
    if (this.r.t && !this.r.t.endsWith('\n')) this.r.t += '\n';
  }

  atLineStart() {
    return !this.r.t || this.r.t.endsWith('\n');
  }

  text(raw) {
    const text = decode(raw);
    if (this.pre) {
      this.r.t += text;
      return;
    }
    for (const c of text) {
      if (c === ' ' || c === '\n' || c === '\t' || c === '\r') {
        if (!this.atLineStart() && !this.r.t.endsWith(' ')) this.r.t += ' ';
      } else {
        this.r.t += c;
      }
    }
  }

  span(from, k, u) {
    add(this.r, from, this.r.t.length, k, u);
  }

  listMarker() {
    for (let n = this.open.length - 1; n >= 0; n--) {
      const tag = this.open[n];
      if (tag.name === 'ol') {
        const at = tag.count;
        tag.count += 1;
        return at + '. ';
      }
      if (tag.name === 'ul') return '• ';
    }
    return '• ';
  }

  opening(tag, headingTop) {
    const { name, attrs } = tag;
    if (name === 'br') {
      this.r.t += '\n';
    } else if (name === 'hr') {
      this.newLine();
      this.r.t += this.struct ? '---' : '———';
      this.newLine();
    } else if (name === 'img') {
      const alt = attrs.alt;
      if (alt && !alt.startsWith('mxc:')) {
        this.r.t += alt;
      } else if (this.struct) {
        this.newLine();
        const from = this.r.t.length;
        this.r.t += PICTURE_TEXT;
        this.span(from, 'slot');
        this.newLine();
      } else {
        this.r.t += PICTURE_TEXT;
      }
    } else if (BLOCK.has(name) || name === 'blockquote' || name === 'pre' || name === 'summary') {
      this.newLine();
    } else if (/^h[1-6]$/.test(name)) {
      this.newLine();
      if (this.struct) this.r.t += Number(name[1]) <= headingTop ? '# ' : '## ';
    } else if (name === 'li') {
      this.newLine();
      this.r.t += this.listMarker();
    } else if (name === 'td' || name === 'th') {
      if (!this.atLineStart()) this.r.t += ' | ';
    }
    if (name === 'pre') this.pre++;
  }

  closing(tag) {
    const { name, start, attrs } = tag;
    const k = INLINE_KIND[name];
    if (k) {
      this.span(start, k);
    } else if (BLOCK.has(name)) {
      this.newLine();
    } else if (name === 'blockquote') {
      let end = this.r.t.length;
      while (end > start && this.r.t[end - 1] === '\n') end--;
      add(this.r, start, end, 'q');
      this.newLine();
    } else if (/^h[1-6]$/.test(name)) {
      this.span(start, 'b');
      this.newLine();
    } else if (name === 'pre') {
      this.pre = Math.max(0, this.pre - 1);
      this.span(start, 'm');
      this.newLine();
    } else if (name === 'summary') {
      this.span(start, 'b');
    } else if (name === 'li') {
      this.newLine();
    } else if (name === 'th') {
      this.span(start, 'b');
    } else if (name === 'span') {
      if ('data-mx-spoiler' in attrs) this.span(start, 'h');
    } else if (name === 'a') {
      const u = safeUrl(attrs.href);
      if (u) this.span(start, 'a', u);
    }
  }

  // Closes the nearest open tag of this name and every tag opened after it; nothing without one.
  close(name) {
    let at = -1;
    for (let n = this.open.length - 1; n >= 0; n--) {
      if (this.open[n].name === name) {
        at = n;
        break;
      }
    }
    if (at < 0) return;
    while (this.open.length > at) this.closing(this.open.pop());
  }

  table(html) {
    this.newLine();
    for (const row of tableRows(html)) {
      this.r.t += '| ' + row.map((c) => c.replace(/\|/g, '\\|')).join(' | ') + ' |\n';
    }
  }

  finish() {
    while (this.open.length) this.closing(this.open.pop());
    let lead = 0;
    while (lead < this.r.t.length && this.r.t[lead] === '\n') lead++;
    cut(this.r, 0, lead);
    this.dropTrailing('\n ');
    return this.r;
  }
}

export function parse(html, struct = false) {
  const src = String(html ?? '');
  const reader = new Reader(Boolean(struct));
  const headingTop = struct ? topHeading(src) : 1;
  let i = 0;
  while (i < src.length) {
    const lt = src.indexOf('<', i);
    if (lt < 0) {
      reader.text(src.slice(i));
      break;
    }
    if (lt > i) reader.text(src.slice(i, lt));
    if (src.startsWith('<!--', lt)) {
      const end = src.indexOf('-->', lt + 4);
      i = end < 0 ? src.length : end + 3;
      continue;
    }
    const end = tagEnd(src, lt);
    if (end < 0) {
      reader.text('<');
      i = lt + 1;
      continue;
    }
    const tag = readTag(src.slice(lt + 1, end));
    i = end + 1;
    if (!tag.name) continue;
    if (tag.closing) {
      reader.close(tag.name);
      continue;
    }
    if (tag.name === 'mx-reply' || SKIP_WHOLE.has(tag.name)) {
      if (!tag.selfClosing) i = skipElement(src, tag.name, i);
      continue;
    }
    if (struct && tag.name === 'table') {
      const stop = skipElement(src, 'table', i);
      reader.table(src.slice(lt, stop));
      reader.newLine();
      i = stop;
      continue;
    }
    reader.opening(tag, headingTop);
    if (tag.selfClosing || VOID.has(tag.name)) continue;
    const entry = { name: tag.name, start: reader.t.length, attrs: tag.attrs };
    if (tag.name === 'ol') entry.count = /^\d+$/.test(tag.attrs.start ?? '') ? Number(tag.attrs.start) : 1;
    reader.open.push(entry);
  }
  return reader.finish();
}

export function structural(html) {
  return /<(h[1-6]|li|tr|hr)[\s/>]/i.test(String(html ?? ''));
}

export function structured(html) {
  return parse(html, true);
}

// --- the clipboard and fields ------------------------------------------------------------------------------

function nonBlank(c) {
  return !WHITE.test(c);
}

export function pasted(text, html) {
  const plain = text === undefined || text === null ? '' : String(text);
  if (!html) return make(plain);
  if (!plain) return parse(html, false);
  const parsed = parse(html, false);
  // Where each parsed character landed in the plain text, or -1.
  const at = new Array(parsed.t.length).fill(-1);
  let j = 0;
  let matched = 0;
  for (let k = 0; k < parsed.t.length; k++) {
    const c = parsed.t[k];
    if (WHITE.test(c)) {
      if (j < plain.length && WHITE.test(plain[j])) at[k] = j++;
      continue;
    }
    while (j < plain.length && WHITE.test(plain[j])) j++;
    if (j < plain.length && plain[j] === c) {
      at[k] = j++;
      matched++;
    }
  }
  // Counted in UTF-16 units, as the matches are.
  const letters = plain.split('').filter(nonBlank).length;
  if (!letters || matched * 50 < letters * 49) return make(plain);
  const out = make(plain);
  for (const sp of parsed.sp) {
    if (sp.k === 'slot' || (sp.k === 'a' && !sp.u)) continue;
    let first = -1;
    let last = -1;
    for (let k = sp.s; k < sp.e; k++) {
      if (at[k] < 0) continue;
      if (first < 0) first = at[k];
      last = at[k];
    }
    if (first < 0) continue;
    add(out, first, last + 1, sp.k, sp.u);
  }
  return out;
}

export function fromDom(el) {
  const text = typeof el.innerText === 'string' ? el.innerText : el.textContent;
  return pasted(text, el.innerHTML);
}

export function toDom(r) {
  const doc = globalThis.document;
  const html = toHtml(r);
  if (html === null) return [doc.createTextNode(r.t)];
  // A template's content is inert: nothing in it runs or loads.
  const tpl = doc.createElement('template');
  tpl.innerHTML = html;
  return [...tpl.content.childNodes];
}

export const Rich = { make, add, cut, has, any, trim, toHtml, inline, esc, safeUrl, body, parse, structural,
  structured, pasted, fromDom, toDom, lineEnd, lineQuoted };
