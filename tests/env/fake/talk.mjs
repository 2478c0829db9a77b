// The AI server's conversation socket "/ws" (npm ws), with scripted faults and a list of what each
// account's client sent, frame by frame as it came over the wire.
//   POST /test/ws {user, connections: [script...]}  scripts for the user's next connections, in turn
//        script: {handshake: "status200" | "silent"} or {open: [action...], reply: [action...]}
//        action: {text} | {frame: {op, fin, mask, text | b64 | size}} | {ping} | {await: "pong"} |
//                {close: code} | {wait: ms} | {big: {total, parts}}
//        Without `reply`, a question is answered: start, status, delta, done, links.
//   GET  /test/ws?user=U  {connections, handshakes: [headers], frames: [{fin, op, form, len, masked, text}],
//                          pongs: [text]}
import { WebSocketServer } from "ws";
import { userOf } from "./accounts.mjs";

const scripts = new Map(); // user -> [script]
const logs = new Map(); // user -> {connections, handshakes, frames, pongs}

function logOf(user) {
    if (!logs.has(user)) logs.set(user, { connections: 0, handshakes: [], frames: [], pongs: [] });
    return logs.get(user);
}

// A server frame as raw bytes, so a test can send what a proper server never would.
function rawFrame({ op = 1, fin = true, mask = false, text, b64, size }) {
    const payload = text !== undefined ? Buffer.from(text) : b64 !== undefined ? Buffer.from(b64, "base64") : Buffer.alloc(size ?? 0, "a");
    const head = [(fin ? 0x80 : 0) | op];
    const n = payload.length;
    const maskBit = mask ? 0x80 : 0;
    let ext = Buffer.alloc(0);
    if (n <= 125) head.push(maskBit | n);
    else if (n <= 65535) {
        head.push(maskBit | 126);
        ext = Buffer.alloc(2);
        ext.writeUInt16BE(n);
    } else {
        head.push(maskBit | 127);
        ext = Buffer.alloc(8);
        ext.writeBigUInt64BE(BigInt(n));
    }
    const key = mask ? Buffer.from([1, 2, 3, 4]) : Buffer.alloc(0);
    const body = mask ? payload.map((b, i) => b ^ key[i % 4]) : payload;
    return Buffer.concat([Buffer.from(head), ext, key, body]);
}

// The client's frames as they arrive, unmasked.
function frameReader(log) {
    let pending = Buffer.alloc(0);
    return (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        for (;;) {
            if (pending.length < 2) return;
            const fin = (pending[0] & 0x80) !== 0;
            const op = pending[0] & 0x0f;
            const masked = (pending[1] & 0x80) !== 0;
            let len = pending[1] & 0x7f;
            let at = 2;
            let form = 7;
            if (len === 126) {
                if (pending.length < 4) return;
                len = pending.readUInt16BE(2);
                at = 4;
                form = 16;
            } else if (len === 127) {
                if (pending.length < 10) return;
                len = Number(pending.readBigUInt64BE(2));
                at = 10;
                form = 64;
            }
            const keyLen = masked ? 4 : 0;
            if (pending.length < at + keyLen + len) return;
            const key = pending.subarray(at, at + keyLen);
            const payload = Buffer.from(pending.subarray(at + keyLen, at + keyLen + len));
            if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= key[i % 4];
            const text = op === 8 ? (payload.length >= 2 ? payload.readUInt16BE(0) : null) : payload.toString("utf8");
            log.frames.push({ fin, op, form, len, masked, text });
            pending = pending.subarray(at + keyLen + len);
        }
    };
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function perform(ws, socket, log, actions) {
    for (const a of actions) {
        if (socket.destroyed) return;
        if (a.text !== undefined) ws.send(a.text);
        else if (a.frame) socket.write(rawFrame(a.frame));
        else if (a.ping !== undefined) ws.ping(a.ping);
        else if (a.await === "pong") await new Promise((resolve) => ws.once("pong", resolve));
        else if (a.close !== undefined) ws.close(a.close);
        else if (a.wait) await wait(a.wait);
        else if (a.big) {
            // One JSON text `"aaa…"` of exactly `total` bytes, over `parts` frames.
            const text = `"${"a".repeat(a.big.total - 2)}"`;
            const step = Math.ceil(text.length / a.big.parts);
            for (let i = 0; i < a.big.parts; i++) {
                const piece = text.slice(i * step, (i + 1) * step);
                socket.write(rawFrame({ op: i === 0 ? 1 : 0, fin: i === a.big.parts - 1, text: piece }));
            }
        }
    }
}

// The answer to a question: what the real server streams.
async function answer(ws, message) {
    const chat = message.chat === "new" ? "c-" + message.id : message.chat;
    const send = (m) => ws.send(JSON.stringify(m));
    send({ t: "start", id: message.id, chat, title: "Про " + message.text.slice(0, 20) });
    send({ t: "status", chat, text: "думаю…" });
    send({ t: "delta", chat, text: "Ответ" });
    send({ t: "delta", chat, text: "Ответ на: " + message.text });
    send({ t: "done", chat, text: "Ответ на: " + message.text, stopped: false, contextLost: false, model: "Тестовая", modelId: "test-1" });
    send({ t: "links", chat, links: [{ url: "https://example.org/a", title: "Пример", site: "example.org", thumb: "t1" }] });
}

export function attachSocket(server) {
    const wss = new WebSocketServer({ noServer: true });
    server.on("upgrade", async (req, socket, head) => {
        socket.on("error", () => {});
        let user = null;
        try {
            user = await userOf(req);
        } catch {}
        if (!user || new URL(req.url, "https://x").pathname !== "/ws") {
            socket.end("HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n");
            return;
        }
        const log = logOf(user);
        log.connections += 1;
        log.handshakes.push({
            authorization: req.headers.authorization ? "present" : "absent",
            upgrade: req.headers.upgrade,
            version: req.headers["sec-websocket-version"],
            key: req.headers["sec-websocket-key"],
        });
        const script = scripts.get(user)?.shift() ?? {};
        if (script.handshake === "status200") {
            socket.end("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
            return;
        }
        if (script.handshake === "silent") {
            setTimeout(() => socket.destroy(), 120000).unref();
            return;
        }
        wss.handleUpgrade(req, socket, head, (ws) => {
            // First, and copied: ws unmasks the bytes in place when it reads them.
            socket.prependListener("data", frameReader(log));
            ws.on("pong", (data) => log.pongs.push(data.toString("utf8")));
            ws.on("error", () => {});
            ws.on("message", (data, binary) => {
                if (binary) return;
                let message;
                try {
                    message = JSON.parse(data.toString("utf8"));
                } catch {
                    return;
                }
                if (script.reply) perform(ws, socket, log, script.reply);
                else if (message.t === "ask") answer(ws, message);
                else if (message.t === "stop")
                    ws.send(JSON.stringify({ t: "done", chat: message.chat, text: "", stopped: true, contextLost: false, model: "Тестовая", modelId: "test-1" }));
            });
            if (script.open) perform(ws, socket, log, script.open);
        });
    });
}

export const talkRoutes = [
    {
        method: "POST",
        path: "/test/ws",
        handle: (req) => {
            scripts.set(req.json.user, [...(req.json.connections ?? [])]);
            return { json: { ok: true } };
        },
    },
    { method: "GET", path: "/test/ws", handle: (req) => ({ json: logOf(req.query.user) }) },
];
