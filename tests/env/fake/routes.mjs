// The fake service's routes: one row per method and path (a path ending in "*" matches every path with
// that beginning). A handler gets the request ({method, url, path, query, headers, body, json}) and
// returns {status, json} (status defaults to 200), or {status, headers, body, cut?} for a raw answer. Add
// the helper service's and the AI server's paths here as they are needed.
import { brainRoutes } from "./brain.mjs";
import { helperAccountRoutes } from "./helper_account.mjs";
import { helperGroupRoutes } from "./helper_group.mjs";
import { helperMediaRoutes } from "./helper_media.mjs";
import { channelRoutes } from "./channels.mjs";
import { scriptRoutes } from "./script.mjs";
import { talkRoutes } from "./talk.mjs";
import { helperAstroRoutes } from "./helper_astro.mjs";
import { helperKosmosRoutes, newsServiceRoutes } from "./kosmos.mjs";
import { repoRoutes } from "./repo.mjs";
import { linkRoutes } from "./link.mjs";

const health = { method: "GET", path: "/health", handle: () => ({ json: { ok: true } }) };

// The helper service.
export const routes = [
    health,
    ...helperMediaRoutes,
    ...helperGroupRoutes,
    ...helperAccountRoutes,
    ...channelRoutes,
    ...helperAstroRoutes,
    ...helperKosmosRoutes,
    ...repoRoutes,
    ...linkRoutes,
    // A redirect to "/me", so a client can show it never follows one.
    { method: "GET", path: "/test/moved", handle: () => ({ status: 302, headers: { location: "/me" }, body: "" }) },
];

// The owner's AI server, on a port of its own on the same host.
export const aiRoutes = [health, ...brainRoutes, ...scriptRoutes, ...talkRoutes];

// The astrology news service, on a port of its own.
export const newsRoutes = [health, ...newsServiceRoutes];
