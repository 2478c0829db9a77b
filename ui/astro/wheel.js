// The circle's zodiac wheel: reference tables, the placement of crowded bodies on stacked rings, the SVG
// markup on a 320 by 320 field and the hit test behind a click. It draws what the chart brings and
// computes no positions of its own. Only numbers (through `num`) and the fixed tables reach the markup.
// The symbol outlines come from the generated module astro-glyphs, loaded before this one.
const glyphs = () => globalThis.AstroGlyphs || {};

export const PLANETS = ['sun', 'moon', 'mercury', 'venus', 'mars', 'jupiter', 'saturn', 'uranus', 'neptune', 'pluto'];
export const PLANET_NAME = { sun: 'Солнце', moon: 'Луна', mercury: 'Меркурий', venus: 'Венера', mars: 'Марс',
  jupiter: 'Юпитер', saturn: 'Сатурн', uranus: 'Уран', neptune: 'Нептун', pluto: 'Плутон' };
export const PLANET_DATIVE = { sun: 'твоему Солнцу', moon: 'твоей Луне', mercury: 'твоему Меркурию',
  venus: 'твоей Венере', mars: 'твоему Марсу', jupiter: 'твоему Юпитеру', saturn: 'твоему Сатурну',
  uranus: 'твоему Урану', neptune: 'твоему Нептуну', pluto: 'твоему Плутону' };
export const PLANET_COLOR = { sun: '#E8C46B', moon: '#D8DEE9', mercury: '#BFB3A4', venus: '#E8B87A', mars: '#D9694A',
  jupiter: '#D7A277', saturn: '#E0CE96', uranus: '#8ED3DE', neptune: '#7C97E4', pluto: '#B9968A' };
export const UNKNOWN_COLOR = '#E9EDF3';

export const SIGN_NAME = ['Овен', 'Телец', 'Близнецы', 'Рак', 'Лев', 'Дева', 'Весы', 'Скорпион', 'Стрелец', 'Козерог',
  'Водолей', 'Рыбы'];
export const SIGN_GEN = ['Овна', 'Тельца', 'Близнецов', 'Рака', 'Льва', 'Девы', 'Весов', 'Скорпиона', 'Стрельца',
  'Козерога', 'Водолея', 'Рыб'];
export const ELEMENT = ['огонь', 'земля', 'воздух', 'вода'];
export const MODALITY = ['кардинальный', 'фиксированный', 'подвижный'];

export const CHERTOG_ARC = 22.5;
export const CHERTOG_NAME = ['Лиса', 'Тур', 'Лось', 'Финист', 'Конь', 'Орёл', 'Рас', 'Дева', 'Вепрь', 'Щука', 'Лебедь',
  'Змей', 'Ворон', 'Медведь', 'Бусел', 'Волк'];
export const CHERTOG_GEN = ['Лисы', 'Тура', 'Лося', 'Финиста', 'Коня', 'Орла', 'Раса', 'Девы', 'Вепря', 'Щуки',
  'Лебедя', 'Змея', 'Ворона', 'Медведя', 'Бусла', 'Волка'];
export const CHERTOG_GOD = ['Марена', 'Крышень', 'Лада', 'Вышень', 'Купала', 'Перун', 'Тарх', 'Джива', 'Рамхат',
  'Рожана', 'Макошь', 'Семаргл', 'Коляда', 'Сварог', 'Род', 'Велес'];
export const CHERTOG_TREE = ['смородина', 'осина', 'берёза', 'вишня', 'вяз', 'дуб', 'ясень', 'яблоня', 'груша', 'слива',
  'сосна', 'липа', 'лиственница', 'малина', 'ива', 'тополь'];

export const HOUSE_LABEL = ['я сам, тело, первое впечатление', 'опора, ресурсы, ценности', 'речь, обучение, ближний круг',
  'дом, корни, род', 'творчество, дети, игра', 'труд, порядок, здоровье', 'партнёрство, другой человек',
  'кризисы, глубина, общее', 'смысл, дальние дороги, вера', 'дело, признание, вершина', 'друзья, замыслы, будущее',
  'уединение, скрытое, отпускание'];

export const ASPECT = { conjunction: 'соединение', semisextile: 'полусекстиль', sextile: 'секстиль', square: 'квадрат',
  trine: 'тригон', quincunx: 'квиконс', opposition: 'оппозиция' };
export const ANGLE_BY_STEP = ['conjunction', 'semisextile', 'sextile', 'square', 'trine', 'quincunx', 'opposition',
  'quincunx', 'trine', 'square', 'sextile', 'semisextile'];
export const ORBITAL = ['moon', 'mercury', 'venus', 'sun', 'mars', 'jupiter', 'saturn', 'uranus', 'neptune', 'pluto'];
export const MONTH = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября',
  'ноября', 'декабря'];

export const SUN_COLOR = '#E8C46B';
export const NATAL_COLOR = '#B9A6E8';
export const HARD_COLOR = '#E5534B';

export const VIEW = 320;
export const CX = 160;
export const CY = 160;
export const R = 142;
export const HOUSE_IN = 126;
export const SIGN_IN = 104;
export const SYMBOL = 19;
export const NATAL_SYMBOL = SYMBOL * 0.82;

// --- helpers ------------------------------------------------------------------------------------------

export const norm = (x) => ((x % 360) + 360) % 360;
export const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
export const signOf = (lon) => Math.floor(norm(lon) / 30) % 12;
export const chertogOf = (lon) => Math.floor(norm(lon) / CHERTOG_ARC) % 16;
export const signIn = (rec) => (Number.isInteger(rec?.sign) ? ((rec.sign % 12) + 12) % 12 : signOf(num(rec?.lon)));
export const name = (id) => PLANET_NAME[id] || String(id);
export const dative = (id) => PLANET_DATIVE[id] || String(id);
export const hard = (kind) => kind === 'square' || kind === 'opposition';
export const aspect = (kind) => ASPECT[kind] || String(kind);
export const nonEmpty = (v) => typeof v === 'string' && v !== '' && v !== 'null';
export const comma = (v, d) => num(v).toFixed(d).replace('.', ',');
const two = (n) => String(n).padStart(2, '0');
const fix2 = (v) => String(Math.round(v * 100) / 100);

export function dm(degrees) {
  const v = num(degrees);
  const whole = Math.floor(v);
  return whole + '°' + two(Math.floor((v - whole) * 60)) + '′';
}

export function when(iso) {
  const t = new Date(iso);
  if (typeof iso !== 'string' || Number.isNaN(t.getTime())) return '';
  return t.getDate() + ' ' + MONTH[t.getMonth()] + ', ' + two(t.getHours()) + ':' + two(t.getMinutes());
}

export function hhmm(rec, key) {
  const v = rec ? rec[key] : undefined;
  const t = new Date(v);
  if (typeof v !== 'string' || Number.isNaN(t.getTime())) return '—';
  return two(t.getHours()) + ':' + two(t.getMinutes());
}

export function chertogSpan(i) {
  const from = Math.floor((CHERTOG_ARC * i) / 30);
  const to = Math.floor((CHERTOG_ARC * i + CHERTOG_ARC - 0.001) / 30);
  if (from === to) return 'целиком в знаке ' + SIGN_GEN[from % 12];
  return 'конец ' + SIGN_GEN[from % 12] + ' и начало ' + SIGN_GEN[to % 12];
}

export function cuspsOf(houses) {
  const c = houses && Array.isArray(houses.cusps) ? houses.cusps : [];
  return Array.from({ length: 12 }, (_, i) => num(c[i], 30 * i));
}

export function houseOf(lon, cusps) {
  for (let i = 0; i < 12; i++) {
    const a = cusps[i];
    const b = cusps[(i + 1) % 12];
    if (norm(lon - a) < norm(b - a)) return i + 1;
  }
  return 1;
}

export function deck(chart, kind, k1, k2) {
  const d = chart && typeof chart.deck === 'object' && chart.deck ? chart.deck : {};
  const v = d[kind + '|' + k1 + '|' + (k2 ?? '')];
  return nonEmpty(v) ? v : null;
}

export function natalOf(chart) {
  const n = chart && chart.natal;
  return n && Array.isArray(n.planets) && n.planets.filter(Boolean).length ? n : null;
}

export function corners(sky) {
  const s = sky || {};
  const out = [null, null, null, null];
  if (s.sun) {
    out[0] = { value: hhmm(s.sun, 'rise') + ' · ' + hhmm(s.sun, 'set'), caption: 'восход · закат' };
    out[1] = { value: SIGN_NAME[signIn(s.sun)] + ' ' + Math.floor(num(s.sun.degree)) + '°', caption: 'Солнце' };
  }
  if (s.moon) {
    out[2] = { value: num(s.moon.day) + ' лунный',
      caption: SIGN_NAME[signIn(s.moon)] + ' · ' + Math.round(num(s.moon.illumination) * 100) + '%' };
  }
  if (s.houses && typeof s.houses.asc === 'number' && Number.isFinite(s.houses.asc)) {
    const a = norm(s.houses.asc);
    out[3] = { value: SIGN_NAME[Math.floor(a / 30)] + ' ' + Math.floor(a % 30) + '°', caption: 'асцендент' };
  }
  return out;
}

// --- placement ----------------------------------------------------------------------------------------

const orbitalRank = (id) => {
  const i = ORBITAL.indexOf(id);
  return i < 0 ? ORBITAL.length : i;
};

// Positions of n bodies on one ring, at least `sep` degrees apart, each as near its longitude as it can be.
export function ringSpread(lons, sep) {
  const n = lons.length;
  if (n === 0) return [];
  if (n === 1) return [norm(lons[0])];
  const order = lons.map((l, i) => [norm(l), i]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const out = new Array(n);
  if (n * sep >= 360) {
    order.forEach(([, i], k) => { out[i] = norm(order[0][0] + (360 / n) * k); });
    return out;
  }
  // The chain starts at the body after the widest gap, the first such body on a tie.
  let start = 0;
  let widest = -1;
  for (let k = 0; k < n; k++) {
    const g = norm(order[k][0] - order[(k - 1 + n) % n][0]);
    if (g > widest) {
      widest = g;
      start = k;
    }
  }
  const chain = [];
  for (let k = 0; k < n; k++) chain.push(order[(start + k) % n]);
  const pos = [chain[0][0]];
  for (let k = 1; k < n; k++) pos.push(pos[k - 1] + norm(chain[k][0] - chain[k - 1][0]));
  for (let pass = 0; pass < 2; pass++) {
    for (let k = 1; k < n; k++) pos[k] = Math.max(pos[k], pos[k - 1] + sep);
    const over = pos[n - 1] + sep - (pos[0] + 360);
    if (over > 0) {
      for (let k = 0; k < n; k++) pos[k] -= over / 2;
      for (let k = n - 2; k >= 0; k--) pos[k] = Math.min(pos[k], pos[k + 1] - sep);
    }
  }
  chain.forEach(([, i], k) => { out[i] = norm(pos[k]); });
  return out;
}

// Bodies {id, lon, ...} onto stacked floors between the top and lowest radius, then spread sideways.
export function ringLayout(bodies, top, lowest, size) {
  const step = 1.08 * size;
  const floors = Math.max(1, 1 + Math.floor((top - lowest) / step));
  const radius = (f) => top - f * step;
  const sorted = bodies.slice().sort((a, b) => norm(a.lon) - norm(b.lon));
  const clusters = [];
  for (const b of sorted) {
    const cur = clusters[clusters.length - 1];
    if (cur && norm(b.lon - cur[cur.length - 1].lon) < 15) cur.push(b);
    else clusters.push([b]);
  }
  if (clusters.length >= 2) {
    const first = clusters[0][0];
    const last = clusters[clusters.length - 1];
    if (norm(first.lon - last[last.length - 1].lon) < 15) clusters[0] = [...clusters.pop(), ...clusters[0]];
  }
  const onFloor = Array.from({ length: floors }, () => []);
  for (const cluster of clusters) {
    const ordered = cluster.map((b, i) => [b, i]).sort((a, b) => orbitalRank(a[0].id) - orbitalRank(b[0].id) || a[1] - b[1])
      .map((x) => x[0]);
    const k = ordered.length;
    const used = Math.min(k, floors);
    let sum = 0;
    for (let f = 0; f < used; f++) sum += radius(f);
    const quota = [];
    for (let f = 0; f < used; f++) quota.push(1 + Math.floor(((k - used) * radius(f)) / sum));
    let left = k - quota.reduce((a, b) => a + b, 0);
    for (let f = 0; left > 0; f = (f + 1) % used, left--) quota[f] += 1;
    let next = 0;
    for (let f = used - 1; f >= 0; f--) {
      for (let q = 0; q < quota[f] && next < k; q++) onFloor[f].push(ordered[next++]);
    }
  }
  const placed = [];
  onFloor.forEach((list, f) => {
    const r = radius(f);
    const sep = ((1.06 * size) / r) * (180 / Math.PI);
    const at = ringSpread(list.map((b) => b.lon), sep);
    list.forEach((b, i) => placed.push({ ...b, r, at: at[i], floor: f }));
  });
  return placed;
}

// The short way round between two angles.
export function apart(a, b) {
  const d = norm(a - b);
  return d > 180 ? 360 - d : d;
}

// --- drawing ------------------------------------------------------------------------------------------

function hexRgb(hex) {
  const h = /^#?([0-9a-f]{6})$/i.exec(String(hex).trim());
  if (!h) return [217, 119, 87];
  const n = parseInt(h[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function rgba(hex, a) {
  const [r, g, b] = hexRgb(hex);
  return `rgba(${r},${g},${b},${a})`;
}

export function darkOf(hex) {
  const [r, g, b] = hexRgb(hex);
  const top = Math.max(r, g, b);
  if (top <= 0x50) return [r, g, b];
  const k = 0x50 / top;
  return [Math.floor(r * k), Math.floor(g * k), Math.floor(b * k)];
}

function theme() {
  const d = globalThis.document;
  let accent = '#D97757';
  let ink = '#eceef3';
  let base = '#11131b';
  let light = false;
  if (d && d.documentElement && globalThis.getComputedStyle) {
    const st = globalThis.getComputedStyle(d.documentElement);
    accent = st.getPropertyValue('--accent').trim() || accent;
    ink = st.getPropertyValue('--text').trim() || ink;
    base = st.getPropertyValue('--base').trim() || base;
    light = d.documentElement.getAttribute('data-theme') === 'light';
  }
  return { accent, ink, base, light };
}

function randomId() {
  const chars = 'abcdefghijklmnopqrstuvwxyz0123456789';
  let s = 'kg';
  for (let i = 0; i < 6; i++) s += chars[Math.floor(Math.random() * chars.length)];
  return s;
}

// Bodies of the transit ring: the Sun, the Moon, then the planets.
export function transitBodies(sky) {
  const s = sky || {};
  const out = [];
  if (s.sun) out.push({ id: 'sun', lon: num(s.sun.lon), degree: num(s.sun.degree), retro: false, dist: num(s.sun.distance),
    closing: s.sun.closing === true, rec: s.sun });
  if (s.moon) out.push({ id: 'moon', lon: num(s.moon.lon), degree: num(s.moon.degree), retro: false, dist: 0, closing: false,
    rec: s.moon });
  for (const p of Array.isArray(s.planets) ? s.planets : []) {
    if (!p) continue;
    out.push({ id: String(p.id), lon: num(p.lon), degree: num(p.degree), retro: p.retro === true, dist: num(p.distance),
      closing: p.closing === true, rec: p });
  }
  return out;
}

export function natalBodies(natal) {
  const out = [];
  for (const p of natal && Array.isArray(natal.planets) ? natal.planets : []) {
    if (!p) continue;
    out.push({ id: String(p.id), lon: num(p.lon), degree: num(p.degree), retro: p.retro === true, dist: 0, closing: false,
      rec: p });
  }
  return out;
}

function symbol(id, size, px, py, color, opacity) {
  const op = opacity === 1 ? '' : ` opacity="${opacity}"`;
  if (id === 'sun') {
    return `<circle cx="${fix2(px)}" cy="${fix2(py)}" r="${fix2(0.42 * size)}" fill="none" stroke="${color}" ` +
      `stroke-width="1.6"${op}/><circle cx="${fix2(px)}" cy="${fix2(py)}" r="${fix2(0.11 * size)}" fill="${color}"${op}/>`;
  }
  const glyph = Object.prototype.hasOwnProperty.call(glyphs(), id) ? glyphs()[id] : null;
  if (!glyph) return '';
  const k = size / 1000;
  return `<path d="${glyph}" fill="${color}" transform="translate(${fix2(px - size / 2)} ${fix2(py - size / 2)}) ` +
    `scale(${Math.round(k * 100000) / 100000})"${op}/>`;
}

// A label's turn about its own point, so that none stands upside down.
export function tilt(theta) {
  let rot = norm(90 - theta / (Math.PI / 180));
  if (rot > 180) rot -= 360;
  if (rot > 90) rot -= 180;
  else if (rot < -90) rot += 180;
  return rot;
}

export function wheel(chart, natalShown, chertogi) {
  const c = chart || {};
  const sky = c.sky || {};
  const houses = sky.houses && typeof sky.houses === 'object' ? sky.houses : null;
  const asc = houses ? num(houses.asc) : 0;
  const cusps = cuspsOf(houses);
  const natal = natalShown ? natalOf(c) : null;
  const th = theme();
  const angle = (lon) => (lon - asc) * (Math.PI / 180) + Math.PI;
  const px = (lon, r) => CX + r * Math.cos(angle(lon));
  const py = (lon, r) => CY - r * Math.sin(angle(lon));
  const P = (lon, r) => `${fix2(px(lon, r))} ${fix2(py(lon, r))}`;
  const a = (alpha) => rgba(th.accent, alpha);
  const ink = (alpha) => rgba(th.ink, alpha);

  const top = SIGN_IN - 10;
  const lowest = natal ? SIGN_IN - 32 : SIGN_IN - 64;
  const transit = ringLayout(transitBodies(sky), top, lowest, SYMBOL);
  const natalPlaced = natal ? ringLayout(natalBodies(natal), lowest - 18, 20, NATAL_SYMBOL) : [];
  const parts = [];

  // 1. Below the horizon.
  parts.push(`<path d="M${CX - R} ${CY}A${R} ${R} 0 0 0 ${CX + R} ${CY}Z" fill="#000" opacity="${th.light ? 0.12 : 0.45}"/>`);
  // 2. The rings.
  for (const r of [R, HOUSE_IN, SIGN_IN, top - 14])
    parts.push(`<circle cx="${CX}" cy="${CY}" r="${r}" fill="none" stroke="${a(0.14)}" stroke-width="1"/>`);
  // 3. Houses.
  for (let i = 0; i < 12; i++) {
    const axis = i % 3 === 0;
    parts.push(`<line x1="${fix2(px(cusps[i], HOUSE_IN))}" y1="${fix2(py(cusps[i], HOUSE_IN))}" x2="${fix2(px(cusps[i], R))}" ` +
      `y2="${fix2(py(cusps[i], R))}" stroke="${a(axis ? 0.5 : 0.16)}" stroke-width="${axis ? 1.4 : 1}"/>`);
    const mid = cusps[i] + norm(cusps[(i + 1) % 12] - cusps[i]) / 2;
    parts.push(`<text x="${fix2(px(mid, 133.5))}" y="${fix2(py(mid, 133.5) + 2.9)}" font-size="8" fill="${ink(0.6)}" ` +
      `text-anchor="middle">${i + 1}</text>`);
  }
  // 4. Signs or halls.
  const sectors = chertogi ? 16 : 12;
  const arc = chertogi ? CHERTOG_ARC : 30;
  for (let i = 0; i < sectors; i++) {
    const from = arc * i;
    const to = from + arc;
    const large = 0;
    parts.push(`<path d="M${P(from, SIGN_IN)}L${P(from, HOUSE_IN)}A${HOUSE_IN} ${HOUSE_IN} 0 ${large} 0 ${P(to, HOUSE_IN)}` +
      `L${P(to, SIGN_IN)}A${SIGN_IN} ${SIGN_IN} 0 ${large} 1 ${P(from, SIGN_IN)}Z" fill="${a(i % 2 === 0 ? 0.07 : 0.02)}"/>`);
    parts.push(`<line x1="${fix2(px(from, SIGN_IN))}" y1="${fix2(py(from, SIGN_IN))}" x2="${fix2(px(from, HOUSE_IN))}" ` +
      `y2="${fix2(py(from, HOUSE_IN))}" stroke="${a(0.12)}" stroke-width="1"/>`);
    const mid = from + arc / 2;
    if (chertogi) {
      const x = px(mid, 115);
      const y = py(mid, 115) + 2.5;
      parts.push(`<text x="${fix2(x)}" y="${fix2(y)}" font-size="7" fill="${a(0.9)}" text-anchor="middle" ` +
        `transform="rotate(${fix2(tilt(angle(mid)))} ${fix2(x)} ${fix2(y)})">${CHERTOG_NAME[i]}</text>`);
    } else {
      parts.push(symbol(SIGN_GLYPH[i], 14, px(mid, 115), py(mid, 115), a(0.9), 1));
    }
  }
  // 5. Threads from the day's bodies to the natal ones.
  const threads = [];
  if (natal) {
    for (const asp of Array.isArray(natal.aspects) ? natal.aspects : []) {
      if (!asp) continue;
      const t = transit.find((b) => b.id === String(asp.transit));
      const n = natalPlaced.find((b) => b.id === String(asp.natal));
      if (!t || !n) continue;
      const x1 = px(t.at, t.r - 0.55 * SYMBOL);
      const y1 = py(t.at, t.r - 0.55 * SYMBOL);
      const x2 = px(n.at, n.r + 0.55 * NATAL_SYMBOL);
      const y2 = py(n.at, n.r + 0.55 * NATAL_SYMBOL);
      threads.push({ asp, t, n, x1, y1, x2, y2 });
      const h = hard(asp.kind);
      parts.push(`<line x1="${fix2(x1)}" y1="${fix2(y1)}" x2="${fix2(x2)}" y2="${fix2(y2)}" stroke="${h ? HARD_COLOR : th.accent}"` +
        `${h ? ' stroke-dasharray="3 3"' : ''} opacity="0.4" stroke-width="0.9"/>`);
    }
  }
  // 6. The horizon.
  parts.push(`<line x1="${CX - (top + 6)}" y1="${CY}" x2="${CX + top + 6}" y2="${CY}" stroke="${a(0.45)}" stroke-width="1"/>`);
  parts.push(`<line x1="${CX - R - 9}" y1="${CY}" x2="${CX - R + 2}" y2="${CY}" stroke="${a(0.45)}" stroke-width="1"/>`);
  parts.push(`<line x1="${CX + R - 2}" y1="${CY}" x2="${CX + R + 9}" y2="${CY}" stroke="${a(0.45)}" stroke-width="1"/>`);
  parts.push(`<text x="${CX - R - 15}" y="${CY + 4}" font-size="10" fill="${ink(0.6)}" text-anchor="middle">В</text>`);
  parts.push(`<text x="${CX + R + 15}" y="${CY + 4}" font-size="10" fill="${ink(0.6)}" text-anchor="middle">З</text>`);
  // 7. The Earth.
  const id = randomId();
  const dk = darkOf(th.accent);
  const [br, bg, bb] = hexRgb(th.base);
  parts.push(`<defs><radialGradient id="${id}" gradientUnits="userSpaceOnUse" cx="157.45" cy="156.6" r="12.75">` +
    `<stop offset="0" stop-color="${a(0.45)}"/><stop offset="0.6" stop-color="rgba(${dk[0]},${dk[1]},${dk[2]},0.8)"/>` +
    `<stop offset="1" stop-color="rgba(${br},${bg},${bb},0.95)"/></radialGradient></defs>`);
  parts.push(`<circle cx="${CX}" cy="${CY}" r="11.5" fill="none" stroke="${ink(0.21)}" stroke-width="1" stroke-dasharray="2 3"/>`);
  parts.push(`<circle cx="${CX}" cy="${CY}" r="8.5" fill="url(#${id})" stroke="${a(0.5)}"/>`);
  for (const rx of [8.5, 5.4, 2.4])
    parts.push(`<ellipse cx="${CX}" cy="${CY}" rx="${rx}" ry="8.5" fill="none" stroke="${a(0.28)}" stroke-width="0.6"/>`);
  for (const dy of [-5.2, 0, 5.2]) {
    const half = Math.sqrt(8.5 * 8.5 - dy * dy);
    parts.push(`<line x1="${fix2(CX - half)}" y1="${fix2(CY + dy)}" x2="${fix2(CX + half)}" y2="${fix2(CY + dy)}" ` +
      `stroke="${a(0.28)}" stroke-width="0.6"/>`);
  }
  // 8. Natal bodies.
  for (const b of natalPlaced) {
    if (apart(b.at, b.lon) > 1) {
      parts.push(`<line x1="${fix2(px(b.at, b.r))}" y1="${fix2(py(b.at, b.r))}" x2="${fix2(px(b.lon, b.r + 10))}" ` +
        `y2="${fix2(py(b.lon, b.r + 10))}" stroke="${NATAL_COLOR}" opacity="0.4" stroke-width="0.6"/>`);
      parts.push(`<circle cx="${fix2(px(b.lon, b.r + 10))}" cy="${fix2(py(b.lon, b.r + 10))}" r="1.2" fill="${NATAL_COLOR}" ` +
        `opacity="0.65"/>`);
    }
    parts.push(symbol(b.id, NATAL_SYMBOL, px(b.at, b.r), py(b.at, b.r), NATAL_COLOR, 0.9));
  }
  // 9. The day's bodies.
  for (const b of transit) {
    const color = b.id === 'sun' ? SUN_COLOR : th.ink;
    if (apart(b.at, b.lon) > 1.5) {
      parts.push(`<line x1="${fix2(px(b.lon, SIGN_IN - 3))}" y1="${fix2(py(b.lon, SIGN_IN - 3))}" x2="${fix2(px(b.at, b.r))}" ` +
        `y2="${fix2(py(b.at, b.r))}" stroke="${color}" opacity="0.22" stroke-width="0.7"/>`);
    }
    parts.push(symbol(b.id, SYMBOL, px(b.at, b.r), py(b.at, b.r), color, 1));
  }

  const hit = (ux, uy) => hitTest(c, { transit, natalPlaced, threads, asc, cusps, chertogi, px, py }, ux, uy);
  return { body: parts.join(''), hit, transit, natal: natalPlaced };
}

export const SIGN_GLYPH = ['aries', 'taurus', 'gemini', 'cancer', 'leo', 'virgo', 'libra', 'scorpio', 'sagittarius',
  'capricorn', 'aquarius', 'pisces'];

function segmentDistance(x, y, x1, y1, x2, y2) {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const len = dx * dx + dy * dy;
  const t = len ? Math.max(0, Math.min(1, ((x - x1) * dx + (y - y1) * dy) / len)) : 0;
  return Math.hypot(x - (x1 + t * dx), y - (y1 + t * dy));
}

function rangeLine(b) {
  if (b.id === 'moon') {
    const km = Math.round(num(b.rec.distanceKm)).toLocaleString('ru-RU') + ' км';
    const ap = b.rec.apsis;
    if (ap && typeof ap === 'object') return km + ' · ' + (ap.kind === 'perigee' ? 'перигей ' : 'апогей ') + when(ap.at);
    return km;
  }
  return comma(b.dist, 2) + ' а.е. · ' + (b.closing ? 'приближается' : 'удаляется');
}

function hitTest(chart, w, ux, uy) {
  for (let i = w.transit.length - 1; i >= 0; i--) {
    const b = w.transit[i];
    if (Math.hypot(ux - w.px(b.at, b.r), uy - w.py(b.at, b.r)) <= 0.85 * SYMBOL) {
      const sign = signIn(b.rec);
      const house = houseOf(b.lon, w.cusps);
      const lines = [SIGN_NAME[sign] + ' ' + dm(b.degree) + ' · ' + house + ' дом'];
      const hall = chertogOf(b.lon);
      if (w.chertogi) lines.push('чертог ' + CHERTOG_GEN[hall]);
      lines.push(rangeLine(b));
      if (b.retro) lines.push('идёт попятно (движение вспять)');
      const meaning = (w.chertogi && deck(chart, 'planet_chertog', b.id, hall)) || deck(chart, 'planet_sign', b.id, sign) ||
        deck(chart, 'planet_house', b.id, house);
      return { title: name(b.id), lines, meaning: meaning || null };
    }
  }
  for (const b of w.natalPlaced) {
    if (Math.hypot(ux - w.px(b.at, b.r), uy - w.py(b.at, b.r)) <= Math.max(0.55 * NATAL_SYMBOL, 8)) {
      const sign = signIn(b.rec);
      return { title: name(b.id) + ' в натале', lines: [SIGN_NAME[sign] + ' ' + dm(norm(b.lon) % 30), 'твоя карта рождения'],
        meaning: deck(chart, 'planet_sign', b.id, sign) };
    }
  }
  for (const t of w.threads) {
    if (segmentDistance(ux, uy, t.x1, t.y1, t.x2, t.y2) <= 4) {
      return { title: name(t.t.id) + ' — ' + aspect(t.asp.kind) + ' к ' + dative(t.n.id),
        lines: [hard(t.asp.kind) ? 'напряжённый угол' : 'мягкий угол', 'точность ' + comma(t.asp.orb, 1) + '°',
          'сегодняшнее небо к твоей карте'], meaning: null };
    }
  }
  const r = Math.hypot(ux - CX, uy - CY);
  const lambda = norm(((Math.atan2(CY - uy, ux - CX) - Math.PI) * 180) / Math.PI + w.asc);
  if (r >= SIGN_IN && r < HOUSE_IN) {
    if (w.chertogi) {
      const i = chertogOf(lambda);
      const mid = CHERTOG_ARC * i + CHERTOG_ARC / 2;
      return { title: 'Чертог ' + CHERTOG_GEN[i], lines: [CHERTOG_GOD[i] + ' · ' + CHERTOG_TREE[i], chertogSpan(i),
        Math.round(CHERTOG_ARC * i) + '°–' + Math.round(CHERTOG_ARC * i + CHERTOG_ARC) + '° · дом ' + houseOf(mid, w.cusps)],
      meaning: deck(chart, 'chertog', i, '') };
    }
    const i = signOf(lambda);
    return { title: SIGN_NAME[i], lines: [ELEMENT[i % 4] + ' · ' + MODALITY[i % 3], 'дом ' + houseOf(30 * i + 15, w.cusps)],
      meaning: deck(chart, 'sign', i, '') };
  }
  if (r >= HOUSE_IN && r <= 144) {
    const h = houseOf(lambda, w.cusps);
    const cusp = w.cusps[h - 1];
    const width = norm(w.cusps[h % 12] - cusp);
    return { title: h + ' дом', lines: [HOUSE_LABEL[h - 1], 'начало: ' + SIGN_NAME[signOf(cusp)] + ' ' + dm(norm(cusp) % 30),
      'ширина ' + Math.round(width) + '°'], meaning: deck(chart, 'house', h, '') };
  }
  return null;
}
