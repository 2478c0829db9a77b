// The maker's update repository: files a test puts up and takes down. A test owns the addresses under a
// name of its own ("/upd/NAME/repo/"), so tests running at once never see each other's releases.
//   PUT    /upd/NAME/repo/FILE   the body becomes the file (header x-status: answer that status instead)
//   DELETE /upd/NAME/repo/FILE   the file is gone (404)
//   GET    /upd/NAME/repo/FILE   the file
const files = new Map();

export const repoRoutes = [
    {
        method: "PUT",
        path: "/upd/*",
        handle: (req) => {
            files.set(req.path, { body: req.body, status: Number(req.headers["x-status"] ?? 200) });
            return { json: {} };
        },
    },
    {
        method: "DELETE",
        path: "/upd/*",
        handle: (req) => {
            files.delete(req.path);
            return { json: {} };
        },
    },
    {
        method: "GET",
        path: "/upd/*",
        handle: (req) => {
            const file = files.get(req.path);
            if (!file) return { status: 404, json: { error: "not found" } };
            return {
                status: file.status,
                headers: { "content-type": "application/octet-stream", "content-length": String(file.body.length) },
                body: file.body,
            };
        },
    },
];
