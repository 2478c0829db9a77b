// The sign-in QR code, drawn by the page itself: byte mode, error correction M, versions 1 to 15, the mask
// chosen by the standard's penalty rules. Always dark on light: the phone's reader does not read inverted
// codes.

// Level M: error-correction codewords per block and blocks, versions 1 to 15.
const EC = [null, [10, 1], [16, 1], [26, 1], [18, 2], [24, 2], [16, 4], [18, 4], [22, 4], [22, 5], [26, 5],
  [30, 5], [22, 8], [22, 9], [24, 9], [24, 10]];

function rawModules(v) {
  let n = (16 * v + 128) * v + 64;
  if (v >= 2) {
    const a = Math.floor(v / 7) + 2;
    n -= (25 * a - 10) * a - 55;
    if (v >= 7) n -= 36;
  }
  return n;
}
export function dataCodewords(v) {
  return Math.floor(rawModules(v) / 8) - EC[v][0] * EC[v][1];
}

export function alignments(v) {
  if (v === 1) return [];
  const n = Math.floor(v / 7) + 2;
  const size = 4 * v + 17;
  const step = 2 * Math.ceil((4 * v + 4) / (2 * n - 2));
  const out = [];
  for (let i = 0; i < n - 1; i++) out.unshift(size - 7 - i * step);
  return [6, ...out];
}

// --- Reed-Solomon over GF(256), polynomial 0x11D ----------------------------------------------------------------

const EXP = new Uint8Array(512);
const LOG = new Uint8Array(256);
for (let i = 0, x = 1; i < 255; i++) {
  EXP[i] = x;
  LOG[x] = i;
  x <<= 1;
  if (x & 0x100) x ^= 0x11d;
}
for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
const mul = (a, b) => (a && b ? EXP[LOG[a] + LOG[b]] : 0);

function generator(e) {
  let g = [1];
  for (let i = 0; i < e; i++) {
    const next = new Array(g.length + 1).fill(0);
    for (let j = 0; j < g.length; j++) {
      next[j] ^= g[j];
      next[j + 1] ^= mul(g[j], EXP[i]);
    }
    g = next;
  }
  return g;
}

function ecc(data, e) {
  const g = generator(e);
  const rem = new Array(e).fill(0);
  for (const d of data) {
    const f = d ^ rem.shift();
    rem.push(0);
    for (let i = 0; i < e; i++) rem[i] ^= mul(g[i + 1], f);
  }
  return rem;
}

// --- codewords --------------------------------------------------------------------------------------------------

function codewords(bytes, v) {
  const total = dataCodewords(v);
  const bits = [];
  const put = (value, n) => { for (let i = n - 1; i >= 0; i--) bits.push((value >>> i) & 1); };
  put(4, 4);
  put(bytes.length, v < 10 ? 8 : 16);
  for (const b of bytes) put(b, 8);
  for (let i = 0; i < 4 && bits.length < total * 8; i++) bits.push(0);
  while (bits.length % 8) bits.push(0);
  const data = [];
  for (let i = 0; i < bits.length; i += 8) data.push(bits.slice(i, i + 8).reduce((a, b) => (a << 1) | b, 0));
  for (let pad = 0xec; data.length < total; pad ^= 0xec ^ 0x11) data.push(pad);

  const [e, blocks] = EC[v];
  const all = Math.floor(rawModules(v) / 8);
  const shortLen = Math.floor(all / blocks) - e;
  const shortCount = blocks - (all % blocks);
  const split = [];
  for (let b = 0, at = 0; b < blocks; b++) {
    const len = shortLen + (b < shortCount ? 0 : 1);
    split.push(data.slice(at, at + len));
    at += len;
  }
  const eccs = split.map((d) => ecc(d, e));
  const out = [];
  for (let i = 0; i <= shortLen; i++) for (const d of split) if (i < d.length) out.push(d[i]);
  for (let i = 0; i < e; i++) for (const c of eccs) out.push(c[i]);
  return out;
}

// --- the symbol -------------------------------------------------------------------------------------------------

function bch(value, poly, shift) {
  let v = value << shift;
  const top = 31 - Math.clz32(poly);
  while (31 - Math.clz32(v) >= top) v ^= poly << (31 - Math.clz32(v) - top);
  return (value << shift) | v;
}

function formatBits(mask) {
  return bch(mask, 0x537, 10) ^ 0x5412;  // level M is 00
}

function drawFormat(m, fn, size, mask) {
  const bits = formatBits(mask);
  const set = (x, y, on) => {
    m[y][x] = on;
    fn[y][x] = true;
  };
  for (let i = 0; i < 15; i++) {
    const on = ((bits >>> i) & 1) === 1;
    if (i < 6) set(8, i, on);
    else if (i === 6) set(8, 7, on);
    else if (i === 7) set(8, 8, on);
    else if (i === 8) set(7, 8, on);
    else set(14 - i, 8, on);
    if (i < 8) set(size - 1 - i, 8, on);
    else set(8, size - 15 + i, on);
  }
  set(8, size - 8, true);
}

const MASKS = [
  (x, y) => (x + y) % 2 === 0,
  (x, y) => y % 2 === 0,
  (x) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

function applyMask(m, fn, mask) {
  const f = MASKS[mask];
  for (let y = 0; y < m.length; y++) for (let x = 0; x < m.length; x++) if (!fn[y][x] && f(x, y)) m[y][x] = !m[y][x];
}

export function penalty(m) {
  const size = m.length;
  let score = 0;
  const line = (get) => {
    let s = 0;
    for (let i = 0; i < size; i++) {
      let run = 1;
      for (let j = 1; j <= size; j++) {
        if (j < size && get(i, j) === get(i, j - 1)) run++;
        else {
          if (run >= 5) s += run - 2;
          run = 1;
        }
      }
      const at = (j) => (j >= 0 && j < size ? get(i, j) : false);
      for (let j = -4; j < size; j++) {
        if (at(j) && !at(j + 1) && at(j + 2) && at(j + 3) && at(j + 4) && !at(j + 5) && at(j + 6)) {
          const before = !at(j - 1) && !at(j - 2) && !at(j - 3) && !at(j - 4);
          const after = !at(j + 7) && !at(j + 8) && !at(j + 9) && !at(j + 10);
          if (before || after) s += 40;
        }
      }
    }
    return s;
  };
  score += line((i, j) => m[i][j]);
  score += line((i, j) => m[j][i]);
  let dark = 0;
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) {
      if (m[y][x]) dark++;
      if (x + 1 < size && y + 1 < size) {
        const c = m[y][x];
        if (m[y][x + 1] === c && m[y + 1][x] === c && m[y + 1][x + 1] === c) score += 3;
      }
    }
  score += 10 * Math.floor(Math.abs(20 * dark - 10 * size * size) / (size * size));
  return score;
}

// The symbol's matrix (rows of booleans, true dark), or null above version 15. `mask` forces one mask.
export function make(text, mask) {
  const bytes = new TextEncoder().encode(String(text));
  let v = 1;
  while (v <= 15 && dataCodewords(v) * 8 < 4 + (v < 10 ? 8 : 16) + 8 * bytes.length) v++;
  if (v > 15) return null;
  const size = 4 * v + 17;
  const m = Array.from({ length: size }, () => new Array(size).fill(false));
  const fn = Array.from({ length: size }, () => new Array(size).fill(false));
  const set = (x, y, on) => {
    m[y][x] = on;
    fn[y][x] = true;
  };
  for (let i = 0; i < size; i++) {
    set(6, i, i % 2 === 0);
    set(i, 6, i % 2 === 0);
  }
  for (const [cx, cy] of [[3, 3], [size - 4, 3], [3, size - 4]])
    for (let dy = -4; dy <= 4; dy++)
      for (let dx = -4; dx <= 4; dx++) {
        const x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= size || y >= size) continue;
        const d = Math.max(Math.abs(dx), Math.abs(dy));
        set(x, y, d !== 2 && d !== 4);
      }
  const al = alignments(v);
  for (let i = 0; i < al.length; i++)
    for (let j = 0; j < al.length; j++) {
      const last = al.length - 1;
      if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) continue;
      for (let dy = -2; dy <= 2; dy++)
        for (let dx = -2; dx <= 2; dx++) set(al[i] + dx, al[j] + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
    }
  drawFormat(m, fn, size, 0);
  if (v >= 7) {
    const bits = bch(v, 0x1f25, 12);
    for (let i = 0; i < 18; i++) {
      const on = ((bits >>> i) & 1) === 1;
      const a = size - 11 + (i % 3), b = Math.floor(i / 3);
      set(a, b, on);
      set(b, a, on);
    }
  }

  const words = codewords(bytes, v);
  let bit = 0;
  const total = words.length * 8;
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    const up = ((right + 1) & 2) === 0;
    for (let k = 0; k < size; k++) {
      const y = up ? size - 1 - k : k;
      for (const x of [right, right - 1]) {
        if (fn[y][x]) continue;
        if (bit < total) m[y][x] = ((words[bit >>> 3] >>> (7 - (bit & 7))) & 1) === 1;
        bit++;
      }
    }
  }

  let best = mask;
  if (best === undefined || best === null) {
    let low = Infinity;
    for (let k = 0; k < 8; k++) {
      applyMask(m, fn, k);
      drawFormat(m, fn, size, k);
      const s = penalty(m);
      applyMask(m, fn, k);
      if (s < low) {
        low = s;
        best = k;
      }
    }
  }
  applyMask(m, fn, best);
  drawFormat(m, fn, size, best);
  return m;
}

export function svg(text) {
  const m = make(text);
  if (!m) return null;
  const n = m.length + 8;
  let path = '';
  for (let y = 0; y < m.length; y++) for (let x = 0; x < m.length; x++) if (m[y][x]) path += `M${x + 4} ${y + 4}h1v1h-1z`;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${n} ${n}" shape-rendering="crispEdges">` +
    `<rect width="${n}" height="${n}" fill="#fff"/><path fill="#000" d="${path}"/></svg>`;
}

export const QR = { make, svg };
