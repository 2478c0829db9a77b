// Who a request comes from and what the helper service knows of that account.
// A bearer token is resolved through the run's homeserver (whoami), as the real service does; the
// account's identity then follows from its localpart:
//   "owner..."  owns the AI server: { owner: true, tier: "owner", brain: { port }, features: ["astro"] }
//   "guest..."  may use the AI server, not its owner: { owner: false, tier: "plus", brain: { port }, features: [] }
//   any other   has none: { owner: false, tier: "free", features: [] }
// The administrator's switches ("/admin/ai", "/admin/feature") change that record for one account.
const known = new Map(); // token -> user id
const switches = new Map(); // user id -> { ai?: boolean, features?: [text] }
let brainPort = null;

export function setBrainPort(port) {
    brainPort = port;
}

export function bearer(req) {
    const m = /^Bearer (\S+)$/.exec(req.headers.authorization ?? "");
    return m ? m[1] : null;
}

// The user id behind the request's token, or null (no token, or the homeserver does not know it).
// Throws { status: 502 } when the homeserver cannot be asked.
export async function userOf(req) {
    const token = bearer(req);
    if (!token) return null;
    if (known.has(token)) return known.get(token);
    const hs = process.env.DRELT_TEST_HS;
    if (!hs) throw Object.assign(new Error("no homeserver to check the token with"), { status: 502 });
    let answer;
    try {
        answer = await fetch(`${hs}/_matrix/client/v3/account/whoami`, {
            headers: { authorization: `Bearer ${token}` },
            signal: AbortSignal.timeout(10000),
        });
    } catch (err) {
        throw Object.assign(new Error(`the homeserver did not answer: ${err.message}`), { status: 502 });
    }
    if (answer.status === 401 || answer.status === 403) return null;
    if (!answer.ok) throw Object.assign(new Error(`the homeserver answered ${answer.status}`), { status: 502 });
    const { user_id: user } = await answer.json();
    known.set(token, user);
    return user;
}

export function localpart(user) {
    return user.slice(1, user.indexOf(":"));
}

function baseIdentity(user) {
    const name = localpart(user);
    if (name.startsWith("owner")) return { owner: true, tier: "owner", brain: { port: brainPort }, features: ["astro"] };
    if (name.startsWith("guest")) return { owner: false, tier: "plus", brain: { port: brainPort }, features: [] };
    return { owner: false, tier: "free", features: [] };
}

export function identityOf(user) {
    const id = baseIdentity(user);
    const set = switches.get(user);
    if (set?.features) id.features = [...set.features];
    if (set?.ai === true) id.brain = { port: brainPort };
    if (set?.ai === false) delete id.brain;
    return id;
}

export function switchesOf(user) {
    return switches.get(user) ?? {};
}

export function setSwitches(user, value) {
    switches.set(user, value);
}

export const unauthorized = { status: 401, json: { errcode: "M_UNKNOWN_TOKEN", error: "unknown access token" } };
