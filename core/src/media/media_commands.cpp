// Received pictures and video notes as data URLs for the page, and the feed picture folder.
#include "drelt/core/media/media_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

fs::path feed_img_dir() {
    fs::path base = data_dir();
    // Without a data folder the answer is an empty path, not a relative "feed-img" that would
    // point into the working directory.
    return base.empty() ? fs::path{} : base / "feed-img";
}

// Returns how many files were erased. A folder that is missing or cannot be opened sets ec, the
// loop does not start, and the count is 0.
std::size_t clean_feed_cache(const fs::path& dir, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    std::size_t removed = 0;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        // is_regular_file follows links, so a link to a file would pass it; the second test is
        // what keeps links.
        if (!it->is_regular_file(e) || it->is_symlink(e)) continue;  // folders and links stay
        auto written = it->last_write_time(e);
        // A file whose time cannot be read is kept. So is one exactly feed_img_kept old, since
        // only older ones go.
        if (e || now - written <= feed_img_kept) continue;
        if (fs::remove(it->path(), e) && !e) ++removed;
    }
    return removed;
}

void clean_feed_cache() {
    std::size_t removed = clean_feed_cache(feed_img_dir(), fs::file_time_type::clock::now());
    if (removed) journal::write(false, "картинки ленты: стёрто старых " + std::to_string(removed));
}

asio::awaitable<Result<std::string, std::string>> chat_photo(FetchContext ctx, json src, ReducePicture reduce,
                                                             asio::any_io_executor blocking, MediaOrigin origin) {
    auto source = parse_media_source(src);
    if (!source) co_return fail(std::string("фото не в том виде"));
    auto bytes = co_await fetch_media(ctx, std::move(*source), origin, "картинка из ленты");
    if (!bytes) co_return fail(bytes.error());
    // The lambda and its captures live in this coroutine's frame, which stays suspended until the
    // work ends. Starting it without awaiting it would leave the references to bytes and reduce
    // dangling.
    auto work = [&]() -> asio::awaitable<std::optional<std::string>> {
        co_return reduce(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                       bytes->size()));
    };
    // Runs the reduction on the blocking executor, so that a slow picture does not hold up the
    // executor this coroutine runs on.
    std::optional<std::string> webp = co_await asio::co_spawn(blocking, work(), asio::use_awaitable);
    if (!webp) co_return fail(std::string("не картинка"));
    // The type is read from the reduced bytes, not from the original, because reduce may return
    // another format.
    co_return image_data_url(std::string_view(*webp));
}

asio::awaitable<Result<std::string, std::string>> circle_file(FetchContext ctx, json src) {
    auto bytes = co_await fetch_file(ctx, std::move(src), MediaOrigin::received);
    if (!bytes) {
        // Errors beginning with "danger:" carry the threat's name and must reach the caller
        // unchanged; other failures become one general text.
        if (bytes.error().rfind("danger:", 0) == 0) co_return fail(bytes.error());
        co_return fail(std::string("Кружок не скачался"));
    }
    journal::write(false, "кружок пришёл: " + std::to_string(bytes->size() / 1024) + " КБ");
    co_return video_data_url(std::string_view(*bytes));
}

// Expects the encrypted file object itself, not a source with "file" or "url" around it, so a
// plain address is refused here.
asio::awaitable<Result<std::string, std::string>> article_image(FetchContext ctx, json file) {
    auto encrypted = parse_encrypted_file(file);
    if (!encrypted) co_return fail(std::string("картинка не в том виде"));
    // The address is copied first and the object moved second; braces guarantee that order.
    MediaSource source{encrypted->url, std::move(*encrypted)};
    auto bytes = co_await fetch_media(ctx, std::move(source), MediaOrigin::received, "картинка статьи");
    if (!bytes) co_return fail(bytes.error());
    co_return image_data_url(std::string_view(*bytes));
}

}  // namespace drelt::core::lib
