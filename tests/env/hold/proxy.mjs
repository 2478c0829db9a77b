// A proxy in front of the test homeserver that holds back the requests a test names, so that what the
// client queues behind them waits: HTTPS on 127.0.0.1 with a certificate of the run's test CA, every
// request passed on to the homeserver unchanged, except those that match a rule.
//
// Usage: node proxy.mjs --cert FILE --key FILE --upstream http://127.0.0.1:PORT [--port N] [--port-file FILE]
//
// Rules are set under /_hold/ on the same port (the homeserver has no such path):
//   POST /_hold/rule     {id, method?, path?, body?, fail?: {status, errcode, error, soft_logout?}}
//        requests whose method is `method`, whose decoded path contains `path` and whose body contains
//        `body` are held, or answered with the `fail` error at once; later rules are tried first
//   GET  /_hold/caught?id=ID&n=N&timeout_ms=MS   waits until N requests matched: {caught}
//   POST /_hold/release  {id}   passes the held requests on, in arrival order, and drops the rule
//   GET  /_hold/passed?from=SEQ&has=TEXT[&has=TEXT...]   the requests that arrived after SEQ whose decoded
//        path contains one of the texts, in arrival order: {seq, requests: [{method, path}]}; seq is the
//        number of requests seen so far
import { readFileSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { createServer } from "node:https";
import { parseArgs } from "node:util";

const { values: opt } = parseArgs({
    options: {
        cert: { type: "string" },
        key: { type: "string" },
        upstream: { type: "string" },
        port: { type: "string", default: "0" },
        "port-file": { type: "string" },
    },
});
if (!opt.cert || !opt.key || !opt.upstream) {
    console.error("hold proxy: --cert, --key and --upstream are required.");
    process.exit(2);
}
const upstream = new URL(opt.upstream);

// id -> {method, path, body, fail, caught, held: [release functions], waiters: [resolve]}
const rules = new Map();

// Every request that arrived, for tests that check which requests a client made and in which order.
const passed = [];
let passedSeq = 0;
const passedKept = 50000;
function remember(method, path) {
    passedSeq += 1;
    passed.push({ seq: passedSeq, method, path });
    if (passed.length > passedKept) passed.splice(0, passed.length - passedKept);
}

function answer(res, status, json) {
    const text = JSON.stringify(json);
    res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
    res.end(text);
}

async function readBody(req) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    return Buffer.concat(chunks);
}

function decodedPath(url) {
    try {
        return decodeURIComponent(url.pathname);
    } catch {
        return url.pathname;
    }
}

function matching(req, path, body) {
    const text = body.toString("utf8");
    for (const [id, rule] of [...rules].reverse()) {
        if (rule.method && rule.method !== req.method) continue;
        if (rule.path && !path.includes(rule.path)) continue;
        if (rule.body && !text.includes(rule.body)) continue;
        return [id, rule];
    }
    return [null, null];
}

function caught(rule) {
    rule.caught += 1;
    for (const w of rule.waiters.splice(0)) w();
}

function forward(req, res, body) {
    const headers = { ...req.headers, host: upstream.host, "content-length": String(body.length) };
    delete headers["transfer-encoding"];
    const out = httpRequest(
        { host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers },
        (up) => {
            res.writeHead(up.statusCode ?? 502, up.headers);
            up.pipe(res);
        },
    );
    out.on("error", (err) => {
        if (!res.headersSent) answer(res, 502, { errcode: "M_UNKNOWN", error: `hold proxy: ${err.message}` });
        else res.destroy();
    });
    out.end(body);
}

async function control(req, res, url) {
    const what = url.pathname.slice("/_hold/".length);
    if (what === "rule" && req.method === "POST") {
        const a = JSON.parse((await readBody(req)).toString("utf8") || "{}");
        if (!a.id) return answer(res, 400, { error: "a rule needs an id" });
        rules.set(a.id, { method: a.method, path: a.path, body: a.body, fail: a.fail, caught: 0, held: [], waiters: [] });
        return answer(res, 200, {});
    }
    if (what === "caught" && req.method === "GET") {
        const rule = rules.get(url.searchParams.get("id"));
        if (!rule) return answer(res, 404, { error: "no such rule" });
        const n = Number(url.searchParams.get("n") ?? 1);
        const deadline = Date.now() + Number(url.searchParams.get("timeout_ms") ?? 30000);
        while (rule.caught < n && Date.now() < deadline) {
            await new Promise((resolve) => {
                rule.waiters.push(resolve);
                setTimeout(resolve, Math.max(0, deadline - Date.now()));
            });
        }
        return answer(res, rule.caught >= n ? 200 : 408, { caught: rule.caught });
    }
    if (what === "release" && req.method === "POST") {
        const a = JSON.parse((await readBody(req)).toString("utf8") || "{}");
        const rule = rules.get(a.id);
        if (!rule) return answer(res, 404, { error: "no such rule" });
        rules.delete(a.id);
        for (const go of rule.held) go();
        return answer(res, 200, { released: rule.held.length });
    }
    if (what === "passed" && req.method === "GET") {
        const from = Number(url.searchParams.get("from") ?? 0);
        const has = url.searchParams.getAll("has");
        const requests = passed
            .filter((r) => r.seq > from && (has.length === 0 || has.some((h) => r.path.includes(h))))
            .map(({ method, path }) => ({ method, path }));
        return answer(res, 200, { seq: passedSeq, requests });
    }
    return answer(res, 404, { error: "no such control" });
}

async function handle(req, res) {
    const url = new URL(req.url, "https://127.0.0.1");
    if (url.pathname.startsWith("/_hold/")) return control(req, res, url);
    remember(req.method, decodedPath(url));
    const body = await readBody(req);
    const [id, rule] = matching(req, decodedPath(url), body);
    if (!rule) return forward(req, res, body);
    console.error(`hold proxy: ${req.method} ${url.pathname} matches ${id}`);
    caught(rule);
    if (rule.fail) {
        const f = rule.fail;
        const error = { errcode: f.errcode ?? "M_UNKNOWN", error: f.error ?? "held back" };
        if (typeof f.soft_logout === "boolean") error.soft_logout = f.soft_logout;
        return answer(res, f.status ?? 500, error);
    }
    rule.held.push(() => forward(req, res, body));
}

const server = createServer({ cert: readFileSync(opt.cert), key: readFileSync(opt.key) }, (req, res) => {
    handle(req, res).catch((err) => {
        console.error(`hold proxy: ${req.method} ${req.url}: ${err.message}`);
        if (!res.headersSent) answer(res, 500, { error: err.message });
        else res.destroy();
    });
});
// Long polls (/sync) outlast node's default request time-out.
server.requestTimeout = 0;
server.headersTimeout = 0;
server.listen(Number(opt.port), "127.0.0.1", () => {
    const { port } = server.address();
    if (opt["port-file"]) writeFileSync(opt["port-file"], String(port));
    console.error(`hold proxy: listening on https://127.0.0.1:${port}, passing on to ${upstream.origin}`);
});
