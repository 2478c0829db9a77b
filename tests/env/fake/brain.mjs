// The owner's AI server ("мозг"): it answers only its owner (see accounts.mjs), each owner with a
// memory and a feed of its own.
import { identityOf, unauthorized, userOf } from "./accounts.mjs";

// Picture bytes as the server sends them: the PNG signature, a NUL and a 0xFF, so a client that treats
// them as text shows.
const PICTURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0x42]);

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

// Runs the handler for the AI server's owner only.
function ownerOnly(handle) {
    return async (req) => {
        const user = await userOf(req);
        if (!user) return unauthorized;
        if (!identityOf(user).owner) return { status: 403, json: { error: "это не твой мозг" } };
        return handle(req, user);
    };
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
    {
        method: "GET",
        path: "/thumb/*",
        handle: ownerOnly((req) => {
            if (req.path !== "/thumb/t1") return { status: 404, json: { error: "нет такой картинки" } };
            return { headers: { "content-type": "image/png" }, body: PICTURE };
        }),
    },
];
