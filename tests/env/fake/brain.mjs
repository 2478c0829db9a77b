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

// Each owner's feed: three news channels (one in each of two themes, one without), an audio channel
// the tab leaves out, and 36 posts with entities and covers, dated back from when the fake started.
const START = Math.floor(Date.now() / 1000);
const feeds = new Map(); // user -> { chans, folders, posts, added }

function feedOf(user) {
    if (feeds.has(user)) return feeds.get(user);
    const chans = [
        { id: "c1", title: "Новости дня", user: "news_day", kind: "news", folder: "t1" },
        { id: "c2", title: "Чайный сайт", kind: "news", folder: "t2", rss: "https://tea.example/rss", site: "https://tea.example" },
        { id: "c3", title: "Закрытый клуб", kind: "news", folder: null },
        { id: "c4", title: "Аудиокниги", user: "books_ru", kind: "audio", folder: null },
    ];
    const posts = [];
    for (let i = 0; i < 36; i++) {
        const chan = ["c1", "c2", "c3"][i % 3];
        const text = `Пост ${i + 1}: главное за час. Подробности на сайте, код 42.\nВторая строка, чтобы пост был выше.`;
        const post = { id: `${chan}-${i}`, chan, date: START - (36 - i) * 1800, text, link: chan === "c1" ? `https://t.me/c/100/${i}` : "",
            ents: [{ t: "b", o: 0, l: 6 + String(i + 1).length - 1 }, { t: "a", o: text.indexOf("сайте"), l: 5, url: "https://tea.example/a" },
                { t: "c", o: text.indexOf("42"), l: 2 }, { t: "a", o: text.indexOf("код"), l: 3, url: "javascript:alert(1)" }] };
        if (i % 4 === 1) Object.assign(post, { img: `cover${i}.png`, imgW: 16, imgH: 9, imgs: [{ name: `cover${i}.png`, w: 16, h: 9 }, { name: `cover${i}b.png`, w: 4, h: 3 }] });
        posts.push(post);
    }
    posts.push({ id: "c4-0", chan: "c4", date: START, text: "глава 1" });
    const feed = { chans, folders: [{ id: "t1", name: "Главное" }, { id: "t2", name: "Чтение" }], posts, added: 0 };
    feeds.set(user, feed);
    return feed;
}

function channelList(user) {
    const f = feedOf(user);
    return { items: f.chans, folders: f.folders, state: "ready", bot: "kavu_reader" };
}

function folderOp(user, body) {
    const f = feedOf(user);
    const op = body?.op;
    if (op === "add") f.folders.push({ id: `t${f.folders.length + 10}`, name: String(body.name) });
    else if (op === "rename") f.folders = f.folders.map((t) => (t.id === body.id ? { ...t, name: String(body.name) } : t));
    else if (op === "remove") {
        f.folders = f.folders.filter((t) => t.id !== body.id);
        for (const c of f.chans) if (c.folder === body.id) c.folder = null;
    } else if (op === "move") {
        const c = f.chans.find((x) => x.id === body.chan);
        if (c) c.folder = body.id ?? null;
    } else return { status: 400, json: { error: "нет такой операции" } };
    return { json: channelList(user) };
}

function addChannel(user, body) {
    const f = feedOf(user);
    const link = String(body?.link ?? "");
    const kind = body?.kind === "audio" ? "audio" : "news";
    if (link.includes("bad")) return { status: 404, json: { error: "канал не найден" } };
    const name = link.replace(/^.*[/@]/, "");
    const known = f.chans.find((c) => c.user === name);
    if (known) {
        const was = known.kind;
        known.kind = kind;
        return { json: { was, channel: known } };
    }
    const channel = { id: `n${++f.added}`, title: `Канал ${name}`, user: name, kind, folder: null };
    f.chans.push(channel);
    return { json: { was: null, channel } };
}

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
        handle: ownerOnly((req, user) => {
            const f = feedOf(user);
            const after = Number(req.query.after ?? 0);
            return { json: { posts: f.posts.filter((p) => p.date > after), ids: f.posts.map((p) => p.id), state: "ready" } };
        }),
    },
    { method: "GET", path: "/feed/channels", handle: ownerOnly((req, user) => ({ json: channelList(user) })) },
    { method: "POST", path: "/feed/folders", handle: ownerOnly((req, user) => folderOp(user, req.json)) },
    { method: "POST", path: "/feed/channels/add", handle: ownerOnly((req, user) => addChannel(user, req.json)) },
    {
        method: "POST",
        path: "/feed/channels/remove",
        handle: ownerOnly((req, user) => {
            const f = feedOf(user);
            f.chans = f.chans.filter((c) => c.id !== req.json?.chan);
            return { json: { ok: true } };
        }),
    },
    // The rest of the conversations' paths: what the page's calls need of them.
    { method: "POST", path: "/chats/*", handle: ownerOnly(() => ({ json: { ok: true } })) },
    {
        method: "GET",
        path: "/feed/img/*",
        // Covers of the fake feed are real pictures; any other name gets bytes that only look like one.
        handle: ownerOnly((req) => ({ headers: { "content-type": "image/png" }, body: req.path.startsWith("/feed/img/cover") ? PNG : PICTURE })),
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
