// Article drafts on disk. "doc.json" is replaced through "doc.json.tmp", so an interrupted save leaves the
// previous draft whole; the pictures a save no longer names are removed after the new file is in place.
#include "files/drafts.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <span>
#include <system_error>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "files/main_media.hpp"
#include "files/media_win.hpp"
#include "files/produced.hpp"

namespace drelt::app::draft {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keeps one article draft per room, each in its own folder under the root, as a JSON document with
// copies of its pictures beside it. Saving copies the pictures in and replaces the "path" of a
// block by a file name "f"; loading turns "f" back into a path and adds previews. Save and load
// commands run on the picture pool through on_pool, while erase and list work directly in the
// command. A save must copy pictures first, then put the document in place, and only then delete
// what it no longer names.
constexpr const char* kDoc = "doc.json";
constexpr const char* kDocTmp = "doc.json.tmp";

// A missing file, one that cannot be opened and one that is not JSON all give nothing, so callers
// treat a broken draft like an absent one. The result may be any JSON value; callers check for an
// object themselves.
std::optional<json> read_doc(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / kDoc, ec)) return std::nullopt;
    std::string text;
    if (auto* f = std::fopen((folder / kDoc).c_str(), "rb")) {
        char buf[8192];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    } else {
        return std::nullopt;
    }
    auto doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// A file name alone: no folder part, neither "." nor "..".
bool plain_name(const std::string& name) {
    // A slash would lead into another folder, and a NUL would cut the path short once it reaches
    // the system calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The picture block's file copied into the draft folder; its name, or nothing when the block is dropped.
std::optional<std::string> keep_picture(const fs::path& folder, const std::string& source_text,
                                        const MayRead& may_read) {
    const fs::path source = media_win::local_path(source_text);
    const fs::path name = source.filename();
    if (name.empty()) return std::nullopt;
    const fs::path dest = folder / name;
    // A loaded draft hands out paths inside its own folder, so saving it again names the very file
    // that is already stored. There is nothing to copy then, and may_read is not asked.
    if (source.lexically_normal() == dest.lexically_normal()) return name.string();
    std::error_code ec;
    if (fs::exists(dest, ec)) return name.string();
    if (!may_read(source)) {
        core::journal::write(true, "картинка черновика не скопировалась: файл не от пользователя");
        return std::nullopt;
    }
    fs::copy_file(source, dest, ec);
    if (ec) {
        core::journal::write(true, "картинка черновика не скопировалась: " + ec.message());
        // A partial copy must not stay: the next save would find the name taken and keep the
        // fragment as the picture. The message is journalled first because this call overwrites
        // ec.
        fs::remove(dest, ec);
        return std::nullopt;
    }
    return name.string();
}

// The preview factor of a stored picture block: 900 over its width, a width of 0 counting as 1.
double preview_factor(const json& block) {
    // A width of 1800 gives 0.5 and 450 gives 2. A missing, fractional or negative width gives
    // 900, the same as a width of 1. Only the low 32 bits count, so 4294967296 becomes 0 and also
    // gives 900.
    const auto w = block.find("w");
    if (w == block.end() || !w->is_number_integer()) return 900.0;
    // is_number_integer holds for unsigned numbers too, and the parser stores non-negative ones as
    // unsigned, so widths read from disk take this branch.
    if (w->is_number_unsigned()) {
        const auto low = static_cast<std::uint32_t>(w->get<std::uint64_t>());
        return 900.0 / (low == 0 ? 1.0 : static_cast<double>(low));
    }
    if (w->get<std::int64_t>() < 0) return 900.0;
    const auto low = static_cast<std::uint32_t>(w->get<std::int64_t>());
    return 900.0 / (low == 0 ? 1.0 : static_cast<double>(low));
}

// Blocking work on the picture pool. Its answer is carried in an optional: the pool's slot must start empty.
asio::awaitable<std::optional<Answer>> save_work(fs::path root, std::string room, std::string title, json blocks);
asio::awaitable<std::optional<Answer>> load_work(fs::path root, std::string room);

// The work is a lazy coroutine: nothing of it runs until co_spawn starts it on the pool. An
// exception thrown there is rethrown at the co_await and becomes a failed answer. The dereference
// relies on the work always returning a filled optional.
asio::awaitable<Answer> on_pool(asio::awaitable<std::optional<Answer>> work) {
    try {
        auto answer = co_await asio::co_spawn(main::picture_pool(), std::move(work), asio::use_awaitable);
        co_return std::move(*answer);
    } catch (const std::exception& e) {
        co_return fail(std::string(e.what()));
    }
}

}  // namespace

// Hex makes a folder name out of any room id, whatever slashes or colons it holds, and keeps
// different rooms apart: "!a" becomes 2161.
fs::path dir(const fs::path& root, const std::string& room) {
    return root / core::lib::hex_encode(
                      std::span(reinterpret_cast<const std::uint8_t*>(room.data()), room.size()));
}

// Until the rename, the previous document is untouched, so each early return leaves the old draft
// readable. Pictures copied by then stay in the folder until a later successful save clears them.
Status save(const fs::path& root, const std::string& room, const std::string& title, const json& blocks,
            const MayRead& may_read) {
    const fs::path folder = dir(root, room);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("папка черновика: " + ec.message());

    std::set<std::string> kept;
    json stored = json::array();
    for (const auto& block : blocks) {
        const auto path = block.is_object() ? block.find("path") : block.end();
        // Blocks without a text "path" carry no picture file and are stored unchanged.
        if (!block.is_object() || path == block.end() || !path->is_string()) {
            stored.push_back(block);
            continue;
        }
        auto name = keep_picture(folder, path->get<std::string>(), may_read);
        // A picture that could not be kept takes its whole block with it, but the rest of the
        // draft is still saved.
        if (!name) continue;
        json copy = block;
        // A block {"path": "/home/u/a.png", "w": 900} is stored as {"f": "a.png", "w": 900}; only
        // the file name is kept, so the draft does not depend on where the picture came from.
        copy.erase("path");
        copy["f"] = *name;
        kept.insert(*name);
        stored.push_back(std::move(copy));
    }

    const json doc = {{"b", std::move(stored)}, {"room", room}, {"title", title}};
    std::string text;
    // dump throws on text that is not valid UTF-8. Serializing before the file is opened means
    // such a failure writes nothing.
    try {
        text = doc.dump();
    } catch (const json::exception& e) {
        return fail(std::string(e.what()));
    }
    if (auto* f = std::fopen((folder / kDocTmp).c_str(), "wb")) {
        const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after
        // a complete fwrite. Both results must be good before the rename.
        const bool closed = std::fclose(f) == 0;
        if (!whole || !closed) return fail("черновик: " + std::generic_category().message(errno));
    } else {
        return fail("черновик: " + std::generic_category().message(errno));
    }
    fs::rename(folder / kDocTmp, folder / kDoc, ec);
    if (ec) return fail("черновик: " + ec.message());

    // Runs only after the rename, so the document on disk never names a picture deleted here.
    // Subfolders are left alone. Errors in this sweep are ignored: the draft is already saved, and
    // leftovers wait for the next save.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == kDoc || kept.contains(name)) continue;
        std::error_code rm;
        if (!it->is_directory(rm)) fs::remove(it->path(), rm);
    }
    return {};
}

// Undoes what save did to the blocks. Nothing is returned only when there is no readable document;
// one without a "b" array opens as an empty draft.
std::optional<json> load(const fs::path& root, const std::string& room, const Preview& preview) {
    const fs::path folder = dir(root, room);
    auto doc = read_doc(folder);
    if (!doc) return std::nullopt;
    const auto b = doc->is_object() ? doc->find("b") : doc->end();
    json blocks = (doc->is_object() && b != doc->end() && b->is_array()) ? *b : json::array();
    // A name the save wrote is a plain file name of the draft folder; a block naming a file elsewhere has
    // lost its picture, and goes as such a block goes at a save.
    const auto elsewhere = [](const json& block) {
        if (!block.is_object()) return false;
        const auto f = block.find("f");
        return f != block.end() && f->is_string() && !plain_name(f->get<std::string>());
    };
    // Done before the loop below, which edits blocks in place and joins "f" to the folder without
    // checking it again.
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(), elsewhere), blocks.end());
    json previews = json::object();
    std::size_t pictures = 0;
    for (auto& block : blocks) {
        if (!block.is_object()) continue;
        const auto f = block.find("f");
        if (f == block.end() || !f->is_string()) continue;
        const std::string path = media_win::valid_utf8((folder / f->get<std::string>()).string());
        // The preview is keyed by the same string the block gets as its path, so the page can
        // match the two. A picture without a preview keeps its block and just has no entry here.
        if (auto url = preview(path, preview_factor(block))) previews[path] = std::move(*url);
        block.erase("f");
        block["path"] = path;
        ++pictures;
    }
    core::journal::write(false, "черновик статьи открыт: блоков " + std::to_string(blocks.size()) +
                                    ", картинок " + std::to_string(pictures));
    return json{{"b", std::move(blocks)}, {"previews", std::move(previews)}};
}

// Removes the document and its pictures together. A room without a draft is no error and leaves no
// journal line.
void erase(const fs::path& root, const std::string& room) {
    std::error_code ec;
    const fs::path folder = dir(root, room);
    if (!fs::exists(folder, ec)) return;
    fs::remove_all(folder, ec);
    if (!ec) core::journal::write(false, "черновик статьи стёрт");
}

// The room comes from inside the document, not from the folder name. Folders without a readable
// document, or whose room or title is missing, are passed over, and a root that cannot be listed
// gives an empty object.
json list(const fs::path& root) {
    json out = json::object();
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto doc = read_doc(it->path());
        if (!doc || !doc->is_object()) continue;
        auto room = core::lib::json_text(*doc, "room");
        auto title = core::lib::json_text(*doc, "title");
        if (room && title) out[*room] = *title;
    }
    return out;
}

namespace {

// The parameters are taken by value because they live in the coroutine's frame and are used on a
// pool thread after the caller's expression has ended. An empty root is refused, since the folder
// would otherwise resolve against the working directory.
asio::awaitable<std::optional<Answer>> save_work(fs::path root, std::string room, std::string title, json blocks) {
    if (root.empty()) co_return fail(std::string("папка черновика: нет папки данных"));
    auto saved = save(root, room, title, blocks, [](const fs::path& p) { return produced::allowed(p); });
    if (!saved) {
        core::journal::write(true, "черновик статьи не сохранился: " + saved.error());
        co_return fail(saved.error());
    }
    co_return null_reply();
}

asio::awaitable<std::optional<Answer>> load_work(fs::path root, std::string room) {
    if (root.empty()) co_return null_reply();
    auto loaded = load(root, room, media_win::preview_url);
    // Null tells the page there is no draft; an existing but empty draft answers with an object
    // whose "b" is an empty array.
    co_return loaded ? reply(*loaded) : null_reply();
}

}  // namespace

asio::awaitable<Answer> save_cmd(Call& call) {
    auto work = save_work(core::lib::article_dir(), call.arg<std::string>("room"), call.arg<std::string>("title"),
                          std::move(call.arg<json>("blocks")));
    co_return co_await on_pool(std::move(work));
}

asio::awaitable<Answer> load_cmd(Call& call) {
    auto work = load_work(core::lib::article_dir(), call.arg<std::string>("room"));
    co_return co_await on_pool(std::move(work));
}

// Answers null whether or not a draft existed. The check for an empty root matters here: without
// it the removal would act on a path relative to the working directory.
Answer erase_cmd(Call& call) {
    if (const auto root = core::lib::article_dir(); !root.empty()) erase(root, call.arg<std::string>("room"));
    return null_reply();
}

// With no data folder the page still gets an empty object, the same shape as when there are no
// drafts.
Answer list_cmd(Call&) {
    const auto root = core::lib::article_dir();
    return reply(root.empty() ? json::object() : list(root));
}

}  // namespace drelt::app::draft
