// Opening received files and links through the desktop's default handlers, never a shell command line.
#include "files/main_open.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/file_mask.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"

namespace drelt::app::main {

namespace fs = std::filesystem;
using core::journal::write;

namespace {

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text keeps its length.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One code point from UTF-8; an invalid byte comes back alone as U+FFFD-sized step of one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
    // A stray continuation byte or any other value gives 0. The second test below catches a
    // sequence cut off by the end of the text.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask strips the length bits from the lead byte. For E2 82 AC the length is 3 and the
    // mask 0x0F, which leaves 2; the loop then makes 0x82 and finally 0x20AC, the euro sign.
    char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont >> 6) != 0x2) {
            // Steps over the lead byte alone, so the byte that broke the sequence is read again by
            // itself. In C3 followed by "/" the slash is still seen, and clean_file_name can
            // replace it.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    i += len;
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Runnable types as the shared MIME database names them; subtypes count too.
constexpr const char* runnable_types[] = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",
    "application/x-shellscript",
    "application/x-desktop",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/vnd.debian.binary-package",
    "application/x-deb",
    "application/x-rpm",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.snap",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/x-java-archive",
    "application/x-perl",
    "text/x-python",
    "text/x-python3",
    "application/x-ruby",
    "application/x-csh",
};

// An unknown type, given as null, does not count as runnable.
bool runnable_mime(const char* type) {
    if (!type) return false;
    for (const char* t : runnable_types)
        if (g_content_type_is_a(type, t)) return true;
    return false;
}

// Returns at most n bytes; a shorter file gives just what it has, because the buffer is cut to the
// count really read.
std::vector<std::uint8_t> read_leading(const fs::path& path, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

bool starts(std::span<const std::uint8_t> b, std::string_view sig) {
    return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

// A desktop entry: its first line that is neither blank nor a comment is "[Desktop Entry]".
bool desktop_entry(std::span<const std::uint8_t> b) {
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    // A byte order mark would otherwise become part of the first line and hide the header from the
    // comparison.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // The first meaningful line decides the answer; later lines are not looked at.
        if (!line.empty() && line.front() != '#') return line == "[Desktop Entry]";
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

// Makes temporary names differ between downloads within this process; the process id in the name
// does the same between processes.
std::atomic<std::uint64_t> g_part_counter{0};

// The count must be 1 to 63, since shifting a 64-bit value by 64 is undefined. siphash uses 13,
// 16, 17, 21 and 32.
std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

}  // namespace

// --- names and types --------------------------------------------------------------------------------

std::string clean_file_name(std::string_view name) {
    // Trimming works on code points but the result is cut from bytes, so the span of each point is
    // recorded. This lets a multi-byte space such as U+3000 be removed whole.
    std::string replaced;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // byte span of each code point in replaced
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t start = i;
        char32_t cp = next_code_point(name, i);
        std::size_t at = replaced.size();
        // Control characters are replaced before the trimming, so a leading tab becomes "_" and
        // stays instead of being trimmed as a space.
        if (cp == '/' || cp == '\\' || cp == ':' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
            replaced.push_back('_'), cp = '_';
        else
            replaced.append(name.substr(start, i - start));
        spans.emplace_back(at, replaced.size());
        points.push_back(cp);
    }
    std::size_t first = 0, last = points.size();
    while (first < last && is_unicode_space(points[first])) ++first;
    while (last > first && is_unicode_space(points[last - 1])) --last;
    while (first < last && points[first] == '.') ++first;
    // Nothing but spaces and dots was left, and an empty name would make the cache path point at
    // the folder itself.
    if (first == last) return "файл";
    return replaced.substr(spans[first].first, spans[last - 1].second - spans[first].first);
}

// Looks only at the part after the last dot, without regard to case: "photo.jpg.EXE" is runnable,
// "exe" without a dot is not.
bool is_runnable_name(std::string_view name) {
    static const char* const runnable[] = {
        // Windows
        "exe", "com", "scr", "pif", "cpl", "msi", "msp", "msix", "msixbundle", "appx", "appxbundle",
        "application", "appref-ms", "gadget", "bat", "cmd", "ps1", "psm1", "psd1", "vbs", "vbe", "js", "jse",
        "wsf", "wsh", "ws", "hta", "lnk", "url", "scf", "reg", "msc", "inf", "jar", "dll", "sys", "chm",
        "library-ms", "settingcontent-ms", "search-ms", "diagcab", "xll", "iqy", "slk",
        // Linux: desktop entries, scripts, programs and libraries, AppImage, packages
        "desktop", "directory", "sh", "bash", "zsh", "ksh", "csh", "tcsh", "fish", "command", "run", "bin",
        "elf", "so", "ko", "out", "appimage", "deb", "udeb", "rpm", "snap", "flatpak", "flatpakref",
        "flatpakrepo", "py", "pyc", "pyw", "pl", "rb", "php", "x86_64", "aarch64"};
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    std::string lower = lower_ascii(name);
    auto dot = lower.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = lower.substr(dot + 1);
    return std::any_of(std::begin(runnable), std::end(runnable), [&](const char* r) { return ext == r; });
}

// Asks GIO by name alone, with no data, which lets open_file decide before anything is downloaded.
// The returned type string is owned here and must be freed.
bool is_runnable_type_by_name(std::string_view name) {
    std::string n(name);
    gchar* type = g_content_type_guess(n.c_str(), nullptr, 0, nullptr);
    bool runnable = runnable_mime(type);
    g_free(type);
    return runnable;
}

// Judges the bytes whatever the name claims: fixed signatures and the desktop entry header first,
// then GIO's guess with no name given, so that a harmless extension cannot sway the result.
bool is_runnable_content(std::span<const std::uint8_t> b) {
    // The literal is split after \x7F because a hex escape takes every hex digit that follows;
    // written in one piece, the E of "ELF" would be read as part of the escape.
    if (starts(b,
               "\x7F"
               "ELF") ||
        starts(b, "#!") || starts(b, "MZ") || starts(b, "!<arch>\n") || starts(b, "\xED\xAB\xEE\xDB") ||
        desktop_entry(b))
        return true;
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(nullptr, b.data(), b.size(), &uncertain);
    bool runnable = runnable_mime(type);
    g_free(type);
    return runnable;
}

// The first 4096 bytes are enough for the signatures at the start of a file, and a large download
// is not read in full.
bool is_runnable_file(const fs::path& path) {
    return is_runnable_content(read_leading(path, 4096));
}

// --- opening ------------------------------------------------------------------------------------------

namespace {

// In the child between fork and exec: the program it starts keeps the user's mask, not the data folder's.
void restore_user_mask(gpointer) {
    ::umask(file_mask::users());
}

// The desktop's default program for the address, started as the user would start it.
gboolean launch_default(const char* uri, GError** error) {
    GAppInfo* app = nullptr;
    if (const char* scheme = g_uri_peek_scheme(uri); scheme && std::string_view(scheme) != "file") {
        app = g_app_info_get_default_for_uri_scheme(scheme);
    } else {
        GFile* file = g_file_new_for_uri(uri);
        app = g_file_query_default_handler(file, nullptr, nullptr);
        g_object_unref(file);
    }
    // Without a desktop entry handler the plain GIO launch takes over. It also fills in the error
    // when there is no handler at all, which shell_open turns into its message.
    if (!app || !G_IS_DESKTOP_APP_INFO(app)) {
        if (app) g_object_unref(app);
        return g_app_info_launch_default_for_uri(uri, nullptr, error);
    }
    // A one-element list on the stack is enough, because it is only needed during the launch call;
    // it must not be freed as a GList.
    GList uris{const_cast<char*>(uri), nullptr, nullptr};
    const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH, restore_user_mask, nullptr, nullptr,
        nullptr, error);
    g_object_unref(app);
    return ok;
}

}  // namespace

// Takes an absolute path or a ready address. The launch runs on a thread of its own, but the join
// makes this call wait for it, and that wait is also what makes capturing target and result by
// reference valid.
Status shell_open(const std::string& target) {
    Status result = fail(std::string("поток открытия упал"));
    auto work = [&] {
        try {
            GError* error = nullptr;
            gchar* uri = nullptr;
            if (!target.empty() && target.front() == '/') {
                // A path must become an escaped file address: a space or "#" in a file name would
                // otherwise be misread as part of the address syntax.
                uri = g_filename_to_uri(target.c_str(), nullptr, &error);
                if (!uri) {
                    result = fail(std::string("GIO: ") + error->message);
                    g_error_free(error);
                    return;
                }
            }
            gboolean ok = launch_default(uri ? uri : target.c_str(), &error);
            g_free(uri);
            if (ok) {
                result = Status{};
            } else {
                result = fail(std::string("GIO: ") + (error ? error->message : "не открылось"));
                if (error) g_error_free(error);
            }
        } catch (...) {
            // An exception that left the thread function would end the whole process, so it
            // becomes a failure here.
            result = fail(std::string("поток открытия упал"));
        }
    };
    try {
        std::thread worker(work);
        worker.join();
    } catch (const std::system_error&) {
        // Reached when the system cannot start a thread; the work has not run then.
        return fail(std::string("поток открытия не запустился"));
    }
    return result;
}

// At least four characters from letters, digits and underscore, and not one of the service words
// that appear in the same place of a link. Without the list "t.me/share" would be taken for a chat
// named "share".
bool is_telegram_username(std::string_view text) {
    if (text.size() < 4) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    static const char* const reserved[] = {"contact", "addlist", "share", "proxy", "socks", "login", "boost"};
    std::string lower = lower_ascii(text);
    return std::none_of(std::begin(reserved), std::end(reserved), [&](const char* r) { return lower == r; });
}

namespace {
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::optional<std::string> telegram_app_link(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    // The query and fragment go first, so that a slash inside them cannot be counted as a path
    // piece.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find('/');
    std::string host = lower_ascii(rest.substr(0, slash));
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    while (host.rfind("www.", 0) == 0) host.erase(0, 4);
    // The whole host must match, so "t.me.example.com" is not taken for Telegram.
    if (host != "t.me" && host != "telegram.me" && host != "telegram.dog") return std::nullopt;

    std::vector<std::string_view> pieces;
    while (!path.empty()) {
        auto next = path.find('/');
        std::string_view piece = path.substr(0, next);
        // Empty pieces are skipped, so doubled or trailing slashes do not change the count that
        // selects the form below.
        if (!piece.empty()) pieces.push_back(piece);
        if (next == std::string_view::npos) break;
        path.remove_prefix(next + 1);
    }
    auto s = [](std::string_view v) { return std::string(v); };
    if (pieces.size() == 1) {
        // The size check makes a lone "+" fall through, as it carries no invite code.
        if (pieces[0].size() > 1 && pieces[0].front() == '+')
            return "tg://join?invite=" + s(pieces[0].substr(1));
        if (is_telegram_username(pieces[0])) return "tg://resolve?domain=" + s(pieces[0]);
    } else if (pieces.size() == 2) {
        if (pieces[0] == "joinchat") return "tg://join?invite=" + s(pieces[1]);
        if (is_telegram_username(pieces[0]) && digits(pieces[1]))
            return "tg://resolve?domain=" + s(pieces[0]) + "&post=" + s(pieces[1]);
    } else if (pieces.size() >= 3) {
        // The form for private chats: "c/123/45" gives channel 123 and post 45. Both must be plain
        // digits.
        if (pieces[0] == "c" && digits(pieces[1]) && digits(pieces[2]))
            return "tg://privatepost?channel=" + s(pieces[1]) + "&post=" + s(pieces[2]);
    }
    return std::nullopt;
}

// Lets through only web and mail addresses. This check is what keeps "file:" addresses and
// absolute paths away from shell_open, which would open them. The scheme is compared in lower
// case, but the address is returned as given, since paths can depend on case.
Result<std::string, std::string> link_target(std::string_view url, bool telegram_installed) {
    std::string lower = lower_ascii(url);
    if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0 && lower.rfind("mailto:", 0) != 0)
        return fail(std::string("такие ссылки не открываю"));
    if (telegram_installed && url.find("://") != std::string_view::npos) {
        if (auto app = telegram_app_link(url)) {
            write(false, "ссылка Telegram — в приложение Telegram");
            return *app;
        }
    }
    return std::string(url);
}

// A registered handler for the "tg" scheme counts as the app being installed; only its presence
// matters, so the object is released at once.
Status open_link(const std::string& url) {
    GAppInfo* tg = g_app_info_get_default_for_uri_scheme("tg");
    bool installed = tg != nullptr;
    if (tg) g_object_unref(tg);
    auto target = link_target(url, installed);
    if (!target) return fail(target.error());
    return shell_open(*target);
}

// --- the open cache -----------------------------------------------------------------------------------

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    auto compress = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c_rounds; ++i) round();
        v0 ^= m;
    };
    // The length rounded down to full blocks: 11 bytes give 8, leaving 3 for the last block.
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Reads the block as little-endian by shifts, so the result is the same on any machine and
        // the data needs no alignment.
        for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
        compress(m);
    }
    // The last block is compressed even when no bytes are left over. Its top byte is the length
    // modulo 256 and the remaining 0 to 7 bytes fill it from the bottom: for 11 bytes, 11 sits in
    // bits 56 to 63 and the three leftovers in bits 0 to 23.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
    for (std::size_t k = 0; whole + k < bytes.size(); ++k)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + k])) << (8 * k);
    compress(last);
    v2 ^= 0xFF;
    for (int i = 0; i < d_rounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The same source must always give the same folder, or the cache would never be hit. The JSON type
// keeps object keys sorted, so the order in which the page wrote them has no effect.
std::string cache_folder_name(const nlohmann::json& src) {
    // Invalid UTF-8 is replaced instead of making dump throw.
    std::string text = src.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Part of the hashed text: leaving it out would change every folder name.
    text.push_back('\xFF');
    // Sixteen hex digits and the closing zero; the format pads with zeros, so the length is
    // constant.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(siphash(1, 3, 0, 0, text)));
    return out;
}

// An empty path means there is no data folder; open_file then refuses instead of writing to a
// relative path.
fs::path open_cache_dir() {
    fs::path base = core::lib::data_dir();
    return base.empty() ? fs::path{} : base / "cache" / "open";
}

// Removes entries older than open_cache_age. Errors are passed over: a missing folder skips the
// loop, and an entry whose time cannot be read is kept. A folder's write time changes when files
// are added, renamed or removed in it, not when they are read, so opening a file again does not
// extend its stay.
void clear_open_cache(const fs::path& dir, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        auto written = it->last_write_time(entry_ec);
        if (entry_ec || now - written <= open_cache_age) continue;
        fs::remove_all(it->path(), entry_ec);
    }
}

// --- fetch progress -----------------------------------------------------------------------------------

FetchProgress::FetchProgress(std::string key, std::optional<std::uint64_t> size, Emit emit)
    : key_(std::move(key)), size_(size), emit_(std::move(emit)) {}

// Reports whole percents. The total given by the transfer wins over the size the page supplied;
// when neither is known the value is -1 and is sent as null. With 512 of 2048 bytes p is 25 and
// the page gets 0.25. Received bytes are capped at the total, so it never goes above 1.
void FetchProgress::operator()(std::uint64_t received, std::uint64_t total) {
    std::uint64_t n = total != 0 ? total : size_.value_or(0);
    std::int32_t p = n == 0 ? -1 : static_cast<std::int32_t>(std::min(received, n) * 100 / n);
    // Swaps in the new percentage and stops if it was already reported, so many small chunks cause
    // one event per percent. The exchange is a single step, so two simultaneous calls with the
    // same value do not both report it.
    if (last_.exchange(p) == p) return;
    nlohmann::ordered_json payload;
    payload["key"] = key_;
    payload["frac"] = p < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p / 100.0);
    if (emit_) emit_("fetching", payload);
}

// --- open_file ----------------------------------------------------------------------------------------

OpenFileArgs open_file_args(const nlohmann::json& args) {
    OpenFileArgs out;
    if (!args.is_object()) return out;
    if (auto it = args.find("src"); it != args.end()) out.src = *it;
    if (auto it = args.find("name"); it != args.end() && it->is_string()) out.name = it->get<std::string>();
    if (auto it = args.find("key"); it != args.end() && it->is_string()) out.key = it->get<std::string>();
    if (auto it = args.find("size"); it != args.end() && it->is_number_unsigned())
        out.size = it->get<std::uint64_t>();
    return out;
}

namespace {

// One place for the refusal, so the checks before and after the download give the page the same
// answer.
Status refuse_runnable() {
    write(false, "файл не открыт: исполняемый вид");
    return fail(std::string(runnable_refusal));
}

// Fetches into a temporary name beside the final one, so a file at the final path is always whole.
boost::asio::awaitable<Status> fetch_into_cache(const OpenFileArgs& args, const OpenFileDeps& deps,
                                                const fs::path& folder, const fs::path& file) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        write(true, "папка для открытия: " + ec.message());
        co_return fail(std::string("Файл некуда положить."));
    }
    // The leading dot keeps this name apart from finished files, as clean_file_name never returns
    // one that starts with a dot. Being in the same folder matters too: the rename below then
    // stays within one file system.
    fs::path part = folder / ("." + file.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                              std::to_string(g_part_counter.fetch_add(1)));
    if (!deps.download) co_return fail(std::string("Файл не скачался — нет соединения или его уже удалили."));
    // Shared, so that copies of the callback work on the same last percentage.
    auto progress = std::make_shared<FetchProgress>(args.key, args.size, deps.emit);
    ProgressFn report = [progress](std::uint64_t received, std::uint64_t total) {
        (*progress)(received, total);
    };
    Status got = co_await deps.download(args.src, part, report);
    if (!got) {
        fs::remove(part, ec);
        fs::remove(folder, ec);  // only when empty: nothing of a failed fetch stays in the cache
        // Errors starting with "danger:" reach the page unchanged; the rest are replaced by one
        // general message.
        if (got.error().rfind("danger:", 0) == 0) co_return got;
        co_return fail(std::string("Файл не скачался — нет соединения или его уже удалили."));
    }
    // A received file never carries the right to run.
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, ec);
    auto bytes = fs::file_size(part, ec);
    // The rename puts the complete file in place in one step. If two fetches of the same source
    // overlap, the later one replaces the earlier, and both are whole.
    if (!ec) fs::rename(part, file, ec);
    if (ec) {
        write(true, "файл для открытия не записался: " + ec.message());
        std::error_code ignored;
        // A separate error code, so that the cleanup cannot overwrite the one being handled.
        fs::remove(part, ignored);
        co_return fail(std::string("Файл не записался."));
    }
    write(false, "файл для открытия скачан: " + std::to_string(bytes / 1024) + " КБ");
    co_return Status{};
}

}  // namespace

// Adapts a function that fetches bytes into memory to the interface that writes to a path. The
// returned function object and the path must outlive the coroutine, which uses both after the
// await.
DownloadFn download_into_file(FetchBytes fetch) {
    return [fetch = std::move(fetch)](const nlohmann::json& src, const fs::path& into,
                                      ProgressFn progress) -> boost::asio::awaitable<Status> {
        auto bytes = co_await fetch(src, std::move(progress));
        if (!bytes) co_return fail(bytes.error());
        // The file is readable by its owner alone from the moment it is created, and O_NOFOLLOW
        // makes the open fail if the name is a symbolic link.
        int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) co_return fail(std::string(std::strerror(errno)));
        std::string_view rest = *bytes;
        while (!rest.empty()) {
            // A write may take only part of the data, so the loop goes on with the rest; one
            // interrupted by a signal is simply repeated.
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved first, since close may change errno. The partly written file is left for
                // the caller to remove, as fetch_into_cache does.
                int e = errno;
                ::close(fd);
                co_return fail(std::string(std::strerror(e)));
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Some file systems report a failed write only on close, so success is not declared before
        // it.
        if (::close(fd) != 0) co_return fail(std::string(std::strerror(errno)));
        co_return Status{};
    };
}

// The order matters: the name is judged before any download, old entries go before the cache is
// looked at, and the bytes are judged before the opener sees the file.
boost::asio::awaitable<Status> open_file(OpenFileArgs args, const OpenFileDeps& deps) {
    // Everything below uses the cleaned name. Joining an absolute path to a folder would discard
    // the folder, and the cleaning rules that out by replacing slashes.
    const std::string name = clean_file_name(args.name);
    if (is_runnable_name(name) || is_runnable_type_by_name(name)) co_return refuse_runnable();
    if (deps.cache_dir.empty()) co_return fail(std::string("Файл некуда положить."));

    clear_open_cache(deps.cache_dir, deps.now());
    const fs::path folder = deps.cache_dir / cache_folder_name(args.src);
    const fs::path file = folder / name;
    std::error_code ec;
    // A file found here is complete, since it got its name by the final rename, so it is reused
    // without a download. It still passes the content check below.
    if (!fs::is_regular_file(file, ec)) {
        Status got = co_await fetch_into_cache(args, deps, folder, file);
        if (!got) co_return got;
    }
    // The name said nothing runnable; the bytes must not either, whatever handler the name would pick.
    if (is_runnable_file(file)) {
        // Removed so that the refused file does not stay in the cache; asking again downloads and
        // checks it anew.
        fs::remove(file, ec);
        co_return refuse_runnable();
    }
    // On failure the cached file stays, so a later attempt needs no new download until it expires.
    Status opened = deps.open(file.string());
    if (!opened) {
        write(true, "файл не открылся: " + opened.error());
        co_return fail(std::string("Нечем открыть такой файл."));
    }
    // Only after a successful launch, so that on an error the panel stays and can show it.
    if (deps.hide_panel) deps.hide_panel();
    write(false, "файл открыт программой системы, панель убрана");
    co_return Status{};
}

}  // namespace drelt::app::main
