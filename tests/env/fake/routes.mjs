// The fake service's routes: one row per method and path. A handler gets the request
// ({method, url, path, query, headers, body, json}) and returns {status, json} (status defaults to 200),
// or {status, headers, body, cut?} for a raw answer. Add the helper service's paths here as they are needed.
import { helperGroupRoutes } from "./helper_group.mjs";
import { helperMediaRoutes } from "./helper_media.mjs";

export const routes = [
    { method: "GET", path: "/health", handle: () => ({ json: { ok: true } }) },
    ...helperMediaRoutes,
    ...helperGroupRoutes,
];
