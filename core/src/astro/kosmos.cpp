// The astrology news feed: the request routine of every news request, the kosmos folder and `kosmos`.
#include "drelt/core/astro/kosmos.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "drelt/core/base/async_mutex.hpp"
#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/groups/group_service.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/http/http_client.hpp"
#include "drelt/matrix/http/url.hpp"

namespace drelt::core::kosmos {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Every news request first goes through the configured service and falls back to the news API
// directly, unless the service's reply refuses it outright. feed() runs the whole cycle: it takes
// this mutex, decides whether a request is due, fetches, writes feed.json, deletes pictures the
// new feed no longer names, and answers with whatever is on disk. A failed round leaves the stored
// feed in place and puts its reason in the shared failure slot, which also holds back the next
// attempt for a while. The path helpers return an empty path when there is no data folder, and the
// code that uses them treats that as "nothing stored".
AsyncMutex& feed_lock() {
    static AsyncMutex m;
    return m;
}

// The remembered feed failure.
sky::RememberedFailure& failure_slot() {
    static sky::RememberedFailure f;
    return f;
}

// Holds back automatic requests for failure_pause_s seconds after a failure, so a dead connection
// isn't tried on each call. The age comes from the boot clock, so changing the wall clock doesn't
// shorten or stretch the pause.
bool failure_recent() {
    auto seen = failure_slot().get();
    return seen && seen->age_s < failure_pause_s;
}

// feed.json was changed less than 30 minutes before the wall clock's now.
bool feed_fresh() {
    std::error_code ec;
    auto changed = fs::last_write_time(feed_path(), ec);
    // A missing file and an empty path both end here, so without a stored feed the answer is "not
    // fresh" and a request follows.
    if (ec) return false;
    auto at = std::chrono::file_clock::to_sys(changed);
    auto at_s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    auto now_s = static_cast<std::int64_t>(sky::wall_ms() / 1000);
    // A change time ahead of the clock counts as stale; otherwise a clock set back by a day would
    // keep the feed "fresh" for that whole day. A file changed at second 1000 is fresh at 1600 and
    // stale at 999.
    return at_s <= now_s && now_s - at_s < feed_fresh_s;
}

std::string status_text(long status) {
    return "ответ " + std::to_string(status);
}

}  // namespace

// The empty base is passed on as an empty path: joining "kosmos" to it would give a relative path
// and put the cache in the working directory.
fs::path cache_dir() {
    fs::path base = lib::data_dir();
    return base.empty() ? fs::path{} : base / "kosmos";
}

fs::path feed_path() {
    fs::path dir = cache_dir();
    return dir.empty() ? fs::path{} : dir / "feed.json";
}

// Parsing runs without exceptions, so a missing, cut-off or non-object file gives nullopt and
// callers treat it as no feed at all.
std::optional<json> read_feed() {
    fs::path file = feed_path();
    if (file.empty()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Flattens the feed in a fixed order: the single "week" object, then the "upcoming" and "past"
// lists. Parts that are absent or of the wrong type are skipped, and a post present in two parts
// appears twice.
std::vector<json> split_feed(const json& feed) {
    std::vector<json> posts;
    if (!feed.is_object()) return posts;
    if (auto week = feed.find("week"); week != feed.end() && week->is_object()) posts.push_back(*week);
    for (const char* key : {"upcoming", "past"})
        if (auto list = feed.find(key); list != feed.end() && list->is_array())
            for (const auto& post : *list) posts.push_back(post);
    return posts;
}

// Pruning and the check on requested pictures both read the address here, so they agree on which
// posts have a picture. Anything but an https address counts as no picture.
std::optional<std::string> image_url(const json& post) {
    auto url = lib::json_text(post, "imageUrl");
    if (!url || url->size() < 8 || !url->starts_with("https://")) return std::nullopt;
    return url;
}

// Derives the cache name from the address alone with 64-bit FNV-1a, so the same address finds the
// same file after a restart. Changing the scheme orphans the stored pictures, and the next prune
// removes them.
std::string image_file(const std::string& url) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Bytes are taken as unsigned: a signed char above 0x7f would be sign-extended before the XOR
    // and give non-ASCII addresses another name.
    for (unsigned char c : url) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // Sixteen zero-padded hex digits and the closing null fill this exactly.
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    std::string lower;
    for (char c : url) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Only the end of the address counts: "a.SVG" gives ".svg", while "a.svg?v=1" gives ".img".
    // The suffix doesn't decide how the picture is shown; image() looks at the bytes.
    return std::string(name) + (lower.ends_with(".svg") ? ".svg" : ".img");
}

// Removes each plain file in the folder that is neither feed.json nor a picture of this feed,
// leftover temporary files included. Pictures known only from an article go too and are downloaded
// again when next asked for.
void prune_pictures(const json& feed) {
    std::set<std::string> keep{"feed.json"};
    for (const auto& post : split_feed(feed))
        if (auto url = image_url(post)) keep.insert(image_file(*url));
    std::error_code ec;
    fs::directory_iterator it(cache_dir(), ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // A separate code for each entry, so one file that can't be removed doesn't end the walk
        // through ec.
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) continue;
        if (keep.count(it->path().filename().string())) continue;
        fs::remove(it->path(), entry_ec);
    }
}

// Ignores the age: the text stays visible after the retry pause has run out, until a feed is
// stored or a newer failure replaces it.
std::optional<std::string> last_error() {
    auto seen = failure_slot().get();
    if (!seen) return std::nullopt;
    return std::move(seen->text);
}

Result<std::string, std::string> service_url(const std::string& path, const sky::Query& query) {
    auto url = group::service_address(config::service_base(), path, query);
    if (!url) return fail(std::string("неверный адрес службы"));
    // Parsed here only to turn a malformed address into an error text before a request is built;
    // the address itself is returned unchanged.
    auto parsed = matrix::http::parse_url(*url);
    if (!parsed) return fail(parsed.error().describe());
    return *url;
}

asio::awaitable<Result<std::shared_ptr<lib::ServiceClient>, std::string>> direct_client() {
    std::vector<std::string> extra;
    if (std::string file = config::news_test_ca_file(); !file.empty()) {
        std::ifstream in(file, std::ios::binary);
        // A configured but unreadable certificate file is an error rather than a quiet return to
        // the system roots, which would surface later as a puzzling TLS failure.
        if (!in) co_return fail("нет файла " + file);
        extra.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    matrix::http::HttpSettings settings;
    // The extra certificates are added to the system's trust roots and don't replace them.
    settings.trust = matrix::http::TlsTrust::system_and(std::move(extra));
    settings.request_timeout = std::chrono::duration_cast<matrix::http::Millis>(timeout);
    settings.https_only = true;
    auto http = matrix::http::HttpClient::create(co_await asio::this_coro::executor, std::move(settings));
    if (!http) co_return fail(http.error().describe());
    co_return lib::client_over(std::move(*http), timeout);
}

// Sorts replies into data, a final refusal and a failure worth another route. Status 200 with
// success true gives the data; 404 with success false is final and carries the reply's own error
// text; 502 with an HTML page is not final and reads "ответ 502".
asio::awaitable<Result<json, NewsError>> get_json(lib::ServiceClient& client, std::string url) {
    lib::ServiceRequest request{.url = std::move(url)};
    auto reply = co_await client.send(std::move(request));
    // The client reads the body whole with the answer, so a broken body shows here too.
    if (!reply) co_return fail(NewsError{{"нет соединения", reply.error()}, false});
    json value = json::parse(reply->body, nullptr, false);
    // A body that isn't JSON becomes null, so the checks below need no special case and the status
    // alone describes the failure.
    if (value.is_discarded()) value = nullptr;
    const json* success = value.is_object() && value.contains("success") ? &value["success"] : nullptr;
    bool ok = success && success->is_boolean() && success->get<bool>();
    // Not simply the opposite of ok: when "success" is absent or not a boolean, both flags are
    // false and the failure is not final.
    bool refused = success && success->is_boolean() && !success->get<bool>();
    if (reply->status >= 200 && reply->status <= 299 && ok) {
        const json* data = matrix::api::field(value, "data");
        // A success without "data" still succeeds, with null, so callers have to check the shape
        // themselves.
        co_return data ? *data : json(nullptr);
    }
    if (refused) {
        auto error = lib::json_text(value, "error");
        co_return fail(NewsError{{error && !error->empty() ? *error : status_text(reply->status), {}}, true});
    }
    co_return fail(NewsError{{status_text(reply->status), {}}, false});
}

// The direct address must arrive complete with its query, because path and query are used only for
// the service address.
asio::awaitable<Result<json, ChainError>> via_service(std::string direct, std::string path, sky::Query query) {
    std::optional<ChainError> relay_failed;
    auto client = lib::service_client(timeout);
    auto url = service_url(path, query);
    if (!client)
        relay_failed = ChainError{client.error(), {}};
    else if (!url)
        relay_failed = ChainError{url.error(), {}};
    else {
        auto got = co_await get_json(**client, std::move(*url));
        if (got) co_return std::move(*got);
        // A refusal is a real answer, so it goes back to the caller and the direct route isn't
        // tried.
        if (got.error().final) co_return fail(std::move(got.error().error));
        relay_failed = std::move(got.error().error);
    }
    // Each branch that reaches this line has set relay_failed, which the dereference relies on.
    journal::write(false, "астроновости: служба Дрелта не ответила (" + relay_failed->chain() + ") — напрямую");
    auto own = co_await direct_client();
    if (!own) co_return fail(ChainError{"нет соединения", own.error()});
    auto got = co_await get_json(**own, std::move(direct));
    // The caller gets the direct route's error; the service's own failure is kept only in the
    // journal.
    if (!got) co_return fail(std::move(got.error().error));
    co_return std::move(*got);
}

asio::awaitable<ordered_json> feed(bool force) {
    // Held until the coroutine ends, across the network wait too. A second caller therefore waits,
    // then finds the fresh file or the recent failure and sends nothing, unless it forces a
    // request.
    auto held = co_await feed_lock().lock();
    bool fresh = feed_fresh() || failure_recent();
    if (force || !fresh) {
        std::string path = "/kosmos";
        auto got = co_await via_service(config::news_api(), std::move(path), sky::Query{});
        std::optional<std::string> failed;
        if (!got)
            failed = got.error().chain();
        else if (!got->is_object())
            failed = empty_text;
        if (failed) {
            journal::write(true, "астроновости: " + *failed);
            failure_slot().set(*failed);
        } else {
            journal::write(false, "астроновости: статей " + std::to_string(split_feed(*got).size()));
            std::error_code ec;
            fs::create_directories(cache_dir(), ec);
            fs::path file = feed_path();
            auto written = file.empty() ? Result<void, std::string>(fail(std::string("нет папки данных")))
                                        : lib::replace_file(file, fs::path(file).replace_extension("tmp"),
                                                            got->dump(-1, ' ', false, json::error_handler_t::replace));
            prune_pictures(*got);
            if (written) {
                // Cleared only once the feed is on disk, since the stored copy is what callers are
                // given.
                failure_slot().clear();
            } else {
                // The card would wait on an old or empty feed without a word: say why.
                journal::write(true, "астроновости не легли на диск");
                failure_slot().set("астроновости не легли на диск");
            }
        }
    }
    ordered_json out;
    // Read back from disk even after a failure, so the answer can hold an older feed together with
    // the reason it wasn't renewed; with nothing stored, "feed" is null.
    auto stored = read_feed();
    out["feed"] = stored ? ordered_json(*stored) : ordered_json(nullptr);
    auto error = last_error();
    out["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    co_return out;
}

}  // namespace drelt::core::kosmos
