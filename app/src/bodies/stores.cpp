// The computer's own stores, the wallpaper photos and the feed's channel-list file.
#include "bodies/stores.hpp"

#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/media/media.hpp"
#include "drelt/platform/random.hpp"
#include "files/dialogs.hpp"
#include "files/main_media.hpp"
#include "files/main_save.hpp"
#include "files/media_win.hpp"
#include "files/produced.hpp"

namespace drelt::app::settings {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace journal = core::journal;

namespace {

constexpr std::uint32_t wallpaper_side = 1600;
constexpr int wallpaper_quality = 88;
// One mebibyte, 1,048,576 bytes: `read_feed_list` reads no further than this.
constexpr std::size_t feed_list_limit = 1024 * 1024;
constexpr const char* not_saved = "Не сохранилось на диске.";

// The work on the picture pool; the value is carried in an optional, since a spawned task's value must
// have a default.
template <typename T>
asio::awaitable<T> on_pool(std::function<T()> work) {
    // The lambda captures nothing and takes the work as a parameter, so the function lives in the
    // task's own frame on the pool.
    auto body = [](std::function<T()> w) -> asio::awaitable<std::optional<T>> { co_return w(); };
    auto out = co_await asio::co_spawn(main::picture_pool(), body(std::move(work)), asio::use_awaitable);
    // The optional holds a value here, because work that threw would have rethrown at the co_await
    // above.
    co_return std::move(*out);
}

std::string error_text(const std::error_code& ec) {
    return ec.message();
}

}  // namespace

// There are two kinds of "nowhere": nullopt for an unknown key, and an empty path for a known
// store when there is no data folder. Callers have to handle both.
std::optional<fs::path> store_dir_of(std::string_view key) {
    const fs::path base = core::lib::data_dir();
    if (key == "mx") return core::lib::store_dir();
    if (key == "open") return base.empty() ? fs::path{} : base / "cache" / "open";
    if (key == "feed") return base.empty() ? fs::path{} : base / "feed-img";
    if (key == "kosmos") return base.empty() ? fs::path{} : base / "kosmos";
    // Only the product's own subfolder counts, not the rest of the user's downloads.
    if (key == "downloads") return main::downloads_dir() / main::product_folder;
    return std::nullopt;
}

std::uint64_t folder_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    // Links are entries of their own: never followed, so a loop or a link to a big tree adds nothing.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    // An error while opening or advancing ends the walk, and the sum so far is returned; a folder
    // that does not exist gives 0.
    for (; !ec && it != end; it.increment(ec)) {
        // Each entry has its own error code, so a file that vanishes during the walk is skipped
        // without ending the loop, which watches `ec`.
        std::error_code e;
        const auto status = it->symlink_status(e);
        // `symlink_status` describes the link, not its target, so links are dropped here along
        // with folders and other special entries.
        if (e || !fs::is_regular_file(status)) continue;
        const auto size = it->file_size(e);
        if (!e) total += size;
    }
    return total;
}

ordered_json storage_sizes() {
    ordered_json out = ordered_json::object();
    for (const char* key : {"mx", "open", "feed", "kosmos", "downloads"}) {
        const auto dir = store_dir_of(key);
        // A store without a folder is still listed, with 0, so the page gets all five keys each
        // time.
        out[key] = dir && !dir->empty() ? folder_size(*dir) : 0;
    }
    journal::write(false, "память: размеры посчитаны");
    return out;
}

Status clear_store(std::string_view key) {
    // Of the five stores that are measured, only these three may be erased. The check stands
    // before any path is built, so "mx" and "downloads" can never reach `remove_all`.
    if (key != "open" && key != "feed" && key != "kosmos") return fail(std::string("это не кэш"));
    const fs::path dir = store_dir_of(key).value_or(fs::path{});
    std::error_code ec;
    // Looking at the entry itself means a link whose target is gone still counts as present, and
    // `remove_all` then removes the link without following it. A store that is not there counts as
    // cleared.
    if (!dir.empty() && fs::exists(fs::symlink_status(dir, ec))) {
        fs::remove_all(dir, ec);
        if (ec) {
            journal::write(true, "память: кэш «" + std::string(key) + "» не стёрся: " + error_text(ec));
            return fail(std::string("Не стёрлось."));
        }
    }
    journal::write(false, "память: кэш «" + std::string(key) + "» стёрт");
    return Status{};
}

fs::path wallpaper_path(const std::optional<std::string>& room) {
    const fs::path base = core::lib::data_dir();
    if (!room) return base / "wall.jpg";
    // This is the 64-bit FNV-1a hash, which gives each room a file name of fixed length without
    // the characters of its id. The room "a" gives "wall-af63dc4c8601ec8c.jpg". Changing the hash
    // would leave photos already saved under names nobody looks up.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // The bytes are read as unsigned: with a signed char, values above 127 would be sign-extended
    // and change the upper bits of the hash.
    for (unsigned char c : *room) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    // Sixteen hex digits and the terminating zero.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return base / ("wall-" + std::string(digits) + ".jpg");
}

Result<std::optional<std::string>, std::string> write_wallpaper(const std::optional<std::string>& room,
                                                                const std::optional<std::string>& path) {
    // One function both sets and reads: with a `path` the picture is stored first, and in either
    // case the stored file is then returned as a data URL.
    const fs::path file = wallpaper_path(room);
    if (path) {
        const fs::path picked = media_win::local_path(*path);
        // The check precedes decoding, and a refused file gets the same text as one that is not a
        // picture.
        if (!produced::may_read(picked)) return fail(std::string("Это не картинка."));
        auto jpeg = media_win::fit_picture(picked, wallpaper_side, wallpaper_quality);
        if (!jpeg) return fail(std::string("Это не картинка."));
        // A temporary name of its own: two photos set at once for one chat must not write into one file.
        const fs::path tmp = fs::path(file).concat("." + platform::random_hex(8) + ".tmp");
        if (auto written = core::lib::replace_file(file, tmp, *jpeg); !written) {
            journal::write(true, "обои: фото не записалось: " + written.error());
            return fail(std::string(not_saved));
        }
        journal::write(false, std::string("обои") + (room ? " чата" : "") + ": своё фото сохранено, " +
                                  std::to_string(jpeg->size() / 1024) + " КБ");
    }
    // The reply is built from the file on disk, so it shows what was really stored. A missing file
    // is not an error: it yields success with no picture.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::optional<std::string>{};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::optional<std::string>{};
    return std::optional<std::string>(core::lib::image_data_url(std::string_view(bytes)));
}

void drop_wallpaper(const std::string& room) {
    std::error_code ec;
    // `remove` returns false when there was no file, so only a real deletion is journalled. Since
    // a room is always given, the shared "wall.jpg" is out of reach here.
    if (fs::remove(wallpaper_path(room), ec) && !ec) journal::write(false, "обои чата: своё фото стёрто");
}

Result<std::string, std::string> read_feed_list(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(feed_list_limit, '\0');
    if (in) in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets both the fail and the end-of-file flags, which is the
    // normal case. Failure without end of file means that the file did not open or the read broke.
    if (!in && !in.eof()) {
        // The cause is taken from errno first, before the journal call can change it.
        const std::string cause = std::error_code(errno, std::generic_category()).message();
        journal::write(true, "лента: файл списка не прочитался: " + cause);
        return fail("Файл не прочитался: " + cause);
    }
    // The buffer shrinks to what was read: a 3000-byte file leaves 3000 of the 1,048,576 bytes.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    journal::write(false, "лента: файл списка прочитан, " + std::to_string(bytes.size() / 1024) + " КБ");
    // The text goes into a JSON reply, which must be UTF-8. Invalid bytes are replaced, including
    // a character cut in half at the limit. The returned string is a new allocation, copied into
    // `text` and then released with `g_free`.
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

asio::awaitable<Answer> storage_cmd(Call&) {
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
    std::function<ordered_json()> work = storage_sizes;
    co_return reply(co_await on_pool<ordered_json>(std::move(work)));
}

asio::awaitable<Answer> storage_clear_cmd(Call& call) {
    std::string key = call.arg<std::string>("key");
    // The key is captured by copy, so the work on the pool thread does not touch the call.
    std::function<Status()> work = [key] { return clear_store(key); };
    auto done = co_await on_pool<Status>(std::move(work));
    if (!done) co_return fail(done.error());
    co_return null_reply();
}

asio::awaitable<Answer> wall_photo_cmd(Call& call) {
    std::optional<std::string> room, path;
    if (auto* r = call.maybe<std::string>("room")) room = *r;
    if (auto* p = call.maybe<std::string>("path")) path = *p;
    using Out = Result<std::optional<std::string>, std::string>;
    std::function<Out()> work = [room, path] { return write_wallpaper(room, path); };
    auto got = co_await on_pool<Out>(std::move(work));
    if (!got) co_return fail(got.error());
    // Success without a picture becomes a null reply, so the page can tell "no photo set" from an
    // error.
    co_return *got ? reply(nlohmann::json(**got)) : null_reply();
}

Answer wall_drop_cmd(Call& call) {
    drop_wallpaper(call.arg<std::string>("room"));
    return null_reply();
}

asio::awaitable<Answer> feed_list_file_cmd(Call& call) {
    auto paths = co_await main::file_dialog(call.ctx.app, panel::DialogKind::channel_list);
    // An empty list or an empty first path means no file was chosen, which is answered with null
    // and not as a failure. Only the first path is used.
    if (paths.empty() || paths.front().empty()) co_return null_reply();
    const fs::path file = media_win::local_path(paths.front());
    std::function<Result<std::string, std::string>()> work = [file] { return read_feed_list(file); };
    auto text = co_await on_pool<Result<std::string, std::string>>(std::move(work));
    if (!text) co_return fail(text.error());
    co_return reply(nlohmann::json(*text));
}

}  // namespace drelt::app::settings
