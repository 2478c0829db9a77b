// News articles with the sky of the stored city, and the news pictures cached beside the feed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "drelt/core/astro/kosmos.hpp"
#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/groups/group_service.hpp"
#include "drelt/core/media/media.hpp"
#include "drelt/matrix/http/http_client.hpp"
#include "drelt/matrix/http/url.hpp"

namespace drelt::core::kosmos {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Articles are served from this in-memory map, keyed by slug and stamped with the boot clock, and
// are fetched again once they are too old or the stored city has moved. Pictures come back as data
// URLs: from the folder beside the feed if cached, otherwise through the service, then directly
// from their address. A picture is served only if its address appears in the stored feed or in an
// article held here, so the feed or article has to be loaded before its picture is asked for. The
// mutex guards the map and is released before each network wait, so two simultaneous requests for
// one slug may both fetch, and the later answer stays.
struct Articles {
    std::mutex m;
    std::map<std::string, std::pair<json, std::chrono::milliseconds>> by_slug;
};
Articles& articles() {
    static Articles a;
    return a;
}

// Rounds to a fixed number of decimals: 55.7558 gives "55.76" with two and "55.7558" with four.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A view, not a copy: the string must outlive it and stay unchanged while it is in use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool allowed_picture(const std::string& url) {
    if (auto feed = read_feed())
        for (const auto& post : split_feed(*feed))
            if (image_url(post) == url) return true;
    // Taken only after the feed has been read, so other users of the map don't wait on the disk.
    std::lock_guard lock(articles().m);
    // contains() has to come before the lookup: the entry is const here, and operator[] on a const
    // object requires the key to exist.
    for (const auto& [slug, entry] : articles().by_slug)
        if (entry.first.is_object() && entry.first.contains("article") && image_url(entry.first["article"]) == url)
            return true;
    return false;
}

std::optional<std::string> read_cached(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file counts as not cached, so the picture is downloaded again rather than shown
    // blank.
    if (bytes.empty() || in.bad()) return std::nullopt;
    return bytes;
}

// A failed write only reaches the journal: the caller already has the bytes and still shows the
// picture.
void keep_picture(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // Written whole under the ".part" name first: a short write never becomes the cached picture.
    if (!lib::replace_file(file, fs::path(file).replace_extension("part"), bytes))
        journal::write(true, "картинка астроновостей не легла на диск");
}

}  // namespace

// The slug goes into the direct address without escaping, so only ASCII letters, digits, "-" and
// "_" pass, 1 to 160 of them. A "/", "?" or "%" would change which address is requested.
bool good_slug(const std::string& slug) {
    if (slug.empty() || slug.size() > 160) return false;
    for (char c : slug) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Gives the same two-decimal text that article() stores under "place", such as "55.76,37.62" for
// 55.7558 and 37.6173, or an empty text without a stored city.
std::string place_text() {
    if (!sky::has_city()) return "";
    sky::City city = sky::read_city();
    return fixed(city.lat, 2) + "," + fixed(city.lon, 2);
}

asio::awaitable<Result<json, std::string>> article(std::string slug) {
    if (!good_slug(slug)) co_return fail(std::string(bad_slug_text));
    std::optional<sky::City> place;
    // The city is read once, so the cache key and the query describe the same place even if the
    // city file changes meanwhile.
    if (sky::has_city()) place = sky::read_city();
    const std::string place_now = place ? fixed(place->lat, 2) + "," + fixed(place->lon, 2) : "";
    {
        auto now = sky::boot_now();
        std::lock_guard lock(articles().m);
        if (auto it = articles().by_slug.find(slug); it != articles().by_slug.end()) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.second).count();
            // Both conditions must hold. The place is compared at two decimals, so a move from
            // 55.7558 to 55.7571 still hits the held article, while one to 55.77 fetches a new
            // one.
            if (age <= article_kept_s && lib::json_text(it->second.first, "place") == place_now)
                co_return it->second.first;
        }
    }
    sky::Query query;
    // The request carries four decimals, finer than the two in the cache key; without a city no
    // coordinates are sent.
    if (place) query = {{"lat", fixed(place->lat, 4)}, {"lon", fixed(place->lon, 4)}};
    std::string direct = config::news_api() + "/" + slug;
    if (!query.empty()) direct += "?" + group::form_encode(query);
    if (auto parsed = matrix::http::parse_url(direct); !parsed) co_return fail(parsed.error().describe());

    std::string path = "/kosmos/a/" + slug;
    auto got = co_await via_service(std::move(direct), std::move(path), query);
    if (!got) {
        journal::write(true, "статья астроновостей: " + got.error().chain());
        co_return fail(std::move(got.error().text));
    }
    // Checked before storing, so an answer without an article object is reported as empty and
    // doesn't take a place in the map.
    if (!got->is_object() || !got->contains("article") || !(*got)["article"].is_object())
        co_return fail(std::string(empty_text));
    (*got)["place"] = place_now;
    journal::write(false, "статья астроновостей пришла");
    {
        // Stamped after the answer has arrived, so time spent waiting for it doesn't count towards
        // its age.
        auto now = sky::boot_now();
        std::lock_guard lock(articles().m);
        // The map gets its own copy here, because the return below moves the original away.
        articles().by_slug[slug] = {*got, now};
    }
    co_return std::move(*got);
}

// Looks at the bytes because the address may end in anything. Leading blanks are skipped, so "\n
// <svg" matches; the comparison is case-sensitive, and any XML prolog counts as SVG.
bool is_svg(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\f' ||
                                 bytes[at] == '\r'))
        ++at;
    std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + at, bytes.size() - at);
    return rest.starts_with("<svg") || rest.starts_with("<?xml");
}

std::string svg_data_url(std::span<const std::uint8_t> bytes) {
    return "data:image/svg+xml;base64," + lib::base64(bytes);
}

asio::awaitable<Result<std::string, ChainError>> download_image(lib::ServiceClient& client, std::string url) {
    lib::ServiceRequest request{.url = std::move(url), .max_body = max_picture};
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
        // The client reports errors as plain text, so an oversized body is told from a broken
        // connection by its wording.
        if (reply.error().find(matrix::http::too_large_text) != std::string::npos)
            co_return fail(ChainError{too_big_text, {}});
        co_return fail(ChainError{"нет соединения", reply.error()});
    }
    if (reply->status < 200 || reply->status > 299)
        co_return fail(ChainError{"ответ " + std::to_string(reply->status), {}});
    // Either the announced length or the received body is enough to reject a picture over the
    // limit.
    if (reply->announced_length > max_picture || reply->body.size() > max_picture)
        co_return fail(ChainError{too_big_text, {}});
    co_return std::move(reply->body);
}

// The original bytes are what gets cached; the reduction is repeated on each call, so a changed
// reducer also takes effect on pictures already stored.
asio::awaitable<Result<std::string, std::string>> image(std::string url, lib::ReducePicture reduce,
                                                       asio::any_io_executor blocking) {
    if (!allowed_picture(url)) co_return fail(std::string(unknown_picture_text));
    const fs::path file = cache_dir() / image_file(url);
    std::optional<std::string> bytes = read_cached(file);
    if (!bytes) {
        std::optional<ChainError> relay_failed;
        auto client = lib::service_client(timeout);
        sky::Query pair{{"u", url}};
        auto relay = service_url("/kosmos/img", pair);
        if (!client)
            relay_failed = ChainError{client.error(), {}};
        else if (!relay)
            relay_failed = ChainError{relay.error(), {}};
        else if (auto got = co_await download_image(**client, std::move(*relay)); got)
            bytes = std::move(*got);
        else
            relay_failed = std::move(got.error());
        // Empty bytes here mean relay_failed was set above. Unlike via_service(), any failure of
        // the service, whatever its kind, leads to the direct attempt.
        if (!bytes) {
            journal::write(false, "картинка астроновостей: служба Дрелта не ответила (" + relay_failed->chain() +
                                      ") — напрямую");
            auto own = co_await direct_client();
            if (!own) co_return fail(std::string("нет соединения"));
            if (!matrix::http::parse_url(url)) co_return fail(std::string("неверный адрес картинки"));
            auto got = co_await download_image(**own, url);
            if (!got) co_return fail(std::move(got.error().text));
            bytes = std::move(*got);
        }
        keep_picture(file, *bytes);
    }
    // SVG is vector text, so it skips the bitmap reducer and is returned as it came.
    if (is_svg(bytes_of(*bytes))) co_return svg_data_url(bytes_of(*bytes));
    // The coroutine reaches reduce and bytes through the lambda's captures, so the lambda needs a
    // name that lives until the await below ends; a temporary would be gone while the work still
    // runs.
    auto work = [&]() -> asio::awaitable<std::optional<std::string>> { co_return reduce(bytes_of(*bytes)); };
    std::optional<std::string> webp;
    try {
        // The reduction runs on the blocking executor, so heavy picture work doesn't stall the
        // network; this coroutine waits and then goes on in its own.
        webp = co_await asio::co_spawn(blocking, work(), asio::use_awaitable);
    } catch (const std::exception&) {
        // A throwing reducer is treated like one that returns nothing: the unreduced original is
        // sent instead.
        webp.reset();
    }
    if (!webp) co_return lib::image_data_url(bytes_of(*bytes));
    co_return "data:image/webp;base64," + lib::base64(bytes_of(*webp));
}

}  // namespace drelt::core::kosmos
