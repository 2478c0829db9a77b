// The astrology news: the second face of the circle tab's card. The feed of posts (the week's overview,
// what lies ahead, what has passed), an article with the sky of the user's city, and the news pictures.
// Every text from the service reaches the page as text; the article's bold and code are elements.
import { invoke, say } from '../common/journal.js';
import { MONTH, when } from './wheel.js';

const doc = () => globalThis.document;
const DAY = 86_400_000;

export const KIND = {
  'eclipse-solar': 'Затмение Солнца', 'eclipse-lunar': 'Затмение Луны', 'moon-new': 'Новолуние',
  'moon-full': 'Полнолуние', retrograde: 'Смена направления', meteors: 'Звездопад', parade: 'Парад планет',
  conjunction: 'Сближение планет', cluster: 'Скопление в круге', week: 'Обзор недели',
};

export const present = (v) => typeof v === 'string' && v !== '' && v !== 'null';

export const news = {
  feed: null,
  loading: false,
  article: null,  // {slug, data, error}
  listTop: 0,
  pictures: new Map(),
  cut: -1,
};

function el(tag, cls, text) {
  const e = doc().createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function dateOf(iso, withYear, now = new Date()) {
  const d = new Date(iso);
  if (typeof iso !== 'string' || Number.isNaN(d.getTime())) return '';
  const text = d.getDate() + ' ' + MONTH[d.getMonth()];
  return withYear || d.getFullYear() !== now.getFullYear() ? text + ' ' + d.getFullYear() : text;
}

export function caption(post, withYear, now = new Date()) {
  if (post.kind === 'week') return 'Обзор недели';
  return (KIND[post.kind] || 'Событие неба') + ' · ' + dateOf(post.eventAt, withYear, now);
}

// The posts of a section that stay, and how many the date rule dropped.
export function keep(list, ahead, now = Date.now()) {
  const posts = (Array.isArray(list) ? list : []).filter(Boolean);
  const kept = posts.filter((p) => {
    const t = new Date(p.eventAt).getTime();
    if (typeof p.eventAt !== 'string' || Number.isNaN(t)) return true;
    return ahead ? t <= now + 30 * DAY : t >= now - 7 * DAY;
  });
  return { kept, cut: posts.length - kept.length };
}

// The inline form: bold between double asterisks, a link's label alone, code between back-quotes.
export function inline(text) {
  const out = [];
  const re = /\*\*(.+?)\*\*|\[([^\]]*)\]\(https?:\/\/[^)\s]*\)|`([^`]+)`/g;
  let at = 0;
  for (let m; (m = re.exec(text));) {
    if (m.index > at) out.push(doc().createTextNode(text.slice(at, m.index)));
    if (m[1] !== undefined) out.push(el('b', '', m[1]));
    else if (m[2] !== undefined) out.push(doc().createTextNode(m[2]));
    else out.push(el('code', '', m[3]));
    at = re.lastIndex;
  }
  if (at < text.length) out.push(doc().createTextNode(text.slice(at)));
  return out;
}

const LIST_ITEM = /^\s*(?:[-*•]|\d+[.)])\s+/;

// The article's text: headings, paragraphs of lines, list items.
export function articleText(content) {
  const box = el('div', 'kArticleText');
  const lines = String(content ?? '').replace(/\r/g, '').split('\n');
  let para = [];
  const flush = () => {
    const shown = para.filter((l) => l.trim() !== '');
    para = [];
    if (!shown.length) return;
    const p = el('p', 'kPara');
    shown.forEach((line, i) => {
      if (i) p.appendChild(el('br'));
      const item = LIST_ITEM.exec(line);
      if (item) p.append('• ', ...inline(line.slice(item[0].length)));
      else p.append(...inline(line.trim()));
    });
    box.appendChild(p);
  };
  for (const line of lines) {
    if (line.startsWith('#')) {
      flush();
      box.appendChild(el('h3', 'kHead', line.replace(/^#+\s*/, '')));
    } else if (line.trim() === '') {
      flush();
    } else {
      para.push(line);
    }
  }
  flush();
  return box;
}

function picture(url, style, redraw) {
  const box = el('div', style);
  const img = el('img');
  img.alt = '';
  // Bytes the engine cannot draw: no frame with a broken-picture sign, and not tried again.
  img.addEventListener('error', () => {
    box.hidden = true;
    news.pictures.set(url, false);
  });
  box.appendChild(img);
  const apply = (v) => {
    if (v === false) box.hidden = true;
    else if (typeof v === 'string' && v.startsWith('data:')) img.src = v;
  };
  if (news.pictures.has(url)) {
    apply(news.pictures.get(url));
  } else {
    news.pictures.set(url, null);
    invoke('kosmos_img', { url }).then((v) => news.pictures.set(url, v), () => news.pictures.set(url, false))
      .then(redraw);
  }
  return box;
}

function postBlock(post, captionText, open, redraw) {
  const b = el('div', 'kPost');
  b.appendChild(el('div', 'kCap', captionText ?? caption(post, false)));
  if (present(post.imageUrl)) b.appendChild(picture(post.imageUrl, 'kPic', redraw));
  b.appendChild(el('div', 'kTitle', typeof post.title === 'string' ? post.title : ''));
  if (present(post.teaser)) b.appendChild(el('div', 'kTeaser', post.teaser));
  b.addEventListener('click', () => open(post.slug));
  return b;
}

export function listFace(body, { open, reload, redraw, now = Date.now() }) {
  const f = news.feed;
  if (!f || !f.feed || typeof f.feed !== 'object') {
    const msg = el('div', 'kMsg', f && f.error ? 'Астроновости не загрузились: ' + f.error + '\n\nНажми, чтобы попробовать снова.'
      : 'Загружаю астроновости…');
    if (f && f.error) msg.addEventListener('click', reload);
    body.appendChild(msg);
    return;
  }
  const feed = f.feed;
  let shown = 0;
  if (feed.week && typeof feed.week === 'object') {
    body.appendChild(postBlock(feed.week, 'Обзор недели · что видно сейчас', open, redraw));
    shown += 1;
  }
  let cut = 0;
  for (const [key, title, ahead] of [['upcoming', 'Впереди', true], ['past', 'Уже прошло', false]]) {
    const { kept, cut: dropped } = keep(feed[key], ahead, now);
    cut += dropped;
    if (!kept.length) continue;
    body.appendChild(el('div', 'kSection', title));
    kept.forEach((post, i) => {
      if (i) body.appendChild(el('hr', 'kRule'));
      body.appendChild(postBlock(post, undefined, open, redraw));
    });
    shown += kept.length;
  }
  if (cut !== news.cut) {
    news.cut = cut;
    say('астроновости: показано свежее, отсеяно ' + cut);
  }
  if (!shown) body.appendChild(el('div', 'kMsg', 'Статей о небе пока нет.'));
}

function localSkyBox(list) {
  const box = el('div', 'kSky');
  box.appendChild(el('div', 'kSkyCap', 'Из твоего места сегодня'));
  const items = (Array.isArray(list) ? list : []).filter(Boolean);
  if (!items.length) {
    box.appendChild(el('div', 'kSkyLine', 'Сегодня ни одна из ярких планет не поднимается над твоим горизонтом в тёмное ' +
      'время — либо они под землёй, либо тонут в лучах Солнца.'));
    return box;
  }
  for (const it of items) {
    const alt = typeof it.alt === 'number' && Number.isFinite(it.alt) ? Math.round(it.alt) : 0;
    const word = alt < 15 ? 'низко' : alt < 35 ? 'на средней высоте' : 'высоко';
    const line = el('div', 'kSkyLine');
    line.append(el('b', '', String(it.name ?? '')), ' ' + String(it.when ?? '') + ', ' + String(it.side ?? '') + ', ' +
      word + ' (' + alt + '°)');
    const t = new Date(it.at);
    if (typeof it.at === 'string' && !Number.isNaN(t.getTime()))
      line.appendChild(el('span', 'kAt', ' около ' + String(t.getHours()).padStart(2, '0') + ':' +
        String(t.getMinutes()).padStart(2, '0')));
    box.appendChild(line);
  }
  return box;
}

export function articleFace(body, { retry, redraw }) {
  const a = news.article;
  if (!a.data) {
    const msg = el('div', 'kMsg', a.error ? 'Статья не открылась: ' + a.error + '\n\nНажми, чтобы попробовать снова.'
      : 'Открываю статью…');
    if (a.error) msg.addEventListener('click', retry);
    body.appendChild(msg);
    return;
  }
  const art = a.data.article && typeof a.data.article === 'object' ? a.data.article : {};
  if (present(art.imageUrl)) body.appendChild(picture(art.imageUrl, 'kPic wide', redraw));
  body.appendChild(el('div', 'kCap', caption(art, true)));
  body.appendChild(el('h2', 'kTitle', typeof art.title === 'string' ? art.title : ''));
  if (present(a.data.place)) body.appendChild(localSkyBox(a.data.localSky));
  body.appendChild(articleText(art.content));
}

// --- state changes ------------------------------------------------------------------------------------

export async function loadFeed(force, redraw) {
  if (news.loading) return;
  news.loading = true;
  redraw();
  try {
    news.feed = await invoke('kosmos', { force: Boolean(force) });
  } catch (e) {
    news.feed = { feed: news.feed ? news.feed.feed : null, error: String(e) };
  }
  news.loading = false;
  redraw();
}

export async function openArticle(slug, body, redraw) {
  news.listTop = body ? body.scrollTop : 0;
  news.article = { slug, data: null, error: null };
  redraw();
  if (body) body.scrollTop = 0;
  let data = null;
  let error = null;
  try {
    data = await invoke('kosmos_article', { slug });
  } catch (e) {
    error = String(e);
  }
  // A late answer for an article the user has left is dropped.
  if (!news.article || news.article.slug !== slug) return;
  news.article = { slug, data, error };
  redraw();
}

export function closeArticle(body, redraw) {
  news.article = null;
  redraw();
  if (body) body.scrollTop = news.listTop;
}

export { when };
