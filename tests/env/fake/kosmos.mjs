// The helper service's paths that carry no authorization (the weather, the place search and the relay of
// the astrology news) and the astrology news service itself, on its own port. Both answer from the same
// fixtures, per test scope (a path beginning "/t/SCOPE/"; see server.mjs), so tests stay apart.
//   helper: GET /sky/weather?lat&lon, GET /sky/search?q&n, GET /kosmos, GET /kosmos/a/SLUG?lat&lon,
//           GET /kosmos/img?u=URL
//   news:   GET /api/kosmos, GET /api/kosmos/SLUG?lat&lon, GET /img/NAME (the pictures the posts name)
// News answers are {success: true, data}; an unknown slug is {success: false, error}.
// Test controls (no scope prefix; the scope is named in the body or query):
//   POST /_test/scope/next {scope, server: "helper"|"news", path, status?, json?, body?, headers?, cut?}:
//        the scope's next request of that server and path gets this answer (queued in order).
//   POST /_test/scope/feed {scope, data}: the feed's `data` from now on (null: the fixture again).
//   GET  /_test/scope/seen?scope=S: [{server, url}] in order.
import { deflateSync } from "node:zlib";

let newsBase = "https://127.0.0.1:0";
export function setNewsBase(base) {
    newsBase = base;
}

const scopes = new Map();
function scopeOf(name) {
    const key = name ?? "";
    if (!scopes.has(key)) scopes.set(key, { seen: [], next: [], feed: null });
    return scopes.get(key);
}

// --- pictures ------------------------------------------------------------------------------------------

const CRC = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
function crc32(buf) {
    let c = 0xffffffff;
    for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
}
// An RGB PNG with a gradient, so it is a real picture to decode and scale.
function png(width, height) {
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8;
    ihdr[9] = 2;
    const rows = Buffer.alloc((width * 3 + 1) * height);
    for (let y = 0; y < height; y++) {
        const at = y * (width * 3 + 1);
        for (let x = 0; x < width; x++) {
            rows[at + 1 + x * 3] = (x * 255) / width;
            rows[at + 2 + x * 3] = (y * 255) / height;
            rows[at + 3 + x * 3] = 128;
        }
    }
    const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    return Buffer.concat([sig, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

const MIB8 = 8 * 1024 * 1024;
const pictures = {
    "big.png": () => ({ type: "image/png", bytes: png(2000, 1000) }),
    "small.png": () => ({ type: "image/png", bytes: png(64, 48) }),
    "article.png": () => ({ type: "image/png", bytes: png(48, 64) }),
    "logo.svg": () => ({
        type: "image/svg+xml",
        bytes: Buffer.from('\n<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>'),
    }),
    "exact.bin": () => ({ type: "application/octet-stream", bytes: Buffer.alloc(MIB8, 0x61) }),
    "over.bin": () => ({ type: "application/octet-stream", bytes: Buffer.alloc(MIB8 + 1, 0x61) }),
    "over-stream.bin": () => ({ type: "application/octet-stream", bytes: Buffer.alloc(MIB8 + 1, 0x61), stream: true }),
    "announced.bin": () => ({ type: "application/octet-stream", announce: 9_000_000 }),
};

function pictureAnswer(name) {
    const make = pictures[name];
    if (!make) return { status: 404, json: { success: false, error: "нет картинки" } };
    const p = make();
    if (p.announce) return { status: 200, headers: { "content-type": p.type, "content-length": String(p.announce) }, body: "ab", cut: true };
    if (p.stream) {
        const pieces = [];
        for (let at = 0; at < p.bytes.length; at += 65536) pieces.push(p.bytes.subarray(at, at + 65536));
        return { status: 200, headers: { "content-type": p.type }, chunks: pieces };
    }
    return { status: 200, headers: { "content-type": p.type, "content-length": String(p.bytes.length) }, body: p.bytes };
}

// --- the feed and the articles -------------------------------------------------------------------------

const day = 86_400_000;
function iso(offsetDays) {
    return new Date(Date.now() + offsetDays * day).toISOString();
}

function feedData(scope) {
    const pic = (name) => `${newsBase}/t/${scope}/img/${name}`;
    return {
        week: { kind: "week", eventAt: iso(0), slug: "week-now", imageUrl: pic("big.png"), title: "Неделя неба", teaser: "Что видно <b>сейчас</b>" },
        upcoming: [
            { kind: "moon-full", eventAt: iso(3), slug: "full-moon", imageUrl: pic("logo.svg"), title: "Полнолуние", teaser: "Скоро" },
            { kind: "meteors", eventAt: iso(45), slug: "far-meteors", imageUrl: pic("small.png"), title: "Звездопад", teaser: "Нескоро" },
            { kind: "parade", eventAt: "не дата", slug: "parade", imageUrl: "http://127.0.0.1/plain.png", title: "Парад", teaser: "" },
        ],
        past: [
            { kind: "eclipse-lunar", eventAt: iso(-2), slug: "lunar", imageUrl: pic("exact.bin"), title: "Затмение Луны", teaser: "Было" },
            { kind: "retrograde", eventAt: iso(-20), slug: "old-retro", imageUrl: pic("over.bin"), title: "Старое", teaser: "Давно" },
            { kind: "mystery", eventAt: iso(-1), slug: "mystery", imageUrl: pic("over-stream.bin"), title: "Загадка", teaser: "Что-то" },
            { kind: "conjunction", eventAt: iso(-3), slug: "announced", imageUrl: pic("announced.bin"), title: "Сближение", teaser: "" },
        ],
    };
}

function articleData(scope, slug, query) {
    const post = [feedData(scope).week, ...feedData(scope).upcoming, ...feedData(scope).past].find((p) => p.slug === slug);
    if (!post && !slug.startsWith("x")) return null;
    const article = post
        ? { kind: post.kind, eventAt: post.eventAt, title: post.title, imageUrl: `${newsBase}/t/${scope}/img/article.png`, content: "# Заголовок\nТекст **жирный** и [ссылка](https://example.org) и `код` <b>не тег</b>\n\n- пункт" }
        : { kind: "week", eventAt: iso(0), title: `Статья ${slug}`, content: "Текст" };
    const localSky = query.lat
        ? [{ name: "Юпитер", when: "вечером", side: "на востоке", alt: 31.6, at: iso(0) }]
        : [];
    return { article, localSky, place: "сервис не знает", asked: { lat: query.lat ?? null, lon: query.lon ?? null } };
}

function scripted(s, server, path) {
    const at = s.next.findIndex((x) => x.server === server && x.path === path);
    if (at < 0) return null;
    const [a] = s.next.splice(at, 1);
    if (a.json !== undefined) return { status: a.status ?? 200, json: a.json };
    return { status: a.status ?? 200, headers: a.headers ?? {}, body: a.body ?? "", cut: a.cut === true };
}

function served(server, path, handle) {
    return {
        method: "GET",
        path,
        handle: (req) => {
            const s = scopeOf(req.scope);
            s.seen.push({ server, url: req.url });
            return scripted(s, server, req.path) ?? handle(req, s);
        },
    };
}

const ok = (data) => ({ json: { success: true, data } });
const feed = (req, s) => ok(s.feed ?? feedData(req.scope));
function article(prefix) {
    return (req) => {
        const slug = req.path.slice(prefix.length);
        const data = articleData(req.scope, slug, req.query);
        return data ? ok(data) : { status: 404, json: { success: false, error: "нет такой статьи" } };
    };
}

// --- weather and places --------------------------------------------------------------------------------

const PLACES = [
    { name: "Москва", admin1: "Москва", country: "Россия", latitude: 55.75222, longitude: 37.61556 },
    { name: "Московский", admin1: "Москва", country: "Россия", latitude: 55.59911, longitude: 37.35495 },
    { name: "Moscow", admin1: "Idaho", country: "United States", latitude: 46.73239, longitude: -117.00017 },
    { name: "Санкт-Петербург", admin1: "", country: "Россия", latitude: 59.93863, longitude: 30.31413 },
    { name: "Нью Йорк", admin1: "New York", country: "United States", latitude: 40.71427, longitude: -74.00597 },
    { name: "Безкоординат", admin1: "Нигде", country: "Россия" },
];

function search(req) {
    const q = (req.query.q ?? "").toLocaleLowerCase("ru");
    const n = Number(req.query.n ?? 10);
    const rows = PLACES.filter((p) => p.name.toLocaleLowerCase("ru").startsWith(q) && q.length > 0).slice(0, n);
    return { json: { results: rows } };
}

function weather(req) {
    const lat = Number(req.query.lat);
    if (!Number.isFinite(lat)) return { status: 400, json: { error: "нужны lat и lon" } };
    return { json: { current: { temperature_2m: lat > 50 ? -3 : 18.5, weather_code: lat > 50 ? 71 : 1, is_day: lat > 50 ? 0 : 1 } } };
}

function relayedPicture(req) {
    const u = req.query.u ?? "";
    const m = /\/img\/([^/?#]+)$/.exec(u);
    if (!u.startsWith(newsBase) || !m) return { status: 400, json: { success: false, error: "чужая картинка" } };
    return pictureAnswer(m[1]);
}

export const helperKosmosRoutes = [
    served("helper", "/sky/weather", weather),
    served("helper", "/sky/search", search),
    served("helper", "/kosmos", feed),
    served("helper", "/kosmos/a/*", article("/kosmos/a/")),
    served("helper", "/kosmos/img", relayedPicture),
    {
        method: "POST",
        path: "/_test/scope/next",
        handle: (req) => {
            const b = req.json ?? {};
            if (typeof b.scope !== "string" || typeof b.path !== "string") return { status: 400, json: { error: "scope and path" } };
            scopeOf(b.scope).next.push({ ...b, server: b.server ?? "helper" });
            return { json: {} };
        },
    },
    {
        method: "POST",
        path: "/_test/scope/feed",
        handle: (req) => {
            const b = req.json ?? {};
            if (typeof b.scope !== "string") return { status: 400, json: { error: "scope" } };
            scopeOf(b.scope).feed = b.data ?? null;
            return { json: {} };
        },
    },
    { method: "GET", path: "/_test/scope/seen", handle: (req) => ({ json: scopeOf(req.query.scope).seen }) },
];

export const newsServiceRoutes = [
    served("news", "/api/kosmos", feed),
    served("news", "/api/kosmos/*", article("/api/kosmos/")),
    served("news", "/img/*", (req) => pictureAnswer(req.path.slice("/img/".length))),
];
