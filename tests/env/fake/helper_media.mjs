// The helper service's antivirus check ("/scan") and account identity ("/me").
// "/scan" finds the EICAR test file anywhere in the body, as a real scanner does; everything else is clean.
// A body holding SLOW_MARK is answered after 8 s, so a page can be seen while a file is being checked.
// Two test controls, keyed by the caller's access token so tests running side by side stay apart:
// GET "/_test/scans" answers {count, held}: the checks that token asked for and how many wait now;
// POST "/_test/scan_hold" {on} holds that token's later checks until it is called again with on false.
import { bearer, identityOf, unauthorized, userOf } from "./accounts.mjs";

const scans = new Map(); // token -> {count, hold: boolean, waiting: [release]}
const scansOf = (token) => {
    if (!scans.has(token)) scans.set(token, { count: 0, hold: false, waiting: [] });
    return scans.get(token);
};

const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

export const SLOW_MARK = "DRELT-SLOW-SCAN";

export const helperMediaRoutes = [
    {
        method: "POST",
        path: "/scan",
        handle: async (req) => {
            if (!bearer(req)) return unauthorized;
            const mine = scansOf(bearer(req));
            mine.count += 1;
            if (mine.hold) await new Promise((release) => mine.waiting.push(release));
            if (req.body.includes(SLOW_MARK)) await new Promise((r) => setTimeout(r, 8000));
            if (req.body.includes(EICAR)) return { json: { state: "infected", found: "Eicar-Test-Signature" } };
            return { json: { state: "clean" } };
        },
    },
    {
        method: "GET",
        path: "/_test/scans",
        handle: (req) => {
            if (!bearer(req)) return unauthorized;
            const mine = scansOf(bearer(req));
            return { json: { count: mine.count, held: mine.waiting.length } };
        },
    },
    {
        method: "POST",
        path: "/_test/scan_hold",
        handle: (req) => {
            if (!bearer(req)) return unauthorized;
            const mine = scansOf(bearer(req));
            mine.hold = req.json?.on === true;
            if (!mine.hold) for (const release of mine.waiting.splice(0)) release();
            return { json: {} };
        },
    },
    {
        method: "GET",
        path: "/me",
        handle: async (req) => {
            const user = await userOf(req);
            if (!user) return unauthorized;
            return { json: identityOf(user) };
        },
    },
];
