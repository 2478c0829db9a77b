// A stand-in for the HTTPS services that do not exist on a test machine. It listens on 127.0.0.1 only:
// the helper service and the owner's AI server with a certificate of the run's test CA, and the helper
// service once more with a certificate of a second test CA that nothing of the program trusts.
// Beside them, on a port of its own, the astrology news service that the helper service relays.
// Usage: node server.mjs --cert FILE --key FILE --other-cert FILE --other-key FILE
//                        [--port N] [--ai-port N] [--other-port N] [--news-port N] [--port-file FILE]
// The port file gets the four ports, one a line: helper, AI server, second CA, news service.
// A path that begins "/t/SCOPE/" is served as the rest of the path with `scope` set on the request, so
// tests of requests without authorization keep their fixtures and records apart.
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { parseArgs } from "node:util";
import { setBrainPort } from "./accounts.mjs";
import { setNewsBase } from "./kosmos.mjs";
import { aiRoutes, newsRoutes, routes } from "./routes.mjs";
import { attachSocket } from "./talk.mjs";

const { values: opt } = parseArgs({
    options: {
        cert: { type: "string" },
        key: { type: "string" },
        "other-cert": { type: "string" },
        "other-key": { type: "string" },
        port: { type: "string", default: "0" },
        "ai-port": { type: "string", default: "0" },
        "other-port": { type: "string", default: "0" },
        "news-port": { type: "string", default: "0" },
        "port-file": { type: "string" },
    },
});
if (!opt.cert || !opt.key || !opt["other-cert"] || !opt["other-key"]) {
    console.error("fake service: --cert, --key, --other-cert and --other-key are required.");
    process.exit(2);
}

const MAX_BODY = 16 * 1024 * 1024;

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

function matches(route, path) {
    return route.path.endsWith("*") ? path.startsWith(route.path.slice(0, -1)) : route.path === path;
}

function handler(table) {
    return async (req, res) => {
        const url = new URL(req.url, "https://127.0.0.1");
        const scoped = /^\/t\/([A-Za-z0-9_-]+)(\/.*)$/.exec(url.pathname);
        const pathname = scoped ? scoped[2] : url.pathname;
        const candidates = table.filter((r) => matches(r, pathname));
        const route = candidates.find((r) => r.method === req.method);
        if (!route) {
            const known = candidates.length > 0;
            return send(res, known ? 405 : 404, { error: known ? "method not allowed" : "not found", path: pathname });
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
            path: pathname,
            scope: scoped ? scoped[1] : null,
            query: Object.fromEntries(url.searchParams),
            headers: req.headers,
            body,
            json,
        });
        if (answer.drop) return res.destroy();
        if (answer.json !== undefined) return send(res, answer.status ?? 200, answer.json);
        res.writeHead(answer.status ?? 200, answer.headers ?? {});
        // No length announced: the body goes in chunks.
        if (answer.chunked) {
            res.write(answer.body ?? "");
            return res.end();
        }
        // A cut answer: the head promised more than is sent, then the connection drops.
        if (answer.cut) return res.write(answer.body ?? "", () => res.destroy());
        // A filled answer: blanks in pieces until the count is reached or the client goes away.
        if (answer.fill) {
            const piece = Buffer.alloc(65536, 0x20);
            const drained = () =>
                new Promise((resolve) => {
                    const done = () => {
                        res.off("drain", done);
                        res.off("close", done);
                        resolve();
                    };
                    res.on("drain", done);
                    res.on("close", done);
                });
            for (let left = answer.fill; left > 0 && !res.destroyed; left -= piece.length)
                if (!res.write(left >= piece.length ? piece : piece.subarray(0, left))) await drained();
            return res.destroyed ? undefined : res.end();
        }
        // A streamed answer: the body in pieces, with no length announced.
        if (answer.chunks) {
            for (const piece of answer.chunks) if (!res.write(piece)) await new Promise((r) => res.once("drain", r));
            return res.end();
        }
        res.end(answer.body ?? "");
    };
}

function listen(name, tls, table, port) {
    const handle = handler(table);
    const server = createServer(tls, (req, res) => {
        handle(req, res).catch((err) => {
            console.error(`fake ${name}: ${req.method} ${req.url}: ${err.message}`);
            if (!res.headersSent) send(res, err.status ?? 500, { error: err.message });
            else res.destroy();
        });
    });
    server.on("request", (req) => console.error(`fake ${name}: ${req.method} ${req.url}`));
    return new Promise((resolve) =>
        server.listen(Number(port), "127.0.0.1", () => {
            console.error(`fake ${name}: listening on https://127.0.0.1:${server.address().port}`);
            resolve(server);
        }),
    );
}

const tls = { cert: readFileSync(opt.cert), key: readFileSync(opt.key) };
const otherTls = { cert: readFileSync(opt["other-cert"]), key: readFileSync(opt["other-key"]) };
const ai = await listen("AI server", tls, aiRoutes, opt["ai-port"]);
attachSocket(ai);
setBrainPort(ai.address().port);
const news = await listen("news service", tls, newsRoutes, opt["news-port"]);
setNewsBase(`https://127.0.0.1:${news.address().port}`);
const helper = await listen("helper service", tls, routes, opt.port);
const other = await listen("second CA", otherTls, routes, opt["other-port"]);
const servers = [helper, ai, other, news];
if (opt["port-file"]) writeFileSync(opt["port-file"], servers.map((s) => `${s.address().port}\n`).join(""));

for (const sig of ["SIGTERM", "SIGINT"])
    process.on(sig, () => {
        let open = servers.length;
        for (const s of servers) {
            s.close(() => --open === 0 && process.exit(0));
            s.closeAllConnections();
        }
    });
