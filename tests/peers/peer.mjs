// The tests' second Matrix client (another user, or the user's other device): matrix-js-sdk with its
// Rust crypto, driven over stdin/stdout with one JSON object per line.
//   request  {"id": 1, "cmd": "login", ...}
//   answer   {"id": 1, "ok": true, ...}  or  {"id": 1, "ok": false, "error": "...", "errcode": "M_..."}
//   pushed   {"event": "ready"} once; {"event": "sync", "state": "SYNCING"} when the sync state changes;
//            with "watch" on, {"event": "room_event", "seq": N, ...} for each new room event
// Requests run concurrently; logs go to stderr. Add a command by adding a function to `commands`.
import { randomBytes } from "node:crypto";
import { readFile, writeFile } from "node:fs/promises";
import { basename } from "node:path";
import { createInterface } from "node:readline";

import { decryptAttachment, encryptAttachment } from "./attachment.mjs";
import { EventLog, predicate, view } from "./eventlog.mjs";
import { handOver, readQr, seal } from "./link.mjs";
import { PHONE_TAG, keyId, otp, sealCodes, sealGive } from "./phone.mjs";

// The SDK logs through console; stdout belongs to the protocol.
for (const name of ["log", "info", "debug", "trace", "warn"]) console[name] = console.error;

let sdk, logger;
try {
    sdk = await import("matrix-js-sdk");
    ({ logger } = await import("matrix-js-sdk/lib/logger.js"));
} catch (err) {
    console.error(`peer: matrix-js-sdk cannot be loaded (run 'npm ci' at the top of the checkout): ${err.message}`);
    process.exit(1);
}
const { ClientEvent, MatrixEventEvent, Method, RoomEvent, RoomMemberEvent, createClient } = sdk;
logger.setLevel(process.env.DRELT_PEER_LOG ?? "info");

const enc = encodeURIComponent;
const write = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

const state = {
    client: null,
    log: new EventLog(),
    watch: false,
    // While above 0, room keys go to the server this many milliseconds after the SDK was told they went.
    keysLaterMs: 0,
    // Handed to the client at login; commands that need secret storage add getSecretStorageKey and the like.
    cryptoCallbacks: {},
    // To-device messages received, oldest first: {type, sender, content, encrypted}.
    toDevice: [],
    // The widget side of the Matrix widget API (matrix-widget-api, as Element Call uses it), once started.
    widget: null,
    // The phone's vault key, once made.
    vaultKey: null,
};

function client() {
    if (!state.client) throw new Error("not logged in: send login first");
    return state.client;
}

function need(args, ...names) {
    for (const n of names) if (args[n] === undefined) throw new Error(`'${n}' is required`);
}

// Polls `test` until it holds or the deadline passes.
async function until(what, timeoutMs, test) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        if (await test()) return;
        if (Date.now() > end) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
        await new Promise((r) => setTimeout(r, 50));
    }
}

async function roomReady(roomId, timeoutMs, encrypted) {
    const c = client();
    await until(`joining ${roomId}`, timeoutMs, () => c.getRoom(roomId)?.getMyMembership() === "join");
    if (encrypted) {
        await until(`encryption in ${roomId}`, timeoutMs, () => c.getCrypto().isEncryptionEnabledInRoom(roomId));
    }
}

async function isEncrypted(roomId) {
    return (await client().getCrypto()?.isEncryptionEnabledInRoom(roomId)) ?? false;
}

const seenWithoutId = new WeakSet();

function record(ev, roomId) {
    // The SDK hands out receipts and typing without their room; the listener knows it.
    if (!ev.getRoomId() && roomId) ev.event.room_id = roomId;
    if (!ev.getRoomId()) return;
    if (!ev.getId()) {
        if (seenWithoutId.has(ev)) return;
        seenWithoutId.add(ev);
    }
    const seq = state.log.add(ev);
    if (seq && state.watch) write({ event: "room_event", seq, ...view(ev) });
}

function waitForSync(c, timeoutMs) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the first sync did not finish within ${timeoutMs} ms`)), timeoutMs);
        const onSync = (s, _prev, data) => {
            if (s === "PREPARED" || s === "SYNCING") {
                clearTimeout(timer);
                c.off(ClientEvent.Sync, onSync);
                resolve();
            } else if (s === "ERROR") {
                clearTimeout(timer);
                c.off(ClientEvent.Sync, onSync);
                reject(new Error(`the first sync failed: ${data?.error?.message ?? "unknown error"}`));
            }
        };
        c.on(ClientEvent.Sync, onSync);
    });
}

async function upload(bytes, name, type) {
    const res = await client().uploadContent(bytes, { name, type, includeFilename: false });
    return res.content_uri;
}

// A one-time login token for the signed-in account; the password confirms it when the server asks.
async function loginToken(password) {
    const c = client();
    const ask = (body) =>
        fetch(`${c.baseUrl}/_matrix/client/v1/login/get_token`, {
            method: "POST",
            headers: { authorization: `Bearer ${c.getAccessToken()}`, "content-type": "application/json" },
            body: JSON.stringify(body),
        });
    let r = await ask({});
    if (r.status === 401) {
        const { session } = await r.json();
        const identifier = { type: "m.id.user", user: c.getUserId() };
        r = await ask({ auth: { type: "m.login.password", identifier, password, session } });
    }
    const body = await r.json();
    if (!r.ok) throw Object.assign(new Error(`no login token: ${body.error}`), { errcode: body.errcode });
    return body.login_token;
}

function msgtypeFor(mimetype) {
    if (mimetype.startsWith("image/")) return "m.image";
    if (mimetype.startsWith("video/")) return "m.video";
    if (mimetype.startsWith("audio/")) return "m.audio";
    return "m.file";
}

// The client's fetch: room keys (Olm-encrypted to-device messages) can be held back a while, so an
// event reaches the other side before the key that opens it, as over a slow link.
function peerFetch(url, init) {
    const ms = state.keysLaterMs;
    if (ms > 0 && init?.method === "PUT" && String(url).includes("/sendToDevice/m.room.encrypted/")) {
        setTimeout(() => {
            globalThis.fetch(url, init).catch((err) => console.error(`peer: a held room key did not go: ${err.message}`));
        }, ms);
        return Promise.resolve(new Response("{}", { status: 200, headers: { "content-type": "application/json" } }));
    }
    return globalThis.fetch(url, init);
}

const commands = {
    // {homeserver, user, password, device_id?, crypto? (default true), timeout_ms?}
    async login(a) {
        need(a, "homeserver", "user", "password");
        if (state.client) throw new Error("already logged in");
        const anon = createClient({ baseUrl: a.homeserver });
        const res = await anon.loginRequest({
            type: "m.login.password",
            identifier: { type: "m.id.user", user: a.user },
            password: a.password,
            device_id: a.device_id,
            initial_device_display_name: a.device_name ?? "drelt test peer",
        });
        const c = createClient({
            baseUrl: a.homeserver,
            userId: res.user_id,
            deviceId: res.device_id,
            accessToken: res.access_token,
            cryptoCallbacks: state.cryptoCallbacks,
            fetchFn: peerFetch,
        });
        if (a.crypto !== false) await c.initRustCrypto({ useIndexedDB: false });
        c.on(ClientEvent.Event, (ev) => record(ev));
        c.on(RoomEvent.Receipt, (ev, room) => record(ev, room.roomId));
        c.on(RoomMemberEvent.Typing, (ev, member) => record(ev, member.roomId));
        c.on(MatrixEventEvent.Decrypted, () => state.log.changed());
        c.on(ClientEvent.ToDeviceEvent, (ev) =>
            state.toDevice.push({
                type: ev.getType(),
                sender: ev.getSender(),
                content: ev.getContent(),
                encrypted: ev.isEncrypted(),
            }),
        );
        c.on(ClientEvent.Sync, (s, prev) => {
            if (s !== prev) write({ event: "sync", state: s });
        });
        state.client = c;
        const synced = waitForSync(c, a.timeout_ms ?? 60000);
        await c.startClient({ initialSyncLimit: 50 });
        await synced;
        return { user_id: res.user_id, device_id: res.device_id, access_token: res.access_token };
    },

    // {name?, topic?, invite? [user ids], encrypted?, preset?, is_direct?, room_version?}
    async create_room(a) {
        const c = client();
        const opts = {
            name: a.name,
            topic: a.topic,
            invite: a.invite ?? [],
            preset: a.preset ?? "private_chat",
            is_direct: a.is_direct ?? false,
            initial_state: [],
        };
        if (a.room_version !== undefined) opts.room_version = a.room_version;
        if (a.encrypted) {
            opts.initial_state.push({
                type: "m.room.encryption",
                state_key: "",
                content: { algorithm: "m.megolm.v1.aes-sha2" },
            });
        }
        const { room_id } = await c.createRoom(opts);
        if (opts.is_direct && opts.invite.length === 1) {
            const direct = c.getAccountData("m.direct")?.getContent() ?? {};
            const peer = opts.invite[0];
            direct[peer] = [...(direct[peer] ?? []), room_id];
            await c.setAccountData("m.direct", direct);
        }
        await roomReady(room_id, a.timeout_ms ?? 30000, a.encrypted);
        return { room_id };
    },

    async join(a) {
        need(a, "room");
        const room = await client().joinRoom(a.room);
        await roomReady(room.roomId, a.timeout_ms ?? 30000, false);
        return { room_id: room.roomId };
    },

    // {room, reason?}: asks to join a room whose join rule is "knock"
    async knock(a) {
        need(a, "room");
        const res = await client().knockRoom(a.room, a.reason ? { reason: a.reason } : {});
        return { room_id: res.room_id };
    },

    async leave(a) {
        need(a, "room");
        await client().leave(a.room);
        return {};
    },

    async invite(a) {
        need(a, "room", "user");
        await client().invite(a.room, a.user);
        return {};
    },

    async kick(a) {
        need(a, "room", "user");
        await client().kick(a.room, a.user, a.reason);
        return {};
    },

    async set_name(a) {
        need(a, "room", "name");
        return { event_id: (await client().setRoomName(a.room, a.name)).event_id };
    },

    async set_topic(a) {
        need(a, "room", "topic");
        return { event_id: (await client().setRoomTopic(a.room, a.topic)).event_id };
    },

    // {room, body, html?, msgtype?}; encrypted when the room is
    async send_text(a) {
        need(a, "room", "body");
        const content = { msgtype: a.msgtype ?? "m.text", body: a.body };
        if (a.html !== undefined) Object.assign(content, { format: "org.matrix.custom.html", formatted_body: a.html });
        return { event_id: (await client().sendEvent(a.room, "m.room.message", content)).event_id };
    },

    // {room, path, name?, mimetype?, msgtype?}; the file is encrypted when the room is
    async send_file(a) {
        need(a, "room", "path");
        const bytes = await readFile(a.path);
        const name = a.name ?? basename(a.path);
        const mimetype = a.mimetype ?? "application/octet-stream";
        // `extra`: more members of the content, such as the voice-note mark.
        const content = { msgtype: a.msgtype ?? msgtypeFor(mimetype), body: name, info: { size: bytes.length, mimetype }, ...(a.extra ?? {}) };
        if (await isEncrypted(a.room)) {
            const { data, file } = encryptAttachment(bytes);
            content.file = { ...file, url: await upload(data, name, "application/octet-stream") };
        } else {
            content.url = await upload(bytes, name, mimetype);
        }
        const { event_id } = await client().sendEvent(a.room, "m.room.message", content);
        return { event_id, content };
    },

    // {room, type, content, state_key?, key_later_ms?, raw?}: a state event when state_key is given; with
    // key_later_ms, in an encrypted room, under a new room key that reaches the server that much later; with
    // raw, the content goes as it is, past the client's own reading of relations (for what no client sends)
    async send_event(a) {
        need(a, "room", "type", "content");
        const c = client();
        if (a.raw) {
            const event = new sdk.MatrixEvent({ type: a.type, content: a.content, room_id: a.room, sender: c.getUserId() });
            event.setTxnId(c.makeTxnId());
            if (await isEncrypted(a.room)) await c.cryptoBackend.encryptEvent(event, c.getRoom(a.room));
            const res = await c.sendEventHttpRequest(event);
            return { event_id: res.event_id };
        }
        if (a.key_later_ms !== undefined) {
            await c.getCrypto().forceDiscardSession(a.room);
            state.keysLaterMs = a.key_later_ms;
        }
        try {
            const res =
                a.state_key === undefined
                    ? await c.sendEvent(a.room, a.type, a.content)
                    : await c.sendStateEvent(a.room, a.type, a.content, a.state_key);
            return { event_id: res.event_id };
        } finally {
            state.keysLaterMs = 0;
        }
    },

    // {room}: the next message this device sends in the room goes under a new room key
    async discard_session(a) {
        need(a, "room");
        await client().getCrypto().forceDiscardSession(a.room);
        return {};
    },

    // {password}: sets the account up as its first device would: cross-signing, secret storage under a new
    // recovery key, and a new key backup that this device's room keys go to: {recovery_key, backup_version}
    async bootstrap_recovery(a) {
        need(a, "password");
        const c = client();
        const crypto = c.getCrypto();
        const auth = { type: "m.login.password", identifier: { type: "m.id.user", user: c.getUserId() }, password: a.password };
        await crypto.bootstrapCrossSigning({ authUploadDeviceSigningKeys: async (makeRequest) => makeRequest(auth) });
        const key = await crypto.createRecoveryKeyFromPassphrase();
        state.cryptoCallbacks.getSecretStorageKey = async ({ keys }) => [Object.keys(keys)[0], key.privateKey];
        await crypto.bootstrapSecretStorage({
            createSecretStorageKey: async () => key,
            setupNewSecretStorage: true,
            setupNewKeyBackup: true,
        });
        const backup = await c.http.authedRequest(Method.Get, "/room_keys/version");
        return { recovery_key: key.encodedPrivateKey, backup_version: backup.version };
    },

    // {count, timeout_ms?}: waits until the server's key backup holds at least `count` room keys and every
    // room key this device holds: {count, held}
    async backup_wait(a) {
        need(a, "count");
        const c = client();
        const end = Date.now() + (a.timeout_ms ?? 300000);
        for (;;) {
            const info = await c.http.authedRequest(Method.Get, "/room_keys/version");
            const held = (await c.getCrypto().exportRoomKeys()).length;
            if (info.count >= a.count && info.count >= held) return { count: info.count, held };
            if (Date.now() > end) throw new Error(`the key backup holds ${info.count} of ${Math.max(a.count, held)} room keys`);
            await new Promise((r) => setTimeout(r, 1000));
        }
    },

    // {room, type, content, state_key? (default "")}
    async send_state(a) {
        need(a, "room", "type", "content");
        const res = await client().sendStateEvent(a.room, a.type, a.content, a.state_key ?? "");
        return { event_id: res.event_id };
    },

    // {room}: the room's version, from its create event as the server holds it
    async room_version(a) {
        need(a, "room");
        const path = `/rooms/${enc(a.room)}/state/m.room.create/`;
        const create = await client().http.authedRequest(Method.Get, path);
        return { room_version: create.room_version ?? "1" };
    },

    async edit(a) {
        need(a, "room", "event_id", "body");
        const content = {
            msgtype: "m.text",
            body: `* ${a.body}`,
            "m.new_content": { msgtype: "m.text", body: a.body },
            "m.relates_to": { rel_type: "m.replace", event_id: a.event_id },
        };
        return { event_id: (await client().sendEvent(a.room, "m.room.message", content)).event_id };
    },

    async react(a) {
        need(a, "room", "event_id", "key");
        const content = { "m.relates_to": { rel_type: "m.annotation", event_id: a.event_id, key: a.key } };
        return { event_id: (await client().sendEvent(a.room, "m.reaction", content)).event_id };
    },

    async redact(a) {
        need(a, "room", "event_id");
        const res = await client().redactEvent(a.room, a.event_id, undefined, a.reason ? { reason: a.reason } : {});
        return { event_id: res.event_id };
    },

    // {room, event_id, private?}
    async read_receipt(a) {
        need(a, "room", "event_id");
        const type = a.private ? "m.read.private" : "m.read";
        await client().http.authedRequest(Method.Post, `/rooms/${enc(a.room)}/receipt/${type}/${enc(a.event_id)}`, undefined, {});
        return {};
    },

    // {room, typing? (default true), timeout_ms?}
    async typing(a) {
        need(a, "room");
        await client().sendTyping(a.room, a.typing !== false, a.timeout_ms ?? 30000);
        return {};
    },

    // {room?, type?, sender?, body?, state_key?, event_id?, content? (subset), since? (seq), timeout_ms?}
    // Answers the first matching event after `since`, decrypted: {seq, event}.
    async wait_event(a) {
        client();
        return await state.log.wait(predicate(a), a.since ?? 0, a.timeout_ms ?? 30000);
    },

    // {same fields as wait_event}: every matching event seen so far after `since`, oldest first: {events}.
    async events(a) {
        client();
        return { events: state.log.findAll(predicate(a), a.since ?? 0) };
    },

    // {type}: the user's global account data of that type as the server holds it now: {content} (null
    // when the account has none).
    async get_account_data(a) {
        need(a, "type");
        const c = client();
        try {
            const path = `/user/${enc(c.getUserId())}/account_data/${enc(a.type)}`;
            return { content: (await c.http.authedRequest(Method.Get, path)) ?? null };
        } catch (err) {
            if (err?.errcode === "M_NOT_FOUND") return { content: null };
            throw err;
        }
    },

    // {type, content}: replaces the user's global account data of that type (answers once the server took
    // it, without waiting for it to come back through sync).
    async set_account_data(a) {
        need(a, "type", "content");
        await client().setAccountDataRaw(a.type, a.content);
        return {};
    },

    // The sequence number of the last event seen, for a later wait_event's `since`.
    async mark() {
        return { seq: state.log.seq };
    },

    // {on}: push every new room event as it arrives
    async watch(a) {
        state.watch = a.on !== false;
        return {};
    },

    // {mxc or file (an EncryptedFile), path}: fetches through the authenticated media API
    async download(a) {
        need(a, "path");
        const c = client();
        const mxc = a.file?.url ?? a.mxc;
        const m = /^mxc:\/\/([^/]+)\/([^/?#]+)$/.exec(mxc ?? "");
        if (!m) throw new Error(`'${mxc}' is not an mxc URI`);
        const url = `${c.baseUrl}/_matrix/client/v1/media/download/${enc(m[1])}/${enc(m[2])}`;
        const res = await fetch(url, { headers: { Authorization: `Bearer ${c.getAccessToken()}` } });
        if (!res.ok) throw new Error(`downloading ${mxc} answered HTTP ${res.status}: ${await res.text()}`);
        let bytes = Buffer.from(await res.arrayBuffer());
        if (a.file) bytes = decryptAttachment(bytes, a.file);
        await writeFile(a.path, bytes);
        return { size: bytes.length, content_type: res.headers.get("content-type") };
    },

    // {device, password}: deletes a device of the account, answering the server's password question
    async delete_device(a) {
        need(a, "device", "password");
        const c = client();
        let session;
        try {
            await c.deleteDevice(a.device);
            return { asked: false };
        } catch (err) {
            session = err?.data?.session;
            if (!session) throw err;
        }
        const auth = {
            type: "m.login.password",
            identifier: { type: "m.id.user", user: c.getUserId() },
            password: a.password,
            session,
        };
        await c.deleteDevice(a.device, auth);
        return { asked: true };
    },

    async logout() {
        const c = client();
        await c.logout(true);
        state.client = null;
        return {};
    },

    // The signed-in user and device: {user_id, device_id}
    async whoami() {
        const c = client();
        return { user_id: c.getUserId(), device_id: c.getDeviceId() };
    },

    // {type?}: the to-device messages received so far: {messages}
    async to_device_events(a) {
        return { messages: state.toDevice.filter((m) => a.type === undefined || m.type === a.type) };
    },

    // {user, device, type, content, encrypted?}: one to-device message, Olm-encrypted when asked
    async send_to_device(a) {
        need(a, "user", "device", "type", "content");
        const c = client();
        if (a.encrypted) {
            await c.getCrypto().getUserDeviceInfo([a.user], true);
            const batch = await c
                .getCrypto()
                .encryptToDeviceMessages(a.type, [{ userId: a.user, deviceId: a.device }], a.content);
            await c.queueToDevice(batch);
        } else {
            await c.queueToDevice({ eventType: a.type, batch: [{ userId: a.user, deviceId: a.device, payload: a.content }] });
        }
        return {};
    },

    // {widget_id, capabilities}: starts the widget side, whose messages to the host are kept for widget_take
    async widget_start(a) {
        need(a, "widget_id", "capabilities");
        const { WidgetApi } = await import("matrix-widget-api");
        const inbound = new EventTarget();
        const posted = [];
        globalThis.addEventListener = inbound.addEventListener.bind(inbound);
        globalThis.removeEventListener = inbound.removeEventListener.bind(inbound);
        globalThis.parent = { postMessage: (message) => posted.push(JSON.parse(JSON.stringify(message))) };
        const api = new WidgetApi(a.widget_id, "*");
        api.requestCapabilities(a.capabilities);
        const received = [];
        const ready = new Promise((resolve) => api.once("ready", resolve));
        // The host's pushes are answered as Element Call does, and kept.
        for (const action of ["send_event", "send_to_device", "update_state", "update_turn_servers"])
            api.on(`action:${action}`, (ev) => {
                ev.preventDefault();
                received.push(ev.detail);
                api.transport.reply(ev.detail, {});
            });
        api.start();
        // As the call page does once it is up: the host answers with its capability request.
        api.sendContentLoaded().catch((err) => console.error("peer: content_loaded:", err));
        state.widget = { api, inbound, posted, received, ready, approved: null };
        api.on("ready", () => (state.widget.approved = true));
        return {};
    },

    // {message}: one message of the host, delivered to the widget side
    async widget_deliver(a) {
        need(a, "message");
        const w = state.widget;
        const ev = new Event("message");
        ev.data = a.message;
        ev.origin = "drelt-call://call";
        w.inbound.dispatchEvent(ev);
        return {};
    },

    // What the widget side posted to the host since the last take, and the host's pushes it got:
    // {messages, received, ready}
    async widget_take() {
        const w = state.widget;
        const messages = w.posted.splice(0);
        return { messages, received: w.received, ready: w.approved === true };
    },

    // {method, args}: one call of the widget side's API, not awaited here (the host's answer has to be
    // carried to it first): {call}, whose outcome widget_result tells.
    async widget_call(a) {
        need(a, "method", "args");
        const w = state.widget;
        const id = (w.calls ??= []).length;
        const call = { done: false };
        w.calls.push(call);
        // The TURN servers come as a stream: its first item.
        const started =
            a.method === "firstTurnServer"
                ? w.api.getTurnServers().next().then((r) => r.value)
                : w.api[a.method](...a.args);
        Promise.resolve(started).then(
            (result) => Object.assign(call, { done: true, succeeded: true, result: result ?? null }),
            (err) => Object.assign(call, { done: true, succeeded: false, failure: err?.message ?? String(err) }),
        );
        return { call: id };
    },

    // {call}: how a widget_call came out: {done, succeeded?, result?, failure?}
    async widget_result(a) {
        need(a, "call");
        return { ...state.widget.calls[a.call] };
    },

    // --- the phone's vault (phone.mjs); its messages go under the phone's name of the vault member ------

    // {key? (Base64)}: makes (or sets) the phone's vault key: {kid, key}
    async vault_key(a) {
        state.vaultKey = a.key ? Buffer.from(a.key, "base64") : randomBytes(32);
        return { kid: keyId(state.vaultKey), key: state.vaultKey.toString("base64") };
    },

    // {room, op, to?, ask? ({dev, pub}: the request sealed for), kid?, key?, items?, v?}: posts one vault
    // message as the phone does: "give" seals the key (or `key`) for the request, "codes" the items under it,
    // "deny" names `to`; `kid` and `to` override what the phone would write ("-" leaves the member out).
    async vault_post(a) {
        need(a, "room", "op");
        const key = a.key ? Buffer.from(a.key, "base64") : state.vaultKey;
        const body = { op: a.op };
        if (a.op === "give") {
            need(a, "ask");
            Object.assign(body, { to: a.to ?? a.ask.dev, ...sealGive(key, a.ask.pub, a.ask.dev), kid: a.kid ?? keyId(key) });
        } else if (a.op === "codes") {
            Object.assign(body, { kid: a.kid ?? keyId(key), ct: sealCodes(key, a.items ?? [], a.v ?? 1) });
        } else {
            body.to = a.to;
        }
        for (const k of Object.keys(body)) if (body[k] === "-") delete body[k];
        const content = { msgtype: "m.notice", body: "Сейф", [PHONE_TAG]: body };
        return { event_id: (await client().sendEvent(a.room, "m.room.message", content)).event_id };
    },

    // {codes: [entry], now_ms}: what the phone shows for the entries at that moment: {codes}
    async vault_otp(a) {
        need(a, "codes", "now_ms");
        return { codes: a.codes.map((c) => otp(c, a.now_ms)) };
    },

    // {qr, service, password?, key?, user?, token?, ca?}: the phone answers the computer's sign-in code: a
    // one-time login token for its account (confirmed with the password; `token` instead skips asking),
    // sealed with `user` (default: its own) and `key` (the recovery key; left out: none) for the code's key,
    // handed to the helper service at `service`. Answers {user}.
    async link_answer(a) {
        need(a, "qr", "service");
        const { id, key } = readQr(a.qr);
        const user = a.user ?? client().getUserId();
        const token = a.token ?? (await loginToken(a.password));
        const payload = { v: 1, user, token };
        if (a.key !== undefined) payload.key = a.key;
        const r = await handOver(a.service, a.ca ?? process.env.DRELT_TEST_CA, id, seal(key, id, JSON.stringify(payload)));
        if (r.status !== 200) throw new Error(`the helper service answered ${r.status}: ${r.body}`);
        return { user };
    },

    async stop() {
        state.client?.stopClient();
        setImmediate(() => process.exit(0));
        return {};
    },
};

function failure(id, err) {
    const answer = { id, ok: false, error: err?.message ?? String(err) };
    if (err?.errcode) answer.errcode = err.errcode;
    const retry = err?.data?.retry_after_ms;
    if (retry !== undefined) answer.retry_after_ms = retry;
    return answer;
}

async function serve(line) {
    let req;
    try {
        req = JSON.parse(line);
    } catch {
        return write({ id: null, ok: false, error: "the request is not valid JSON" });
    }
    const fn = Object.hasOwn(commands, req.cmd) ? commands[req.cmd] : null;
    if (!fn) return write({ id: req.id ?? null, ok: false, error: `unknown command '${req.cmd}'` });
    try {
        const answer = await fn(req);
        write({ id: req.id ?? null, ok: true, ...answer });
    } catch (err) {
        console.error(`peer: ${req.cmd} failed:`, err);
        write(failure(req.id ?? null, err));
    }
}

const input = createInterface({ input: process.stdin });
input.on("line", (line) => {
    if (line.trim()) serve(line);
});
input.on("close", () => {
    state.client?.stopClient();
    process.exit(0);
});
write({ event: "ready" });
