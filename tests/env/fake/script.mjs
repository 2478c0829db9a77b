// What a test tells the fake AI server to do, and what the server saw. Scripts and request lists are
// kept per account (user id), so tests that run at once never see each other's.
//   POST /test/script {user, path, answers: [answer...]}  the next requests of the user to the path get
//        these answers in turn, the last one for good when it has "keep": true. An answer is
//        {status, json} | {status, text | base64, headers, gzip, cut} | {status, fill: bytes, headers} |
//        {drop: true} | {delay: ms, ...}. `fill` streams that many blanks with no length announced, made
//        as they go, until the client stops reading.
//   GET  /test/requests?user=U            [{method, path, query, headers, size, json}] in arrival order
//   POST /test/page {user, html | size}  the outside messenger's page of channel `user`
import { gzipSync } from "node:zlib";

const scripts = new Map(); // user + " " + path -> [answer]
const seen = new Map(); // user -> [request]
const pages = new Map(); // channel -> {html} | {size}

export function setScript(user, path, answers) {
    scripts.set(`${user} ${path}`, [...answers]);
}

function nextScripted(user, path) {
    const queue = scripts.get(`${user} ${path}`);
    if (!queue?.length) return null;
    if (queue.length === 1 && queue[0].keep) return queue[0];
    return queue.shift();
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The handler's answer for a scripted one.
export async function scriptedAnswer(user, path) {
    const a = nextScripted(user, path);
    if (!a) return null;
    if (a.delay) await wait(a.delay);
    if (a.drop) return { drop: true };
    if (a.fill) return { status: a.status ?? 200, headers: { "content-type": "application/json", ...(a.headers ?? {}) }, fill: a.fill };
    if (a.json !== undefined && !a.gzip) return { status: a.status ?? 200, json: a.json };
    let body = a.base64 !== undefined ? Buffer.from(a.base64, "base64") : Buffer.from(a.text ?? JSON.stringify(a.json ?? null));
    const headers = { ...(a.headers ?? {}) };
    if (a.gzip) {
        body = a.gzip === "bad" ? Buffer.from("this is not gzip") : gzipSync(body);
        headers[a.encodingHeader ?? "content-encoding"] = a.encoding ?? "gzip";
    }
    if (!headers["content-type"]) headers["content-type"] = a.json !== undefined ? "application/json" : "text/plain";
    return { status: a.status ?? 200, headers, body, cut: a.cut };
}

export function record(user, req) {
    if (!seen.has(user)) seen.set(user, []);
    const pick = {};
    for (const name of ["content-type", "x-name", "accept-encoding", "authorization"]) {
        if (req.headers[name] !== undefined) pick[name] = name === "authorization" ? "present" : req.headers[name];
    }
    seen.get(user).push({ method: req.method, path: req.path, query: req.query, headers: pick, size: req.body.length, json: req.json ?? null });
}

export function requestsOf(user) {
    return seen.get(user) ?? [];
}

export function setPage(channel, page) {
    pages.set(channel, page);
}

export function pageOf(channel) {
    return pages.get(channel);
}

export const scriptRoutes = [
    {
        method: "POST",
        path: "/test/script",
        handle: (req) => {
            setScript(req.json.user, req.json.path, req.json.answers ?? []);
            return { json: { ok: true } };
        },
    },
    { method: "GET", path: "/test/requests", handle: (req) => ({ json: requestsOf(req.query.user) }) },
    {
        method: "POST",
        path: "/test/page",
        handle: (req) => {
            setPage(req.json.user, req.json);
            return { json: { ok: true } };
        },
    },
];
