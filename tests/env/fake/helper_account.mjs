// The helper service's account paths: the shared account sections ("/account", revision-checked), the
// contact card with what each peer may see of it ("/contact/me", "/contact/of", "/contact/show"),
// findability ("/contact/find"), the birth-place search ("/astro/cities") and the administrator switches
// ("/admin/users", "/admin/ai", "/admin/feature"). Everything is kept per account, found by the request's
// token as the real service does, so tests with their own users run side by side.
//
// Test controls, each naming the account by its user id:
//   POST /_test/account/next  {user, method, path, status?, body?, content_type?}: the account's next
//        request of that method and path gets this answer instead (queued in order).
//   POST /_test/account/other {user, section, data, now?, rev?}: another device of the account replaces
//        the section: at once with `now`, else right after the account's next read of "/account" (queued,
//        one write per read), so the read's revision is stale by the time the program writes. The
//        section's revision goes up by one, or becomes `rev` when given.
//   GET  /_test/account/seen?user=U: every request the account made here, in order:
//        [{method, url, content_type, body (text)}].
//   GET  /_test/account/state?user=U: {sections, card, shown, find, book}.
import { identityOf, localpart, setSwitches, switchesOf, unauthorized, userOf } from "./accounts.mjs";

const accounts = new Map(); // user -> state

function stateOf(user) {
    let s = accounts.get(user);
    if (!s) {
        s = {
            sections: {}, // name -> {data, rev}
            card: { phone: "", about: "", tg: "" },
            shown: {}, // peer -> [fields]
            find: null,
            book: null,
            seen: [],
            scripted: [], // {method, path, answer}
            others: [], // {section, data}
        };
        accounts.set(user, s);
    }
    return s;
}

function otherDeviceWrite(s, section, data, rev) {
    s.sections[section] = { data, rev: rev ?? (s.sections[section]?.rev ?? 0) + 1 };
}

function scriptedAnswer(s, req) {
    const at = s.scripted.findIndex((x) => x.method === req.method && x.path === req.path);
    if (at < 0) return null;
    const [{ answer }] = s.scripted.splice(at, 1);
    const body = Buffer.from(answer.body ?? "", "utf8");
    const headers = { "content-length": String(body.length) };
    if (answer.content_type !== null) headers["content-type"] = answer.content_type ?? "application/json";
    return { status: answer.status ?? 200, headers, body };
}

// Every route of this file: the caller's account, what it sent remembered, a scripted answer first.
export function route(method, path, handle) {
    return {
        method,
        path,
        handle: async (req) => {
            const user = await userOf(req);
            if (!user) return unauthorized;
            const s = stateOf(user);
            s.seen.push({
                method: req.method,
                url: req.url,
                content_type: req.headers["content-type"] ?? null,
                body: req.body.toString("utf8"),
            });
            return scriptedAnswer(s, req) ?? handle(req, user, s);
        },
    };
}

const bad = (error) => ({ status: 400, json: { error } });
const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);

function readSections(req, user, s) {
    const answer = { since: Number(req.query.since ?? 0), sections: structuredClone(s.sections) };
    const other = s.others.shift();
    if (other) otherDeviceWrite(s, other.section, other.data, other.rev);
    return { json: answer };
}

function writeSection(req, user, s) {
    const section = decodeURIComponent(req.path.slice("/account/".length));
    if (!section || section.includes("/")) return { status: 404, json: { error: "нет такого раздела" } };
    const body = req.json;
    if (!isObject(body) || !Number.isInteger(body.base) || !isObject(body.data)) return bad("нужны base и data");
    const rev = s.sections[section]?.rev ?? 0;
    if (body.base !== rev) return { status: 409, json: { error: "раздел изменился", rev } };
    s.sections[section] = { data: body.data, rev: rev + 1 };
    return { json: { rev: rev + 1 } };
}

const CARD_FIELDS = ["phone", "tg", "about"];

function cardOf(s) {
    return { ...s.card, find: s.find ?? "all" };
}

function saveCard(req, user, s) {
    const body = req.json;
    if (!isObject(body)) return bad("нужна карточка");
    for (const key of ["phone", "about", "tg"]) {
        if (typeof body[key] !== "string") return bad(`нет поля ${key}`);
        s.card[key] = body[key];
    }
    return { json: cardOf(s) };
}

// A peer's card as the peer lets this user see it.
function peerCard(req, user) {
    const peer = req.query.user;
    if (!peer) return bad("нет собеседника");
    const theirs = accounts.get(peer);
    const fields = theirs?.shown[user] ?? [];
    const card = {};
    for (const f of CARD_FIELDS) if (fields.includes(f)) card[f] = theirs.card[f];
    return { json: card };
}

function shownTo(req, user, s) {
    if (req.method === "GET") {
        if (!req.query.user) return bad("нет собеседника");
        return { json: { fields: s.shown[req.query.user] ?? [] } };
    }
    const body = req.json;
    if (!isObject(body) || typeof body.user !== "string" || !Array.isArray(body.fields)) return bad("нужны user и fields");
    s.shown[body.user] = body.fields.filter((f) => CARD_FIELDS.includes(f));
    return { json: { fields: s.shown[body.user] } };
}

function setFind(req, user, s) {
    const body = req.json;
    if (!isObject(body) || !["all", "contacts", "none"].includes(body.find)) return bad("неизвестный режим");
    if (body.find === "contacts" && !Array.isArray(body.book)) return bad("нужна книга");
    s.find = body.find;
    s.book = body.find === "contacts" ? body.book : null;
    return { json: { find: s.find } };
}

// A few places with and without a time zone; the search matches the beginning of a name, any case.
const CITIES = [
    { name: "Казань", country: "Россия", lat: 55.7887, lon: 49.1221, tz: "Europe/Moscow" },
    { name: "Калуга", country: "Россия", lat: 54.5293, lon: 36.2754, tz: "Europe/Moscow" },
    { name: "Москва", country: "Россия", lat: 55.7558, lon: 37.6173, tz: "Europe/Moscow" },
    { name: "Минск", country: "Беларусь", lat: 53.9006, lon: 27.559, tz: "Europe/Minsk" },
    { name: "Казачинское", lat: 57.6986, lon: 93.2744 },
];

function cities(req) {
    const q = (req.query.q ?? "").toLocaleLowerCase("ru");
    const rows = q ? CITIES.filter((c) => c.name.toLocaleLowerCase("ru").startsWith(q)) : [];
    return { json: { cities: rows } };
}

// The service's administrators are the AI server's owners.
const forbidden = { status: 403, json: { error: "Это может только администратор Дрелта." } };
const isAdmin = (user) => identityOf(user).owner;

function adminUsers(req, user) {
    if (!isAdmin(user)) return forbidden;
    const users = [...accounts.keys()].map((u) => {
        const id = identityOf(u);
        const name = accounts.get(u).sections.name?.data?.name;
        return { user: u, name: typeof name === "string" ? name : localpart(u), ai: id.brain !== undefined, features: id.features };
    });
    return { json: { users } };
}

function adminAi(req, user) {
    if (!isAdmin(user)) return forbidden;
    const body = req.json;
    if (!isObject(body) || typeof body.user !== "string" || typeof body.on !== "boolean") return bad("нужны user и on");
    setSwitches(body.user, { ...switchesOf(body.user), ai: body.on });
    return { json: { ai: body.on } };
}

function adminFeature(req, user) {
    if (!isAdmin(user)) return forbidden;
    const body = req.json;
    if (!isObject(body) || typeof body.user !== "string" || typeof body.feature !== "string" || typeof body.on !== "boolean")
        return bad("нужны user, feature и on");
    const now = new Set(identityOf(body.user).features);
    if (body.on) now.add(body.feature);
    else now.delete(body.feature);
    setSwitches(body.user, { ...switchesOf(body.user), features: [...now] });
    return { json: { features: [...now] } };
}

function control(req) {
    const body = req.json ?? {};
    if (typeof body.user !== "string") return bad("user is required");
    const s = stateOf(body.user);
    if (req.path === "/_test/account/next") {
        const { user, method, path, ...answer } = body;
        if (typeof method !== "string" || typeof path !== "string") return bad("method and path are required");
        s.scripted.push({ method, path, answer });
    } else {
        if (typeof body.section !== "string" || !isObject(body.data)) return bad("section and data are required");
        if (body.rev !== undefined && !Number.isInteger(body.rev)) return bad("rev is a whole number");
        if (body.now) otherDeviceWrite(s, body.section, body.data, body.rev);
        else s.others.push({ section: body.section, data: body.data, rev: body.rev });
    }
    return { json: {} };
}

export const helperAccountRoutes = [
    route("GET", "/account", readSections),
    route("PUT", "/account/*", writeSection),
    route("GET", "/contact/me", (req, user, s) => ({ json: cardOf(s) })),
    route("PUT", "/contact/me", saveCard),
    route("GET", "/contact/of", peerCard),
    route("GET", "/contact/show", shownTo),
    route("POST", "/contact/show", shownTo),
    route("POST", "/contact/find", setFind),
    route("GET", "/astro/cities", cities),
    route("GET", "/admin/users", adminUsers),
    route("POST", "/admin/ai", adminAi),
    route("POST", "/admin/feature", adminFeature),
    { method: "POST", path: "/_test/account/next", handle: control },
    { method: "POST", path: "/_test/account/other", handle: control },
    {
        method: "GET",
        path: "/_test/account/seen",
        handle: (req) => ({ json: accounts.get(req.query.user)?.seen ?? [] }),
    },
    {
        method: "GET",
        path: "/_test/account/state",
        handle: (req) => {
            const s = accounts.get(req.query.user);
            if (!s) return { json: {} };
            return { json: { sections: s.sections, card: s.card, shown: s.shown, find: s.find, book: s.book } };
        },
    },
];
