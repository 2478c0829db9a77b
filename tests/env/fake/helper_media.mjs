// The helper service's antivirus check ("/scan") and account identity ("/me").
// "/scan" finds the EICAR test file anywhere in the body, as a real scanner does; everything else is clean.
// A body holding SLOW_MARK is answered after 8 s, so a page can be seen while a file is being checked.
import { bearer, identityOf, unauthorized, userOf } from "./accounts.mjs";

const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

export const SLOW_MARK = "DRELT-SLOW-SCAN";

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
        handle: async (req) => {
            const user = await userOf(req);
            if (!user) return unauthorized;
            return { json: identityOf(user) };
        },
    },
];
