// The owner's AI server ("мозг"): it answers only its owner (see accounts.mjs), each owner with a
// memory and a feed of its own.
import { randomBytes } from "node:crypto";
import { identityOf, unauthorized, userOf } from "./accounts.mjs";
import { record, scriptedAnswer } from "./script.mjs";

// Picture bytes as the server sends them: the PNG signature, a NUL and a 0xFF, so a client that treats
// them as text shows.
const PICTURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0x42]);
// A real picture for what the page shows: 2 x 2 pixels in the accent colour.
const PNG = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGO4WR4ORAwQCgAwWgad/BMtNAAAAABJRU5ErkJggg==",
    "base64",
);

const memories = new Map(); // user -> { on, items }

function memoryOf(user) {
    if (!memories.has(user))
        memories.set(user, { on: true, items: [{ id: "m1", text: "любит чай" }, { id: "m2", text: "живёт в Москве" }] });
    return memories.get(user);
}

const POSTS = [
    { id: "p1", chan: "news", date: 1000, text: "первая" },
    { id: "p2", chan: "news", date: 2000, text: "вторая" },
];

// Runs the handler for the AI server's owner only; every request is recorded, and a test's script for
// the path answers in the handler's place.
function ownerOnly(handle) {
    return async (req) => {
        const user = await userOf(req);
        if (!user) return unauthorized;
        record(user, req);
        if (!identityOf(user).owner) return { status: 403, json: { error: "это не твой мозг" } };
        const scripted = await scriptedAnswer(user, req.path);
        if (scripted) return scripted;
        return handle(req, user);
    };
}

// Minutes jobs: id -> {user, speakers, parts, started, polls}. A job is ready at its second poll.
const jobs = new Map();

function jobOf(req, user) {
    const job = jobs.get(req.path.split("/")[2]);
    return job && job.user === user ? job : null;
}

export const brainRoutes = [
    {
        method: "GET",
        path: "/chats",
        handle: ownerOnly(() => ({ json: { items: [{ id: "c1", title: "Про чай", updated: "2025-01-02T03:04:05Z" }] } })),
    },
    { method: "GET", path: "/memory", handle: ownerOnly((req, user) => ({ json: memoryOf(user) })) },
    {
        method: "POST",
        path: "/memory/on",
        handle: ownerOnly((req, user) => {
            const memory = memoryOf(user);
            memory.on = req.json?.on !== false;
            return { json: memory };
        }),
    },
    {
        method: "POST",
        path: "/memory/remove",
        handle: ownerOnly((req, user) => {
            const memory = memoryOf(user);
            memory.items = memory.items.filter((m) => m.id !== req.json?.id);
            return { json: memory };
        }),
    },
    {
        method: "GET",
        path: "/feed",
        handle: ownerOnly((req) => {
            const after = Number(req.query.after ?? 0);
            return { json: { posts: POSTS.filter((p) => p.date > after), ids: POSTS.map((p) => p.id), state: "ready" } };
        }),
    },
    // The rest of the feed's and the conversations' paths: what the page's calls need of them.
    { method: "GET", path: "/feed/channels", handle: ownerOnly(() => ({ json: { channels: [] } })) },
    { method: "POST", path: "/chats/*", handle: ownerOnly(() => ({ json: { ok: true } })) },
    {
        method: "GET",
        path: "/feed/img/*",
        handle: ownerOnly(() => ({ headers: { "content-type": "image/png" }, body: PICTURE })),
    },
    {
        method: "POST",
        path: "/stt",
        handle: ownerOnly((req) => (req.body.length ? { json: { text: "  привет мир  " } } : { status: 400, json: { error: "пусто" } })),
    },
    {
        method: "POST",
        path: "/callrec",
        handle: ownerOnly((req, user) => {
            const id = randomBytes(9).toString("hex");
            jobs.set(id, { user, request: req.json, parts: {}, started: false, polls: 0 });
            return { json: { id } };
        }),
    },
    {
        method: "POST",
        path: "/callrec/*",
        handle: ownerOnly((req, user) => {
            const job = jobOf(req, user);
            if (!job) return { status: 404, json: { error: "нет такой работы" } };
            const part = req.path.split("/")[3];
            if (part === "go") job.started = true;
            else job.parts[part] = { type: req.headers["content-type"], size: req.body.length };
            return { json: { ok: true } };
        }),
    },
    {
        method: "GET",
        path: "/callrec/*",
        handle: ownerOnly((req, user) => {
            const job = jobOf(req, user);
            if (!job || !job.started) return { status: 404, json: { error: "нет такой работы" } };
            job.polls += 1;
            if (job.polls < 2) return { json: { state: "work", step: "Слушаю голоса…" } };
            const names = (job.request?.speakers ?? []).map((s) => s.name || "Голос");
            return {
                json: {
                    state: "done",
                    protocol: "**Итоги**\n- голосов: " + Object.keys(job.parts).length,
                    transcript: names.map((n) => `${n}: привет`).join("\n"),
                },
            };
        }),
    },
    {
        method: "GET",
        path: "/upload",
        handle: ownerOnly(() => ({ status: 404, json: { error: "нет такого вложения" } })),
    },
    {
        method: "GET",
        path: "/thumb/*",
        handle: ownerOnly((req) => {
            if (req.path === "/thumb/t2") return { headers: { "content-type": "image/png" }, body: PNG };
            if (req.path !== "/thumb/t1") return { status: 404, json: { error: "нет такой картинки" } };
            return { headers: { "content-type": "image/png" }, body: PICTURE };
        }),
    },
];
