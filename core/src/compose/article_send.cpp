// Sending an article: pictures up first, then one message with the document.
#include "drelt/core/compose/article_send.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/media/media_send.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/timeline/timeline.hpp"

namespace drelt::core::chat {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compares whole path components, not characters: /a/outside/x.png is not within /a/out, because
// "outside" differs from "out". It looks at the names only, so links and ".." must be resolved by
// the caller.
bool within(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    // Something must be left after the folder's own components; the folder itself does not count
    // as within.
    return f != file.end();
}

Result<std::string, std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(std::string(std::strerror(errno)));
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail(std::string(std::strerror(errno)));
    return bytes;
}

}  // namespace

// Resolves links and ".." before the check, so a link is judged by where it points. The caller
// must go on with the returned path, since that is the one checked. A path that can't be resolved
// gets a different text from one outside the folders.
Result<fs::path, std::string> article_picture(const fs::path& path, const std::vector<fs::path>& folders) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return fail(std::string(picture_gone_text));
    for (const auto& folder : folders)
        if (within(real, folder)) return real;
    return fail(std::string(picture_outside_text));
}

// Resolved in the same way as the pictures, because within compares names one by one and a link in
// the folder's path would make them differ. A folder that can't be resolved is kept as given.
std::vector<fs::path> article_folders() {
    std::vector<fs::path> out;
    for (const fs::path& folder : {lib::out_dir(), lib::article_dir()}) {
        std::error_code ec;
        fs::path real = fs::canonical(folder, ec);
        out.push_back(ec ? folder : real);
    }
    return out;
}

json article_content(const std::string& body, const std::optional<std::string>& html, json doc) {
    json content = {{"msgtype", "m.text"}, {"body", body}, {article_key, true}, {doc_key, std::move(doc)}};
    if (html) {
        content["format"] = "org.matrix.custom.html";
        content["formatted_body"] = *html;
    }
    return content;
}

// The first picture that fails ends the whole send: nothing is queued and no local file is
// deleted, though earlier pictures are already uploaded by then. Success means the message is
// queued, not that it has been delivered.
asio::awaitable<Status> send_article(std::shared_ptr<Core> core, std::string body, std::optional<std::string> html,
                                     json doc, std::optional<std::string> room) {
    auto client = co_await core->client();
    if (!client) co_return fail(client.error());
    auto account = std::dynamic_pointer_cast<MatrixAccount>(*client);
    if (!account) co_return fail(std::string("ещё не вошли"));
    const auto folders = article_folders();
    std::vector<fs::path> sent_files;
    if (doc.is_object() && doc.contains("b") && doc["b"].is_array()) {
        for (auto& block : doc["b"]) {
            // Blocks without a text path have nothing to upload and go into the message as they
            // are.
            if (!block.is_object() || !block.contains("path") || !block["path"].is_string()) continue;
            auto real = article_picture(block["path"].get<std::string>(), folders);
            if (!real) co_return fail(real.error());
            auto bytes = read_whole(*real);
            if (!bytes) co_return fail(bytes.error());
            auto up = co_await upload_media(account, std::move(*bytes), "application/octet-stream", true, {});
            if (!up) {
                journal::write(true, "картинка статьи не ушла: " + up.error());
                co_return fail(std::string(picture_not_up_text));
            }
            // The block is a reference into doc, so this rewrites the document itself: the
            // uploaded file's description takes the place of the local path, which must not go out
            // with the message.
            block["file"] = (*up)["file"];
            block.erase("path");
            sent_files.push_back(*real);
        }
    }
    json content = article_content(body, html, std::move(doc));
    // The chat stays locked while the message is queued, so it cannot change under it.
    auto slot = co_await core->chat_slot();
    auto& open = slot.slot();
    std::string refused;
    // The open chat's timeline is used when no room was named or the named one is open. A named
    // room that isn't open goes through the account's queue; with neither, there is nowhere to
    // send.
    if (open && open->timeline && (!room || *room == open->room)) {
        auto queued = open->timeline->send_event("m.room.message", std::move(content));
        if (!queued) refused = queued.error().message;
    } else if (room) {
        auto queue = account->sending().queue;
        // Set beforehand, so that a null queue ends in the failure branch below; a real queue
        // overwrites it with its own outcome.
        refused = "очереди отправки ещё нет";
        if (queue) {
            auto queued = queue->send(*room, "m.room.message", std::move(content));
            refused = queued ? std::string() : queued.error().message;
        }
    } else {
        co_return fail(std::string("чат не открыт"));
    }
    if (!refused.empty()) {
        journal::write(true, "статья не отправилась: " + refused);
        co_return fail(std::string(not_sent_text));
    }
    journal::write(false, "статья в очереди отправки, картинок " + std::to_string(sent_files.size()));
    // Only now may the pictures go, as a failed send must leave them for another try. A picture
    // used in two blocks is listed twice; the second removal finds nothing, and errors are
    // ignored, since the message is already queued.
    for (const auto& f : sent_files) {
        std::error_code ec;
        fs::remove(f, ec);
    }
    co_return Status{};
}

}  // namespace drelt::core::chat
