// The clock column's date, weather and Moon: the lunar day computed here from the published low-precision
// lunar and solar theory (Paul Schlyter's "How to compute planetary positions"), the weather of the chosen
// city from the core, and the city picker.
import { svgIcon } from '../common/dom.js';
import { invoke } from '../common/journal.js';

const doc = () => globalThis.document;
const SVG_NS = 'http://www.w3.org/2000/svg';

export const WEEKDAYS = ['вс', 'пн', 'вт', 'ср', 'чт', 'пт', 'сб'];
export const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября',
  'октября', 'ноября', 'декабря'];
export const SIGNS = ['Овен', 'Телец', 'Близнецы', 'Рак', 'Лев', 'Дева', 'Весы', 'Скорпион', 'Стрелец', 'Козерог',
  'Водолей', 'Рыбы'];
export const IN_SIGN = ['Овне', 'Тельце', 'Близнецах', 'Раке', 'Льве', 'Деве', 'Весах', 'Скорпионе', 'Стрельце',
  'Козероге', 'Водолее', 'Рыбах'];

export const FRESH = 1_800_000;
export const RETRY = 300_000;
export const TYPE_PAUSE = 300;

// --- the Moon -----------------------------------------------------------------------------------------

const DAY = 86_400_000;
const STEP = 600_000;
const RAD = Math.PI / 180;
const SYNODIC_SPEED = 12.1907;  // degrees of elongation a day

export const norm = (x) => ((x % 360) + 360) % 360;

const dayNumber = (t) => t / DAY + 2_440_587.5 - 2_451_543.5;
const sunMeanAnomaly = (d) => norm(356.0470 + 0.9856002585 * d);
const sunMeanLongitude = (d) => norm(356.0470 + 0.9856002585 * d + 282.9404 + 4.70935e-5 * d);

function sunLongitude(d) {
  const w = 282.9404 + 4.70935e-5 * d;
  const e = 0.016709 - 1.151e-9 * d;
  const M = sunMeanAnomaly(d) * RAD;
  const E = M + e * Math.sin(M) * (1 + e * Math.cos(M));
  const xv = Math.cos(E) - e;
  const yv = Math.sqrt(1 - e * e) * Math.sin(E);
  return norm(Math.atan2(yv, xv) / RAD + w);
}

// The Moon's geocentric ecliptic longitude and latitude (degrees) and distance (Earth radii).
function moonPosition(d) {
  const N = norm(125.1228 - 0.0529538083 * d);
  const i = 5.1454 * RAD;
  const w = norm(318.0634 + 0.1643573223 * d);
  const a = 60.2666;
  const e = 0.054900;
  const M = norm(115.3654 + 13.0649929509 * d);
  const Mr = M * RAD;
  let E = Mr + e * Math.sin(Mr) * (1 + e * Math.cos(Mr));
  for (let k = 0; k < 6; k++) E -= (E - e * Math.sin(E) - Mr) / (1 - e * Math.cos(E));
  const xv = a * (Math.cos(E) - e);
  const yv = a * Math.sqrt(1 - e * e) * Math.sin(E);
  const v = Math.atan2(yv, xv);
  let r = Math.sqrt(xv * xv + yv * yv);
  const n = N * RAD;
  const u = v + w * RAD;
  const xh = r * (Math.cos(n) * Math.cos(u) - Math.sin(n) * Math.sin(u) * Math.cos(i));
  const yh = r * (Math.sin(n) * Math.cos(u) + Math.cos(n) * Math.sin(u) * Math.cos(i));
  const zh = r * Math.sin(u) * Math.sin(i);
  let lon = Math.atan2(yh, xh) / RAD;
  let lat = Math.atan2(zh, Math.sqrt(xh * xh + yh * yh)) / RAD;

  const Ms = sunMeanAnomaly(d) * RAD;
  const Mm = Mr;
  const Lm = norm(M + w + N);
  const D = norm(Lm - sunMeanLongitude(d)) * RAD;
  const F = norm(Lm - N) * RAD;
  const s = Math.sin;
  lon += -1.274 * s(Mm - 2 * D) + 0.658 * s(2 * D) - 0.186 * s(Ms) - 0.059 * s(2 * Mm - 2 * D)
    - 0.057 * s(Mm - 2 * D + Ms) + 0.053 * s(Mm + 2 * D) + 0.046 * s(2 * D - Ms) + 0.041 * s(Mm - Ms)
    - 0.035 * s(D) - 0.031 * s(Mm + Ms) - 0.015 * s(2 * F - 2 * D) + 0.011 * s(Mm - 4 * D);
  lat += -0.173 * s(F - 2 * D) - 0.055 * s(Mm - F - 2 * D) - 0.046 * s(Mm + F - 2 * D) + 0.033 * s(F + 2 * D)
    + 0.017 * s(2 * Mm + F);
  r += -0.58 * Math.cos(Mm - 2 * D) - 0.46 * Math.cos(2 * D);
  return { lon: norm(lon), lat, r };
}

// The Moon's upper limb over the horizon at (t, lat, lon), in degrees; below zero it has not risen.
function height(t, lat, lon) {
  const d = dayNumber(t);
  const m = moonPosition(d);
  const eps = (23.4393 - 3.563e-7 * d) * RAD;
  const l = m.lon * RAD;
  const b = m.lat * RAD;
  const xe = Math.cos(b) * Math.cos(l);
  const ye = Math.cos(b) * Math.sin(l) * Math.cos(eps) - Math.sin(b) * Math.sin(eps);
  const ze = Math.cos(b) * Math.sin(l) * Math.sin(eps) + Math.sin(b) * Math.cos(eps);
  const ra = Math.atan2(ye, xe);
  const dec = Math.atan2(ze, Math.sqrt(xe * xe + ye * ye));
  const ut = (((t % DAY) + DAY) % DAY) / 3_600_000;
  const sidereal = norm(sunMeanLongitude(d) + 180 + 15 * ut);
  const H = (sidereal + lon) * RAD - ra;
  const phi = lat * RAD;
  const alt = Math.asin(Math.sin(phi) * Math.sin(dec) + Math.cos(phi) * Math.cos(dec) * Math.cos(H)) / RAD;
  const parallax = Math.asin(1 / m.r) / RAD;
  return alt - (0.7275 * parallax - 34 / 60);
}

// The moment of rising within [a, b], to the minute.
function riseIn(a, b, lat, lon) {
  while (b - a > 60_000) {
    const c = Math.floor((a + b) / 2);
    if (height(c, lat, lon) < 0) a = c;
    else b = c;
  }
  return b;
}

function elongation(t) {
  const d = dayNumber(t);
  return norm(moonPosition(d).lon - sunLongitude(d));
}

function newMoonSearch(t) {
  let g = t - Math.trunc((elongation(t) / SYNODIC_SPEED) * DAY);
  for (let k = 0; k < 8; k++) {
    let e = elongation(g);
    if (e > 180) e -= 360;
    const dt = Math.trunc((e / SYNODIC_SPEED) * DAY);
    g -= dt;
    if (Math.abs(dt) < 1000) break;
  }
  return g;
}

// The last new moon not later than t.
function newMoonBefore(t) {
  const g = newMoonSearch(t);
  return g > t ? newMoonSearch(t - 2 * DAY) : g;
}

function at(t, lat, lon) {
  const d = dayNumber(t);
  const m = moonPosition(d);
  const el = norm(m.lon - sunLongitude(d));
  const lit = (1 - Math.cos(m.lat * RAD) * Math.cos(el * RAD)) / 2;
  const nm = newMoonBefore(t);
  let count = 1;
  let dayStart = nm;
  let from = nm;
  let before = height(from, lat, lon);
  while (from < t) {
    const to = Math.min(from + STEP, t);
    const now = height(to, lat, lon);
    if (before < 0 && now >= 0) {
      dayStart = riseIn(from, to, lat, lon);
      count += 1;
    }
    before = now;
    from = to;
  }
  return { day: Math.min(count, 30), sign: Math.trunc(norm(m.lon) / 30) % 12, lit, waxing: el < 180, newMoon: nm,
    dayStart };
}

export const Moon = { at };

// --- weather ------------------------------------------------------------------------------------------

export function weatherIcon(code, day) {
  if (code <= 1) return day ? 'sun' : 'night';
  if (code <= 3) return 'cloud';
  if (code === 45 || code === 48) return 'fog';
  if ((code >= 71 && code <= 77) || code === 85 || code === 86) return 'snow';
  if (code >= 95) return 'storm';
  return 'rain';
}

export function weatherText(temp, place) {
  const n = Math.round(temp);
  const text = (n < 0 ? '\u2212' + Math.abs(n) : String(n === 0 ? 0 : n)) + '°';
  return place ? text + ' ' + place : text;
}

// Line drawings on the 24 by 24 field.
const CLOUD_SMALL = 'M7 15a4 4 0 010-8 5 5 0 019.6 1.3A3.4 3.4 0 0117 15z';
export const WEATHER = {
  sun: ['M12 8a4 4 0 100 8 4 4 0 000-8z', 'M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4',
    'M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4'],
  night: ['M15 4a8 8 0 104.9 13.5A7 7 0 0115 4z', 'M18 3v3M16.5 4.5h3', 'M21 9v2M20 10h2'],
  cloud: ['M6.5 19a4.5 4.5 0 01-.6-9A6 6 0 0117.6 8.6 5.2 5.2 0 0118 19z'],
  fog: [CLOUD_SMALL, 'M4 19h16M6 22h12'],
  rain: [CLOUD_SMALL, 'M8 18l-1 3M12 18l-1 3M16 18l-1 3M10 18l-1 3'],
  snow: [CLOUD_SMALL, 'M8 18.5h.01M12 18.5h.01M16 18.5h.01M10 21h.01M14 21h.01'],
  storm: [CLOUD_SMALL, 'M13 15l-3 4h4l-3 4'],
};

export const ZODIAC = [
  ['M5 9a3.5 3.5 0 117 0v11M19 9a3.5 3.5 0 10-7 0'],
  ['M5 4a7 7 0 0014 0', 'M12 11a5 5 0 100 10 5 5 0 000-10z'],
  ['M6 4h12M6 20h12M9 4v16M15 4v16'],
  ['M4 10a8 6 0 0115-2', 'M20 14a8 6 0 01-15 2', 'M8 8a2 2 0 100 4 2 2 0 000-4zM16 12a2 2 0 100 4 2 2 0 000-4z'],
  ['M8 16a3 3 0 100 .1M8 16c0-8 2-12 6-12s5 4 3 8-2 6 1 8'],
  ['M4 6v12M4 8a3 3 0 016 0v10M10 8a3 3 0 016 0v8a4 4 0 004 2', 'M16 14c3 0 4 2 2 6'],
  ['M4 20h16M4 16h5a3.5 3.5 0 116 0h5'],
  ['M4 6v12M4 8a3 3 0 016 0v10M10 8a3 3 0 016 0v10l3-2'],
  ['M5 19L19 5M12 5h7v7M8 12l4 4'],
  ['M4 6l3 9 3-9v11a3 3 0 106-3c0-3-3-3-3 0'],
  ['M3 9l3-2 3 2 3-2 3 2 3-2 3 2M3 15l3-2 3 2 3-2 3 2 3-2 3 2'],
  ['M6 4c4 4 4 12 0 16M18 4c-4 4-4 12 0 16M6 12h12'],
];

function svgEl(tag, attrs) {
  const el = doc().createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// The Moon's phase: a dark disc, and over it the lit part.
export function phaseIcon(lit, waxing) {
  const s = svgEl('svg', { viewBox: '0 0 24 24', class: 'phase' });
  s.appendChild(svgEl('circle', { cx: 12, cy: 12, r: 12, class: 'off' }));
  const l = Math.min(1, Math.max(0, Number(lit) || 0));
  if (l < 0.01) return s;
  if (l > 0.99) {
    s.appendChild(svgEl('circle', { cx: 12, cy: 12, r: 12, class: 'on' }));
    return s;
  }
  const rx = (12 * Math.abs(1 - 2 * l)).toFixed(3);
  // Back to the top through the right side below half lit (a crescent), through the left from half up.
  const sweep = l < 0.5 ? 0 : 1;
  const path = svgEl('path', { d: `M12 0A12 12 0 0 1 12 24A${rx} 12 0 0 ${sweep} 12 0Z`, class: 'on' });
  if (!waxing) path.setAttribute('transform', 'matrix(-1 0 0 1 24 0)');
  s.appendChild(path);
  return s;
}

export function dateLine(date, city) {
  const text = WEEKDAYS[date.getDay()] + ', ' + date.getDate() + ' ' + MONTHS[date.getMonth()];
  return city ? text + ', ' + city.name : text;
}

const moonCache = { at: -Infinity, lat: NaN, lon: NaN, value: null };

// The Moon line's picture, text, tooltip and signature; recomputed at most once a minute per place.
export function moonLine(lat, lon, now = Date.now()) {
  if (!moonCache.value || now - moonCache.at > 60_000 || moonCache.lat !== lat || moonCache.lon !== lon) {
    moonCache.value = Moon.at(now, lat, lon);
    moonCache.at = now;
    moonCache.lat = lat;
    moonCache.lon = lon;
  }
  const m = moonCache.value;
  return {
    moon: m,
    text: ' ' + m.day + ' л.д. в ',
    sign: IN_SIGN[m.sign],
    title: m.day + '-й лунный день, Луна в знаке ' + SIGNS[m.sign],
    signature: [m.day, m.sign, m.lit.toFixed(3), m.waxing].join(','),
  };
}

// --- the city picker ------------------------------------------------------------------------------------

const lowerWord = (s) => s.toLowerCase().replace(/ё/g, 'е');

// Every given word's stem begins some part of the region.
export function regionMatches(region, words) {
  const parts = lowerWord(region || '').split(/[\s,'’-]+/).filter(Boolean);
  return words.every((w) => {
    const n = lowerWord(w);
    const stem = n.slice(0, Math.max(4, n.length - 2));
    return parts.some((p) => p.startsWith(stem));
  });
}

// search_city with the text, then with fewer words, keeping the places whose region matches the rest.
export async function lookup(q, search = (text) => invoke('search_city', { q: text })) {
  const whole = await search(q);
  if (Array.isArray(whole) && whole.length) return whole;
  const words = q.split(/[\s,]+/).filter(Boolean);
  for (let k = 1; k < words.length; k++) {
    const head = words.slice(0, words.length - k).join(' ');
    const tail = words.slice(words.length - k);
    const found = (await search(head)) || [];
    const kept = found.filter((p) => regionMatches(p.region, tail));
    if (kept.length) return kept;
  }
  return [];
}

// The service's best match first, then the rest by their distance from the current city.
export function orderPlaces(places, current) {
  if (places.length < 2 || !current) return places.slice();
  const cos = Math.cos(current.lat * RAD);
  const dist = (p) => (p.lat - current.lat) ** 2 + ((p.lon - current.lon) * cos) ** 2;
  const rest = places.slice(1).map((p, i) => [dist(p), i, p]);
  rest.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  return [places[0], ...rest.map((r) => r[2])];
}

// --- the card under the clock -------------------------------------------------------------------------------

export const sky = {
  city: null,
  weather: null,
  weatherAt: -Infinity,
  triedAt: -Infinity,
  searchN: 0,
  shownWeather: '',
  shownMoon: '',
  pause: null,
};

const $ = (id) => doc().getElementById(id);

function refreshWeather(now) {
  sky.triedAt = now;
  const city = sky.city;
  invoke('weather', { lat: city.lat, lon: city.lon }).then((w) => {
    if (sky.city !== city || !w) return;
    sky.weather = w;
    sky.weatherAt = Date.now();
    drawSky();
  }, () => {});
}

// Written only when it changed: the card is drawn every second, and a text put back as it was still has the
// page laid out and painted again.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setTitle(el, title) {
  if (el.title !== title) el.title = title;
}

export function drawSky(now = new Date()) {
  const hh = $('hh');
  if (!hh) return;
  setText(hh, String(now.getHours()));
  setText($('mm'), String(now.getMinutes()).padStart(2, '0'));
  const date = $('date');
  setText(date, dateLine(now, sky.city));
  setTitle(date, sky.city ? sky.city.name : '');
  if (!sky.city) return;
  const w = sky.weather;
  const button = $('weather');
  if (w && button) {
    const text = weatherText(w.temp);
    const icon = weatherIcon(w.code, w.day);
    if (sky.shownWeather !== icon + text) {
      sky.shownWeather = icon + text;
      button.textContent = '';
      button.appendChild(svgIcon(WEATHER[icon], 'wx'));
      const span = doc().createElement('span');
      span.textContent = text;
      button.appendChild(span);
    }
    setTitle(button, sky.city.name + ' — сменить город');
    if (button.hidden) button.hidden = false;
  }
  const line = moonLine(sky.city.lat, sky.city.lon, now.getTime());
  const moonEl = $('moon');
  if (moonEl && sky.shownMoon !== line.signature) {
    sky.shownMoon = line.signature;
    moonEl.textContent = '';
    moonEl.appendChild(phaseIcon(line.moon.lit, line.moon.waxing));
    moonEl.appendChild(doc().createTextNode(line.text));
    moonEl.appendChild(svgIcon(ZODIAC[line.moon.sign], 'zs'));
    moonEl.appendChild(doc().createTextNode(' ' + line.sign));
    moonEl.title = line.title;
  }
  const t = now.getTime();
  if (t - sky.weatherAt > FRESH && t - sky.triedAt > RETRY) refreshWeather(t);
}

function pickerOpen() {
  const form = $('city');
  return form && !form.hidden;
}

export function closePicker() {
  const form = $('city');
  if (form) form.hidden = true;
  clearTimeout(sky.pause);
  sky.pause = null;
  sky.searchN += 1;
}

function openPicker() {
  const form = $('city');
  form.hidden = false;
  $('cityQ').value = '';
  $('cities').textContent = '';
  $('cityErr').textContent = '';
  $('cityQ').focus();
}

function pick(place) {
  invoke('set_city', { city: place }).catch(() => {});
  sky.city = place;
  sky.weather = null;
  sky.weatherAt = -Infinity;
  sky.triedAt = -Infinity;
  sky.shownWeather = '';
  sky.shownMoon = '';
  $('weather').hidden = true;
  closePicker();
  drawSky();
}

export async function runSearch(search) {
  const q = $('cityQ').value.trim();
  const n = ++sky.searchN;
  const list = $('cities');
  const err = $('cityErr');
  if (q.length < 2) {
    list.textContent = '';
    err.textContent = '';
    return;
  }
  let places;
  try {
    places = await lookup(q, search);
  } catch {
    if (n !== sky.searchN) return;
    list.textContent = '';
    err.textContent = 'Поиск не ответил. Проверь интернет.';
    return;
  }
  if (n !== sky.searchN) return;
  list.textContent = '';
  if (!places.length) {
    err.textContent = 'Такого места не нашлось';
    return;
  }
  err.textContent = '';
  for (const place of orderPlaces(places, sky.city)) {
    const row = doc().createElement('button');
    row.type = 'button';
    row.className = 'cityRow';
    row.textContent = place.name;
    if (place.region) {
      const region = doc().createElement('span');
      region.className = 'region';
      region.textContent = place.region;
      row.append(' ', region);
    }
    row.addEventListener('click', () => pick(place));
    list.appendChild(row);
  }
}

function buildPicker() {
  const form = $('city');
  if (!form || $('cityQ')) return;
  const q = doc().createElement('input');
  q.id = 'cityQ';
  q.type = 'text';
  q.placeholder = 'Город и область';
  q.autocomplete = 'off';
  q.spellcheck = false;
  const list = doc().createElement('div');
  list.id = 'cities';
  list.className = 'cities';
  const err = doc().createElement('p');
  err.id = 'cityErr';
  err.className = 'err';
  form.append(q, list, err);
  q.addEventListener('input', () => {
    clearTimeout(sky.pause);
    sky.pause = setTimeout(() => {
      sky.pause = null;
      runSearch();
    }, TYPE_PAUSE);
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    clearTimeout(sky.pause);
    sky.pause = null;
    runSearch();
  });
}

// Once a second while the panel shows. A hidden panel's clock has nobody to tell the time to: it sleeps and
// is drawn again the moment the panel shows.
let skyTimer = 0;
function tickWhileShown() {
  clearInterval(skyTimer);
  skyTimer = 0;
  if (doc().hidden) return;
  drawSky();
  skyTimer = setInterval(() => drawSky(), 1000);
}

// At start: the stored city, then the card once a second.
export async function startSky() {
  buildPicker();
  const button = $('weather');
  if (button) {
    button.hidden = true;
    button.title = 'Сменить город';
    button.addEventListener('click', () => (pickerOpen() ? closePicker() : openPicker()));
  }
  drawSky();
  try {
    const city = await invoke('city');
    if (city && typeof city.name === 'string') sky.city = city;
  } catch {
    // the date alone until the city is known
  }
  drawSky();
  doc().addEventListener('visibilitychange', tickWhileShown);
  tickWhileShown();
}
