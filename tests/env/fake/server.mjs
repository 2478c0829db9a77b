// A stand-in for the HTTPS services that do not exist on a test machine. It listens on
// 127.0.0.1 only, with a certificate of the run's test CA, and answers from the routes table.
// Usage: node server.mjs --cert FILE --key FILE [--port N] [--port-file FILE]
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { parseArgs } from "node:util";
import { routes } from "./routes.mjs";

const { values: opt } = parseArgs({
    options: {
        cert: { type: "string" },
        key: { type: "string" },
        port: { type: "string", default: "0" },
        "port-file": { type: "string" },
    },
});
if (!opt.cert || !opt.key) {
    console.error("fake service: --cert and --key are required.");
    process.exit(2);
}

const MAX_BODY = 16 * 1024 * 1024;
const table = new Map(routes.map((r) => [`${r.method} ${r.path}`, r]));

function send(res, status, json) {
    const text = JSON.stringify(json);
    res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
    res.end(text);
}

async function readBody(req) {
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
        size += chunk.length;
        if (size > MAX_BODY) throw Object.assign(new Error("request body too large"), { status: 413 });
        chunks.push(chunk);
    }
    return Buffer.concat(chunks);
}

async function handle(req, res) {
    const url = new URL(req.url, "https://127.0.0.1");
    const route = table.get(`${req.method} ${url.pathname}`);
    if (!route) {
        const known = routes.some((r) => r.path === url.pathname);
        return send(res, known ? 405 : 404, { error: known ? "method not allowed" : "not found", path: url.pathname });
    }
    const body = await readBody(req);
    let json;
    if (body.length && /json/.test(req.headers["content-type"] ?? "")) {
        try {
            json = JSON.parse(body.toString("utf8"));
        } catch {
            return send(res, 400, { error: "the body is not valid JSON" });
        }
    }
    const answer = await route.handle({
        method: req.method,
        url: req.url,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body,
        json,
    });
    if (answer.json !== undefined) return send(res, answer.status ?? 200, answer.json);
    res.writeHead(answer.status ?? 200, answer.headers ?? {});
    // A cut answer: the head promised more than is sent, then the connection drops.
    if (answer.cut) return res.write(answer.body ?? "", () => res.destroy());
    res.end(answer.body ?? "");
}

const server = createServer({ cert: readFileSync(opt.cert), key: readFileSync(opt.key) }, (req, res) => {
    handle(req, res).catch((err) => {
        console.error(`fake service: ${req.method} ${req.url}: ${err.message}`);
        if (!res.headersSent) send(res, err.status ?? 500, { error: err.message });
        else res.destroy();
    });
});
server.on("request", (req) => console.error(`fake service: ${req.method} ${req.url}`));
server.listen(Number(opt.port), "127.0.0.1", () => {
    const { port } = server.address();
    if (opt["port-file"]) writeFileSync(opt["port-file"], `${port}\n`);
    console.error(`fake service: listening on https://127.0.0.1:${port}`);
});
for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
});
