// The helper service's antivirus check ("/scan") and account identity ("/me").
// "/scan" finds the EICAR test file anywhere in the body, as a real scanner does; everything else is clean.
// A body holding SLOW_MARK is answered after 8 s, so a page can be seen while a file is being checked.
const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

function bearer(req) {
    const m = /^Bearer (\S+)$/.exec(req.headers.authorization ?? "");
    return m ? m[1] : null;
}

export const SLOW_MARK = "DRELT-SLOW-SCAN";

const unauthorized = { status: 401, json: { errcode: "M_UNKNOWN_TOKEN", error: "no access token" } };

export const helperMediaRoutes = [
    {
        method: "POST",
        path: "/scan",
        handle: async (req) => {
            if (!bearer(req)) return unauthorized;
            if (req.body.includes(SLOW_MARK)) await new Promise((r) => setTimeout(r, 8000));
            if (req.body.includes(EICAR)) return { json: { state: "infected", found: "Eicar-Test-Signature" } };
            return { json: { state: "clean" } };
        },
    },
    {
        method: "GET",
        path: "/me",
        handle: (req) => {
            if (!bearer(req)) return unauthorized;
            return { json: { owner: false, tier: "free", brain: { port: null }, features: [] } };
        },
    },
];
