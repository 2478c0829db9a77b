// The helper service's group page photo ("/group/face": PUT a JPEG, DELETE it; both by room), and two
// test controls: "/_test/next" scripts the next answer of a path for one room, "/_test/seen" tells what
// the service last received there for it. Keyed by room, so tests running side by side stay apart. A
// scripted answer can be cut short: its head promises more body than is sent.
function bearer(req) {
    const m = /^Bearer (\S+)$/.exec(req.headers.authorization ?? "");
    return m ? m[1] : null;
}

const unauthorized = { status: 401, json: { errcode: "M_UNKNOWN_TOKEN", error: "no access token" } };

// "path room" -> [answer, ...] waiting; "path room" -> {count, last}
const scripted = new Map();
const seen = new Map();
const keyOf = (path, room) => `${path} ${room ?? ""}`;

function remember(req) {
    const key = keyOf(req.path, req.query.room);
    const entry = seen.get(key) ?? { count: 0, last: null };
    entry.count += 1;
    entry.last = {
        method: req.method,
        url: req.url,
        authorization: req.headers.authorization ?? null,
        content_type: req.headers["content-type"] ?? null,
        body: req.body.toString("base64"),
    };
    seen.set(key, entry);
}

// {status, body (text), content_type?, cut? (bytes promised beyond the body, then the connection drops)}
function scriptedAnswer(key) {
    const queue = scripted.get(key);
    const next = queue?.shift();
    if (!next) return null;
    const body = Buffer.from(next.body ?? "", "utf8");
    const headers = {};
    if (next.content_type) headers["content-type"] = next.content_type;
    if (next.cut) {
        headers["content-length"] = String(body.length + next.cut);
        return { status: next.status ?? 200, headers, body, cut: true };
    }
    if (next.status !== 204) headers["content-length"] = String(body.length);
    return { status: next.status ?? 200, headers, body: next.status === 204 ? "" : body };
}

function face(req) {
    remember(req);
    const answer = scriptedAnswer(keyOf(req.path, req.query.room));
    if (answer) return answer;
    if (!bearer(req)) return unauthorized;
    if (!req.query.room) return { status: 400, json: { error: "нет комнаты" } };
    if (req.method === "PUT" && !/^image\/jpeg$/.test(req.headers["content-type"] ?? ""))
        return { status: 415, json: { error: "нужна картинка JPEG" } };
    return { status: 204, headers: {}, body: "" };
}

export const helperGroupRoutes = [
    { method: "PUT", path: "/group/face", handle: face },
    { method: "DELETE", path: "/group/face", handle: face },
    {
        method: "POST",
        path: "/_test/next",
        handle: (req) => {
            const { path, room, ...answer } = req.json ?? {};
            if (typeof path !== "string") return { status: 400, json: { error: "path is required" } };
            const key = keyOf(path, room);
            scripted.set(key, [...(scripted.get(key) ?? []), answer]);
            return { json: {} };
        },
    },
    {
        method: "GET",
        path: "/_test/seen",
        handle: (req) => ({ json: seen.get(keyOf(req.query.path, req.query.room)) ?? { count: 0, last: null } }),
    },
];
