// The file command bodies: each turns the page's arguments into paths of this computer, refuses the paths
// the user never handed over, and runs the picture work on the picture pool.
#include "files/main_files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "files/main_media.hpp"
#include "files/main_save.hpp"
#include "files/produced.hpp"

namespace drelt::app::main {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An absent string becomes an explicit JSON null, so the key is always in the object and the page
// can tell "no preview" from a missing field.
ordered_json text_or_null(const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
}

// A path the page made up is read as nothing; the journal says so without naming it.
bool readable(const fs::path& path) {
    return produced::may_read(path);
}

// Spawns the work on the picture pool and suspends the caller until it ends, so the calling
// executor stays free meanwhile. The work is a coroutine that has not begun yet: its body runs on
// a pool thread, and whatever it touches must belong to its own frame or be usable from there.
template <typename T>
asio::awaitable<Answer> on_picture_pool(asio::awaitable<T> work) {
    try {
        T value = co_await asio::co_spawn(picture_pool(), std::move(work), asio::use_awaitable);
        // The reply is built after the await, back on the caller's executor.
        co_return reply(value);
    } catch (const std::exception& e) {
        // An exception thrown on the pool is carried through the await and rethrown here; turning
        // it into a failed answer keeps it from leaving the command.
        co_return fail(std::string(e.what()));
    }
}

}  // namespace

ordered_json to_json(const media_win::LookItem& item) {
    ordered_json out;
    out["path"] = item.path;
    out["name"] = item.name;
    out["size"] = item.size;
    out["image"] = item.image;
    out["doc"] = item.doc;
    out["thumb"] = text_or_null(item.thumb);
    return out;
}

ordered_json to_json(const media_win::ArticlePicture& picture) {
    ordered_json out;
    out["path"] = picture.path;
    out["w"] = picture.w;
    out["h"] = picture.h;
    out["preview"] = text_or_null(picture.preview);
    out["error"] = text_or_null(picture.error);
    return out;
}

// Gives one item per requested path, in the same order. A path that may not be read still yields
// an item through unread_item, so the page can match results to its list by position.
asio::awaitable<Answer> look_cmd(Call& call) {
    // The lambda captures nothing and takes the list by value, so the coroutine frame owns all the
    // data that is used on the pool thread.
    auto work = [](std::vector<std::string> texts) -> asio::awaitable<ordered_json> {
        ordered_json items = ordered_json::array();
        for (const auto& text : texts) {
            const fs::path path = media_win::local_path(text);
            items.push_back(
                to_json(readable(path) ? media_win::look_item(path) : media_win::unread_item(path)));
        }
        co_return items;
    };
    co_return co_await on_picture_pool(work(std::move(call.arg<std::vector<std::string>>("paths"))));
}

// Paths are converted and the send folder is looked up before the switch to the pool; only
// article_pictures and the JSON building run there. The check for allowed paths goes in as a
// predicate instead of being applied here.
asio::awaitable<Answer> article_pictures_cmd(Call& call) {
    std::vector<fs::path> paths;
    for (const auto& text : call.arg<std::vector<std::string>>("paths"))
        paths.push_back(media_win::local_path(text));
    auto work = [](std::vector<fs::path> paths, fs::path send_folder) -> asio::awaitable<ordered_json> {
        ordered_json items = ordered_json::array();
        for (const auto& p : media_win::article_pictures(send_folder, paths, media_win::now_ms(), readable))
            items.push_back(to_json(p));
        co_return items;
    };
    co_return co_await on_picture_pool(work(std::move(paths), core::lib::out_dir()));
}

// Gathers the folders, the core's download and event functions and the pool's executor, then
// leaves the work to download. The deps object lives in this coroutine's frame, so it stays valid
// across the await.
asio::awaitable<Answer> download_cmd(Call& call) {
    DownloadDeps deps;
    deps.downloads = downloads_dir();
    deps.staging = save_staging_dir();
    deps.download = core_download(call.ctx.core);
    deps.blocking = picture_pool().get_executor();
    deps.emit = core_emit(call.ctx.core);
    auto report = co_await download(std::move(call.arg<std::vector<DownloadItem>>("items")), deps);
    if (!report) co_return fail(report.error());
    co_return reply(to_json(*report));
}

// The path is optional: without it show_in_explorer gets an empty optional together with the
// downloads folder, and decides itself what to show.
Answer show_downloads_cmd(Call& call) {
    std::optional<std::string> path;
    if (auto* p = call.maybe<std::string>("path")) path = *p;
    ShowDeps deps{downloads_dir(), show_item_in_file_manager, shell_open};
    Status shown = show_in_explorer(path, deps);
    if (!shown) return fail(shown.error());
    return null_reply();
}

// The lookup is an exact match, so the header map must hold the name in lower case. Names outside
// ASCII have to arrive percent-encoded: "caf%C3%A9.png" passes the byte check and decodes to
// "café.png", while the same name in raw UTF-8 gives an empty name.
std::string stash_name(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("x-name");
    if (it == headers.end()) return {};
    for (char c : it->second) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return {};
    }
    // Decoding comes before the UTF-8 repair because percent escapes can produce any byte,
    // including broken sequences.
    return media_win::valid_utf8(media_win::percent_decode(it->second));
}

// Works only on a call with a raw body. The span is a view into that body, not a copy, so the call
// must stay alive until stash_bytes returns. The reply is the path of the file.
Answer stash_cmd(Call& call) {
    if (!call.inv.raw) return fail(std::string("нет байтов картинки"));
    const auto& body = call.inv.body;
    auto path = media_win::stash_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
        stash_name(call.inv.headers));
    if (!path) return fail(path.error());
    return reply(json(*path));
}

}  // namespace drelt::app::main
