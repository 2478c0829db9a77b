// Feed pictures and channel avatars, fetched once and kept in "feed-img".
#include "drelt/core/ai/feed_img.hpp"

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <iterator>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/ai/talk.hpp"
#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/lists/listdata.hpp"
#include "drelt/core/media/media.hpp"
#include "drelt/core/media/media_commands.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/http/http_client.hpp"
#include "base/text.hpp"

namespace drelt::core::feed {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = matrix::http;
using namespace std::chrono_literals;

namespace {

bool ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The temporary name starts with "." (no cached name does), and is the writer's own.
bool keep(const std::string& name, std::string_view bytes) {
    fs::path dir = lib::feed_img_dir();
    if (dir.empty()) return false;
    return bool(lib::replace_file(dir / name, dir / ("." + name + "." + listdata::new_id()), bytes));
}

std::string kib(std::size_t bytes) {
    return std::to_string(bytes / 1024);
}

// One GET with the system's roots; a 4xx or 5xx status fails like a lost connection.
asio::awaitable<Result<std::string, std::string>> fetch(http::HttpClient& client, std::string url,
                                                        std::uint64_t keep_first, std::uint64_t max_body) {
    http::HttpRequest request;
    request.url = std::move(url);
    request.keep_first = keep_first;
    request.max_body = max_body;
    auto answer = co_await client.perform(std::move(request));
    if (!answer) {
        // The case is recognised by the client's own wording, so a change of that wording would
        // let the raw message through. "2 МБ" is fixed text and does not follow max_body.
        if (max_body && answer.error().describe().find("larger than allowed") != std::string::npos)
            co_return fail(std::string("картинка больше 2 МБ"));
        co_return fail(answer.error().describe());
    }
    if (answer->status >= 400 && answer->status <= 599) co_return fail("статус " + std::to_string(answer->status));
    // With max_body at 0 no size is checked here; the channel page is fetched that way and relies
    // on keep_first.
    if (max_body) {
        if (auto length = answer->header("content-length")) {
            std::uint64_t n = 0;
            try {
                // stoull throws on a header that is not a number; n then stays 0 and the fetch
                // goes on.
                n = std::stoull(std::string(*length));
            } catch (...) {
            }
            if (n > max_body) co_return fail(std::string("картинка больше 2 МБ"));
        }
    }
    co_return std::move(answer->body);
}

}  // namespace

bool picture_name_ok(std::string_view name) {
    // With no slash and no leading dot the name is a single file inside the cache directory, and
    // it can be neither ".." nor one of keep's temporary names. 119 characters pass, 120 do not.
    if (name.empty() || name.size() > 119 || name.front() == '.') return false;
    for (char c : name)
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool channel_name_ok(std::string_view user) {
    // 4 to 32 ASCII letters, digits or "_" can go into the web address and the file name without
    // escaping.
    if (user.size() < 4 || user.size() > 32) return false;
    for (char c : user)
        if (!ascii_alnum(c) && c != '_') return false;
    return true;
}

std::optional<std::string> og_image(std::string_view page) {
    auto at = page.find(og_marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = page.substr(at + og_marker.size());
    // The value ends at the first quote or the next marker, whichever comes first. A missing one
    // gives npos, the largest number, so min picks the other; with neither, the whole rest is
    // taken.
    rest = rest.substr(0, std::min(rest.find('"'), rest.find(og_marker)));
    // Only the first marker is tried, and anything but an https address counts as no picture.
    if (rest.size() < 8 || !rest.starts_with("https://")) return std::nullopt;
    // A copy is returned because avatar passes a temporary string as the page, and a view into it
    // would dangle.
    return std::string(rest);
}

asio::awaitable<Result<std::string, std::string>> picture(Core& core, std::string name) {
    if (!picture_name_ok(name)) co_return fail(std::string("неверное имя картинки"));
    fs::path dir = lib::feed_img_dir();
    // A cached picture is answered before identity, token or network are needed.
    if (!dir.empty())
        if (auto cached = read_whole(dir / name)) co_return lib::image_data_url(std::string_view(*cached));
    auto me = co_await core.identity();
    if (!me) co_return fail(me.error());
    if (!me->port) co_return fail(std::string(talk::no_brain_text));
    auto token = co_await core.access_token();
    if (!token) co_return fail(token.error());
    std::string path = "/feed/img/" + name;
    auto bytes = co_await brain::get(*me->port, std::move(path), brain::Query{}, std::move(*token));
    if (!bytes) {
        journal::write(true, "картинка ленты не пришла: " + bytes.error().chain());
        co_return fail(std::string("Картинка не пришла"));
    }
    // A failed cache write is only journalled: the picture is still answered, and the next request
    // fetches it again.
    if (!keep(name, *bytes)) journal::write(true, "картинка ленты не легла в кэш");
    co_return lib::image_data_url(std::string_view(*bytes));
}

asio::awaitable<Result<std::optional<std::string>, std::string>> avatar(std::string user) {
    if (!channel_name_ok(user)) co_return fail(std::string("неверное имя канала"));
    fs::path dir = lib::feed_img_dir();
    // Two files remember the outcome: the picture itself, or an empty ".none" for a channel
    // without one, of which only the existence counts.
    const std::string picture_file = "tg-" + user + ".jpg";
    const std::string none_file = "tg-" + user + ".none";
    if (!dir.empty()) {
        if (auto cached = read_whole(dir / picture_file))
            co_return std::optional<std::string>(lib::image_data_url(std::string_view(*cached)));
        std::error_code ec;
        (void)fs::status(dir / none_file, ec);
        // An empty ec means that the marker exists. The answer is then a success that holds no
        // picture, which the caller can tell from a failure.
        if (!ec) co_return std::optional<std::string>();
    }
    auto attempt_failed = [](const std::string& cause) {
        journal::write(true, "лента: аватар канала не пришёл: " + cause);
        return fail(std::string("Аватар не пришёл"));
    };
    http::HttpSettings settings;
    settings.trust = http::TlsTrust::system_and();
    settings.request_timeout = 20s;
    settings.https_only = true;
    auto client = http::HttpClient::create(co_await asio::this_coro::executor, std::move(settings));
    if (!client) co_return attempt_failed(client.error().describe());
    // Only the page's head carries the meta tag: a page is read no further than 2 MiB.
    std::string page_url = config::channel_web() + "/" + user;
    auto page = co_await fetch(**client, std::move(page_url), page_read_bytes, 0);
    if (!page) co_return attempt_failed(page.error());
    std::optional<std::string> address = og_image(chat::text::valid_utf8(*page));
    // This point is reached only after the page has arrived, so a lost connection is never
    // remembered as "no picture".
    if (!address) {
        if (!dir.empty()) {
            std::error_code ec;
            // The marker may be the first file in the cache, so the directory is made before it.
            fs::create_directories(dir, ec);
            (void)keep(none_file, "");
        }
        journal::write(false, "лента: у канала нет своего фото");
        co_return std::optional<std::string>();
    }
    // Unlike the page, a picture cut short is of no use, so the limit goes in as max_body and too
    // large a picture fails whole.
    auto bytes = co_await fetch(**client, *address, 0, avatar_max_bytes);
    if (!bytes) co_return attempt_failed(bytes.error());
    if (!keep(picture_file, *bytes)) journal::write(true, "аватар канала не лёг в кэш");
    journal::write(false, "лента: аватар канала пришёл, " + kib(bytes->size()) + " КБ");
    co_return std::optional<std::string>(lib::image_data_url(std::string_view(*bytes)));
}

}  // namespace drelt::core::feed
