// The outside messenger's public channel pages ("/tg/" + channel) and their pictures ("/tg-img/"), on
// the helper service's listener. A test sets a channel's page with POST /test/page on the AI server:
//   {user, html}                       that page as it stands
//   {user, size, at}                   a page of `size` bytes whose picture tag starts at byte `at`
//   {user, picture, chunked}           the default page, its picture `picture` bytes long, sent
//                                      without a length when `chunked`
import { pageOf } from "./script.mjs";
import { record } from "./script.mjs";

const MARKER = '<meta property="og:image" content="';
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46]);

function pictureTag(req, channel) {
    return `${MARKER}https://${req.headers.host}/tg-img/${channel}.jpg">`;
}

export const channelRoutes = [
    {
        method: "GET",
        path: "/tg/*",
        handle: (req) => {
            const channel = req.path.slice("/tg/".length);
            record("channels", req);
            const page = pageOf(channel) ?? {};
            if (page.status) return { status: page.status, headers: { "content-type": "text/html" }, body: "" };
            let html;
            if (page.html !== undefined) {
                html = Buffer.from(page.html);
            } else if (page.size) {
                html = Buffer.alloc(page.size, "x");
                Buffer.from(pictureTag(req, channel)).copy(html, page.at);
            } else {
                html = Buffer.from(`<html><head>${pictureTag(req, channel)}</head><body>канал</body></html>`);
            }
            return { headers: { "content-type": "text/html; charset=utf-8" }, body: html };
        },
    },
    {
        method: "GET",
        path: "/tg-img/*",
        handle: (req) => {
            const channel = req.path.slice("/tg-img/".length).replace(/\.jpg$/, "");
            record("channels", req);
            const page = pageOf(channel) ?? {};
            const body = Buffer.alloc(page.picture ?? JPEG.length, 0x20);
            JPEG.copy(body);
            return { headers: { "content-type": "image/jpeg" }, body, chunked: page.chunked };
        },
    },
];
