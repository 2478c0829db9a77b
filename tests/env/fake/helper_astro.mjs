// The helper service's circle paths, per account like the account paths (same records of what was sent,
// same scripted answers through "/_test/account/next"):
//   POST /astro/chart   {here: {lat, lon}, birth?}  -> the chart: `sky` always, `natal` with a birth
//   POST /astro/reading {birth}                     -> {reading: {text}, pending}; pending until the
//        account has asked `final_after` times (POST /_test/astro/reading {user, final_after}; default never)
//   GET  /astro/text?kind&key1&key2                 -> {slot: {short, full}}
// The chart holds a crowded sky (bodies within a few degrees, a cluster across 0°), the houses, a natal
// chart with day aspects and its own aspects when a birth was sent, and a deck of texts, in the shapes the
// circle tab draws.
import { route } from "./helper_account.mjs";

const readings = new Map(); // user -> {asked, final_after}

function body(id, lon, extra = {}) {
    const l = ((lon % 360) + 360) % 360;
    return { id, lon, sign: Math.floor(l / 30), degree: l % 30, retro: false, distance: 1.2, closing: true, ...extra };
}

function sky(here) {
    return {
        at: "2026-10-26T09:00:00Z",
        place: { lat: here?.lat ?? null, lon: here?.lon ?? null },
        sun: { lon: 213.4, sign: 7, degree: 3.4, altitude: 12.5, rise: "2026-10-26T04:31:00Z", set: "2026-10-26T13:58:00Z", distance: 0.9938, closing: true },
        moon: { lon: 358.7, sign: 11, degree: 28.7, day: 14, illumination: 0.97, distanceKm: 369123.4, apsis: { kind: "perigee", at: "2026-10-28T11:20:00Z" } },
        // Crowded: Jupiter, Neptune and Mars gather round 0° with the Moon; Mercury and Venus beside the Sun.
        planets: [
            body("mercury", 214.1),
            body("venus", 215.0),
            body("mars", 1.2, { retro: true }),
            body("jupiter", 359.6),
            body("saturn", 331.9, { retro: true }),
            body("uranus", 58.2, { retro: true, closing: false }),
            body("neptune", 359.1, { retro: true }),
            body("pluto", 301.5),
            null,
            body("chiron", 20.0),
        ],
        houses: { asc: 100.0, cusps: [100.0, 128.5, 157.0, 188.2, 222.9, 252.4, 280.0, 308.5, 337.0, 8.2, 42.9, 72.4] },
    };
}

function natal(birth) {
    const timeKnown = typeof birth.time === "string";
    return {
        planets: [body("sun", 84.2), body("moon", 190.5), body("mercury", 70.1), body("venus", 101.3), body("mars", 12.9)],
        aspects: [
            { transit: "sun", natal: "moon", kind: "conjunction", orb: 2.3 },
            { transit: "saturn", natal: "mars", kind: "square", orb: 0.4 },
            { transit: "uranus", natal: "sun", kind: "opposition", orb: 4.1 },
            null,
        ],
        ownAspects: [
            { a: "sun", b: "venus", kind: "semisextile", orb: 2.9 },
            { a: "moon", b: "mars", kind: "opposition", orb: 2.4 },
        ],
        timeKnown,
    };
}

// Interpretation texts keyed "kind|key1|key2"; one of them holds markup, which must show as text.
const DECK = {
    "chertog|9|": "Чертог Щуки: время <b>глубины</b>.",
    "chertog|15|": "Чертог Волка.",
    "planet_sign|sun|7": "Солнце в Скорпионе <img src=x onerror=alert(1)>",
    "sign|0|": "Овен начинает.",
    "house|1|": "Первый дом — ты сам.",
    "planet_house|moon|9": "Луна в девятом доме.",
};

function chart(req) {
    const b = req.json;
    if (typeof b !== "object" || b === null || typeof b.here !== "object") return { status: 400, json: { error: "нужно here" } };
    const answer = { sky: sky(b.here), deck: DECK };
    if (b.birth) answer.natal = natal(b.birth);
    return { json: answer };
}

function reading(req, user) {
    if (!req.json?.birth) return { status: 400, json: { error: "нужно birth" } };
    const r = readings.get(user) ?? { asked: 0, final_after: null };
    r.asked += 1;
    readings.set(user, r);
    const pending = r.final_after === null || r.asked < r.final_after;
    return { json: { reading: { text: `Разбор дня №${r.asked}` }, pending } };
}

function text(req) {
    const { kind = "", key1 = "", key2 = "" } = req.query;
    return { json: { slot: { short: `${kind}/${key1}/${key2}: коротко`, full: `${kind}/${key1}/${key2}: полностью` } } };
}

export const helperAstroRoutes = [
    route("POST", "/astro/chart", chart),
    route("POST", "/astro/reading", reading),
    route("GET", "/astro/text", text),
    {
        method: "POST",
        path: "/_test/astro/reading",
        handle: (req) => {
            const { user, final_after: after } = req.json ?? {};
            if (typeof user !== "string") return { status: 400, json: { error: "user is required" } };
            readings.set(user, { asked: 0, final_after: Number.isInteger(after) ? after : null });
            return { json: {} };
        },
    },
];
