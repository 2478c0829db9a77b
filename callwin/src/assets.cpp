// Page serving. Paths are taken as the browser sent them (never percent-decoded), so "%2e%2e" names a file
// of that name; ".." anywhere is refused, and the file is opened beneath the page folder so that no
// symbolic link leads out of it.
#include "assets.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "lines.h"
#include "patch.h"

namespace win {
namespace {

constexpr std::string_view kPagePrefix = "/element-call/";
constexpr std::string_view kBuiltInPath = "element-call/index.html";

struct Parsed {
    std::string_view host;
    std::string_view path;
};

// Cuts out host and path without decoding them or checking the scheme; /a/b.js?v=1#top gives the
// path /a/b.js. Both are views into url, which must outlive them. A port stays part of the host,
// so asset_path refuses a URL with one.
std::optional<Parsed> split_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    size_t host_end = rest.find_first_of("/?#");
    Parsed p{rest.substr(0, host_end), {}};
    if (host_end == std::string_view::npos) return p;
    rest.remove_prefix(host_end);
    p.path = rest.substr(0, rest.find_first_of("?#"));
    return p;
}

// Owns one descriptor and closes it once; copying is off because two owners would close the same
// number twice. A negative value, from a failed open, is held but not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole regular file at relative beneath root, or none.
std::optional<std::string> read_beneath(const std::string& root, const std::string& relative) {
    Fd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::nullopt;
    // Zeroed because openat2 rejects a call with stray values in fields that don't apply, such as
    // a mode without file creation.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    // The kernel itself refuses a path that leaves the folder, whether absolute, through .. or by
    // a symbolic link, so there is no gap between checking and opening. Where openat2 isn't
    // available the call fails and no file is read.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    Fd file(static_cast<int>(::syscall(SYS_openat2, folder.get(), relative.c_str(), &how, sizeof how)));
    if (file.get() < 0) return std::nullopt;
    struct stat st;
    // Checked on the open descriptor, so it is the very file read below. Folders end here:
    // /element-call/ alone yields no file.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    while (true) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n == 0) return bytes;
        if (n < 0) return std::nullopt;
        bytes.append(buf, static_cast<size_t>(n));
    }
}

// Continues after the inserted text, so a replacement that contains from isn't replaced again.
// from must not be empty, or it would match at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

AssetPath asset_path(std::string_view url) {
    auto parsed = split_url(url);
    if (!parsed || (parsed->host != "call" && parsed->host != "drelt-call.call")) return {};
    std::string_view path = parsed->path.empty() ? "/" : parsed->path;
    if (path.size() <= 2) return {};
    if (path.find("..") != std::string_view::npos) return {};
    // Stands before the prefix check, since /config.json lies outside the page prefix.
    if (path == "/config.json" || path == "/element-call/config.json") return {AssetKind::Config, {}};
    if (path.substr(0, kPagePrefix.size()) != kPagePrefix) return {};
    // A NUL would end the name early and open some other file.
    if (path.find('\0') != std::string_view::npos) return {};
    // Without its slash the path is relative, as read_beneath needs. It keeps element-call/, so
    // the root is the folder above that one.
    std::string file(path.substr(1));
    if (path == "/element-call/index.html") return {AssetKind::Page, std::move(file)};
    constexpr std::string_view bundle = "/element-call/assets/index-";
    // /element-call/assets/index-Ab1.js is a bundle to patch; index-Ab1.css beside it goes out as
    // an ordinary file.
    if (path.substr(0, bundle.size()) == bundle && path.size() >= bundle.size() + 3 &&
        path.substr(path.size() - 3) == ".js")
        return {AssetKind::Bundle, std::move(file)};
    return {AssetKind::File, std::move(file)};
}

std::string mime_type(std::string_view path) {
    std::string lower(path);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The last dot counts: app.js.map gives map, which isn't in the table, and gets the general
    // type.
    auto dot = lower.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    const std::string_view ext = std::string_view(lower).substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"js", "text/javascript"}, {"mjs", "text/javascript"},   {"css", "text/css"},
        {"html", "text/html"},     {"json", "application/json"}, {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},  {"png", "image/png"},         {"ttf", "font/ttf"},
        {"woff", "font/woff"},     {"woff2", "font/woff2"},      {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
    };
    for (auto& [e, type] : table)
        if (e == ext) return std::string(type);
    return "application/octet-stream";
}

namespace {

std::string with_bridge(std::string page, const CallAssetState& state) {
    const auto head = page.find("<head>");
    if (head == std::string::npos) {
        state.log("в index.html нет <head> — мост не встал");
        return page;
    }
    // 6 is the length of the tag searched for, so the bridge comes before whatever else the head
    // holds. A head tag with attributes isn't matched.
    page.insert(head + 6, kBridgeHead);
    return page;
}

// Keeps one bundle, known by its path alone; bytes is used only when that path isn't the kept one.
// Requests for A, A, B, A patch three times. A second request for the same bundle waits on the
// lock and then uses the result, and the returned copy is also made under the lock.
std::string patched_bundle(const std::string& path, std::string bytes, const CallAssetState& state) {
    std::lock_guard lock(state.kept->lock);
    auto& kept = state.kept->bundle;
    if (!kept || kept->path != path) {
        kept = PatchedBundle{path, patch::patch_call_bundle(bytes, state.log)};
        ++state.kept->patched;
    }
    return kept->text;
}

}  // namespace

// A refused URL, a missing file and a read error all get the default 404 with no headers. The file
// is read even when its patched bundle is kept, so a bundle gone from disk gives 404.
AssetResponse serve_call_asset(const CallAssetState& state, std::string_view url) {
    const AssetPath where = asset_path(url);
    if (where.kind == AssetKind::Config) return {200, {{"Content-Type", "application/json"}}, state.config};
    if (where.kind == AssetKind::None) return {};
    std::optional<std::string> body;
    if (state.root.empty()) {
        if (where.file == kBuiltInPath) body = std::string(kBuiltInPage);
    } else {
        body = read_beneath(state.root, where.file);
    }
    if (!body) return {};
    if (where.kind == AssetKind::Page) body = with_bridge(std::move(*body), state);
    if (where.kind == AssetKind::Bundle) body = patched_bundle("/" + where.file, std::move(*body), state);
    return {200, {{"Content-Type", mime_type(where.file)}}, std::move(*body)};
}

// Handles the base written plainly and percent-encoded inside another URL, with hex digits in
// upper or lower case, and keeps that case in the result.
std::string normalize_scheme_url(std::string_view url) {
    std::string out(url);
    out = replace_all(std::move(out), "drelt-call://call", "https://drelt-call.call");
    out = replace_all(std::move(out), "drelt-call%3A%2F%2Fcall", "https%3A%2F%2Fdrelt-call.call");
    out = replace_all(std::move(out), "drelt-call%3a%2f%2fcall", "https%3a%2f%2fdrelt-call.call");
    return out;
}

std::string room_id_from_url(std::string_view url) {
    const auto hash = url.find('#');
    if (hash == std::string_view::npos) return {};
    std::string_view params = url.substr(hash + 1);
    // In a fragment such as #/call?roomId=x the parameters follow the question mark; without one
    // the whole fragment is read as parameters.
    if (auto q = params.find('?'); q != std::string_view::npos) params = params.substr(q + 1);
    std::string_view value;
    bool found = false;
    while (!found) {
        const auto amp = params.find('&');
        const std::string_view part = params.substr(0, amp);
        if (part.substr(0, 7) == "roomId=") {
            value = part.substr(7);
            found = true;
        }
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
    }
    if (!found) return {};
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < value.size(); ++i) {
        // %21 becomes 2 * 16 + 1 = 33, the exclamation mark. A % without two hex digits after it
        // is kept as it is. Bytes are gathered first and go to valid_utf8 as a whole, because one
        // character can take several escapes, as %D0%9A does.
        if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
            i += 2;
        } else {
            bytes += value[i];
        }
    }
    return valid_utf8(bytes);
}

// The plain head tag has to stay, since with_bridge looks for it in this page too.
const std::string_view kBuiltInPage = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>drelt-call</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: grid; place-items: center; background: linear-gradient(160deg, #10131a, #1d2b3a 60%, #173a33);
         color: #e6e9ee; font: 500 15px/1.4 system-ui, sans-serif; }
  .card { text-align: center; padding: 28px 36px; border-radius: 16px; background: rgba(0, 0, 0, .35); }
  .dot { width: 56px; height: 56px; margin: 0 auto 14px; border-radius: 50%; background: #2f9e6e; }
  h1 { margin: 0 0 6px; font-size: 20px; }
  p { margin: 0; color: #a9b1bc; }
</style>
</head>
<body>
<div class="card">
  <div class="dot"></div>
  <h1>drelt-call</h1>
  <p>Окно звонка работает. Страница звонка не указана.</p>
</div>
</body>
</html>
)";

}  // namespace win
