// The helper service's meetings of the QR sign-in. Neither of the computer's two requests carries a body or
// a token (it is not signed in yet):
//   POST /link       -> {id, ttl}: a new meeting, id 22 characters of URL-safe Base64, ttl in seconds
//   GET  /link/ID    -> 404 when the meeting is unknown or ran out; {wait: true} until the phone answered;
//                       then the phone's {pub, ct} once, and the meeting is forgotten
// The phone hands its sealed answer over with
//   POST /link/ID {pub, ct} -> {} ; 404 for an unknown or run-out meeting, 409 when it was answered already
// Tests of the computer's side keep apart by scope (a path beginning "/t/SCOPE/"; see server.mjs):
//   POST /_test/link/next {scope, route: "start"|"poll", status?, json?, body?, drop?, hold?}: the scope's
//        next request of that route gets this answer (queued in order); a scripted {id} of 22 characters
//        is kept as a meeting like any other; with `hold` the answer waits for the release below
//   POST /_test/link/release {scope}: the scope's held requests are answered
//   GET  /_test/link/seen?scope=S -> ["POST /link", "GET /link/ID", ...] in order
import { randomBytes } from "node:crypto";

const TTL = 180;
const meetings = new Map(); // id -> { until, answer }
const scopes = new Map();

function scopeOf(name) {
    const key = name ?? "";
    if (!scopes.has(key)) scopes.set(key, { seen: [], next: [], held: [] });
    return scopes.get(key);
}

function scripted(s, route) {
    const at = s.next.findIndex((x) => x.route === route);
    if (at < 0) return null;
    const [a] = s.next.splice(at, 1);
    if (a.hold) return new Promise((release) => s.held.push(() => release(answerOf(a))));
    return answerOf(a);
}

function answerOf(a) {
    if (a.drop) return { drop: true };
    if (a.json !== undefined) return { status: a.status ?? 200, json: a.json };
    return { status: a.status ?? 200, headers: a.headers ?? {}, body: a.body ?? "" };
}

function keep(id, ttl) {
    const life = Number.isInteger(ttl) && ttl >= 0 ? ttl : TTL;
    meetings.set(id, { until: Date.now() + life * 1000, answer: null });
}

function live(id) {
    const m = meetings.get(id);
    if (m && m.until <= Date.now()) meetings.delete(id);
    return meetings.get(id) ?? null;
}

const idOf = (path) => path.slice("/link/".length);
const unknown = { status: 404, json: { error: "no such meeting" } };

async function create(req) {
    const s = scopeOf(req.scope);
    s.seen.push("POST /link");
    const answer = await scripted(s, "start");
    if (answer) {
        const id = answer.json?.id;
        if (typeof id === "string" && /^[A-Za-z0-9_-]{22}$/.test(id)) keep(id, answer.json.ttl);
        return answer;
    }
    const id = randomBytes(16).toString("base64url");
    keep(id, TTL);
    return { json: { id, ttl: TTL } };
}

async function poll(req) {
    const s = scopeOf(req.scope);
    s.seen.push(`GET ${req.path}`);
    const answer = await scripted(s, "poll");
    if (answer) return answer;
    const id = idOf(req.path);
    const m = live(id);
    if (!m) return unknown;
    if (!m.answer) return { json: { wait: true } };
    meetings.delete(id);
    return { json: m.answer };
}

function answer(req) {
    const m = live(idOf(req.path));
    if (!m) return unknown;
    if (m.answer) return { status: 409, json: { error: "answered already" } };
    const b = req.json ?? {};
    if (typeof b.pub !== "string" || typeof b.ct !== "string") return { status: 400, json: { error: "pub and ct" } };
    m.answer = { pub: b.pub, ct: b.ct };
    return { json: {} };
}

export const linkRoutes = [
    { method: "POST", path: "/link", handle: create },
    { method: "GET", path: "/link/*", handle: poll },
    { method: "POST", path: "/link/*", handle: answer },
    {
        method: "POST",
        path: "/_test/link/next",
        handle: (req) => {
            const b = req.json ?? {};
            if (typeof b.scope !== "string" || !["start", "poll"].includes(b.route))
                return { status: 400, json: { error: "scope and route" } };
            scopeOf(b.scope).next.push(b);
            return { json: {} };
        },
    },
    {
        method: "POST",
        path: "/_test/link/release",
        handle: (req) => {
            const s = scopeOf(req.json?.scope);
            for (const release of s.held.splice(0)) release();
            return { json: {} };
        },
    },
    { method: "GET", path: "/_test/link/seen", handle: (req) => ({ json: scopeOf(req.query.scope).seen }) },
];
