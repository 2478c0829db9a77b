// The antivirus check and the verdict cache of received media.
#include "drelt/core/media/scan.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"

namespace drelt::core::scan {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An optional "+" and decimal digits that fit 64 bits; anything else is no time.
std::optional<std::uint64_t> read_time(std::string_view text) {
    // The plus sign is removed by hand because from_chars does not accept it.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // The digits are already checked, so what can still fail here is a number beyond 64 bits,
    // which from_chars reports as out of range.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A client that cannot be made and a request that fails both come back as an error text, which
// scan_bytes_with turns into an unknown verdict.
asio::awaitable<Result<lib::ServiceReply, std::string>> post_to_service(lib::ServiceRequest request) {
    auto client = lib::service_client(scan_timeout);
    if (!client) co_return fail(client.error());
    co_return co_await (*client)->send(std::move(request));
}

// The static object lasts as long as the process. This matters because scan_bytes_with takes the
// callable by reference and uses it inside a coroutine.
const Post& service_post() {
    static const Post post = post_to_service;
    return post;
}

std::int64_t wall_now_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0, so that written times stay plain digits, as read_time
    // requires.
    return ms < 0 ? 0 : ms;
}

}  // namespace

// Reads the service's answer so that only an explicit "clean" or "infected" counts. A status
// outside 2xx, a broken body, a missing state or an unfamiliar word all give unknown.
ScanVerdict read_answer(const lib::ServiceReply& reply) {
    if (reply.status < 200 || reply.status > 299) {
        journal::write(true, "не проверено: служба ответила " + std::to_string(reply.status));
        return ScanVerdict::unknown();
    }
    // With exceptions switched off, a bad body yields a discarded value, which has to be tested
    // before any other use.
    json answer = json::parse(reply.body, nullptr, false);
    if (answer.is_discarded()) {
        journal::write(true, "не проверено: ответ службы не JSON");
        return ScanVerdict::unknown();
    }
    if (!answer.is_object()) return ScanVerdict::unknown();
    auto state = answer.find("state");
    if (state == answer.end() || !state->is_string()) return ScanVerdict::unknown();
    if (*state == "infected") {
        auto found = answer.find("found");
        // An infected answer without a threat name stays infected and gets a general word in place
        // of the name.
        return ScanVerdict::infected(found != answer.end() && found->is_string() ? found->get<std::string>()
                                                                                 : "вирус");
    }
    if (*state == "clean") return ScanVerdict::clean();
    return ScanVerdict::unknown();
}

asio::awaitable<ScanVerdict> scan_bytes_with(const Post& post, std::string bytes,
                                             std::optional<std::string> token) {
    // Without a token nothing is posted and the verdict is unknown. The same holds for content
    // above the size limit; content of exactly the limit is still sent.
    if (!token || token->empty()) co_return ScanVerdict::unknown();
    if (bytes.size() > max_scan_bytes) co_return ScanVerdict::unknown();
    lib::ServiceRequest request{
        .method = "POST",
        .url = config::service_base() + "/scan",
        .headers = {"Authorization: Bearer " + *token, "Content-Type: application/octet-stream"},
        .body = std::move(bytes),
    };
    auto reply = co_await post(std::move(request));
    if (!reply) {
        journal::write(true, "не проверено: " + reply.error());
        co_return ScanVerdict::unknown();
    }
    co_return read_answer(*reply);
}

asio::awaitable<ScanVerdict> scan_bytes(std::string bytes, std::optional<std::string> token) {
    co_return co_await scan_bytes_with(service_post(), std::move(bytes), std::move(token));
}

// --- verdict texts and the file ------------------------------------------------------------------------

std::optional<ScanVerdict> parse_verdict_text(const std::string& text) {
    // The text is split at the first space only, so a threat name may itself contain spaces. "1700
    // bad:Some Name" gives infected with "Some Name", and "1700 ok" gives clean. A text without a
    // space is no verdict.
    auto blank = text.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    std::string_view word = std::string_view(text).substr(blank + 1);
    if (word.substr(0, 4) == "bad:") return ScanVerdict::infected(std::string(word.substr(4)));
    return ScanVerdict::clean();
}

// Writes the form that parse_verdict_text reads. An unknown verdict must not be passed in, since
// it would be written as "ok"; check_file returns before this point for it.
std::string verdict_text(std::int64_t ms, const ScanVerdict& verdict) {
    return std::to_string(ms) +
           (verdict.kind == ScanVerdict::Kind::infected ? " bad:" + verdict.threat : " ok");
}

// Reads the saved verdicts and drops those that are too old or have no readable time. A missing or
// malformed file gives an empty map.
VerdictMap load_cache(const fs::path& file, std::int64_t now_ms) {
    VerdictMap kept;
    if (file.empty()) return kept;
    std::ifstream in(file, std::ios::binary);
    if (!in) return kept;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return kept;
    // One value that is not a string discards the whole file, which also makes the string access
    // below valid.
    for (const auto& [key, v] : value.items())
        if (!v.is_string()) return kept;
    // The cutoff does not go below zero, so the unsigned comparison holds. If now is kept_ms + 5,
    // the cutoff is 5: an entry stamped 5 stays and one stamped 4 goes.
    const std::int64_t cutoff = now_ms > kept_ms ? now_ms - kept_ms : 0;
    bool dropped = false;
    for (const auto& [key, v] : value.items()) {
        const std::string& verdict = v.get_ref<const std::string&>();
        auto time = read_time(std::string_view(verdict).substr(0, verdict.find(' ')));
        if (time && *time >= static_cast<std::uint64_t>(cutoff))
            kept.emplace(key, verdict);
        else
            dropped = true;
    }
    // The file is rewritten only when something was dropped, so an ordinary load does not touch
    // the disk.
    if (dropped) save_cache(file, kept);
    return kept;
}

void save_cache(const fs::path& file, const VerdictMap& map) {
    if (file.empty()) return;
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // would throw. A threat name comes from outside this process, so its bytes are not taken for
    // granted.
    std::string text = json(map).dump(-1, ' ', false, json::error_handler_t::replace);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// --- the checker -----------------------------------------------------------------------------------------

Checker::Checker(fs::path file, Post post, WallMs wall_ms, Monotonic monotonic)
    : file_(std::move(file)),
      post_(std::move(post)),
      wall_ms_(std::move(wall_ms)),
      monotonic_(std::move(monotonic)) {}

// Loads the file on first use and keeps the map from then on. The caller must hold cache_m_, as
// both users here do.
VerdictMap& Checker::cache() {
    if (!cache_) cache_ = load_cache(file_, wall_ms_());
    return *cache_;
}

std::optional<ScanVerdict> Checker::cached_verdict(const std::string& key) {
    std::lock_guard lock(cache_m_);
    auto& map = cache();
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return parse_verdict_text(it->second);
}

// Asks the cache, then the pause list, and only then the service. Clean and infected verdicts are
// stored on disk, while unknown ones only start a pause in memory, so they can be tried again
// later.
asio::awaitable<ScanVerdict> Checker::check_file(std::string key, std::string bytes,
                                                 std::optional<std::string> token) {
    if (auto cached = cached_verdict(key)) co_return *cached;
    {
        // The lock sits in its own block so that it is released before the coroutine suspends on
        // the scan.
        std::lock_guard lock(pause_m_);
        auto it = pause_.find(key);
        if (it != pause_.end() && monotonic_() - it->second < unknown_pause) co_return ScanVerdict::unknown();
    }
    ScanVerdict verdict = co_await scan_bytes_with(post_, std::move(bytes), std::move(token));
    if (verdict.kind == ScanVerdict::Kind::unknown) {
        std::lock_guard lock(pause_m_);
        // The pause counts from the end of the attempt and uses the monotonic clock, so a change
        // of the system time does not stretch or cut it.
        pause_[key] = monotonic_();
        co_return verdict;
    }
    if (verdict.kind == ScanVerdict::Kind::infected) journal::write(true, "опасный файл: " + verdict.threat);
    std::lock_guard lock(cache_m_);
    auto& map = cache();
    map[key] = verdict_text(wall_ms_(), verdict);
    // The complete map is written after each new verdict, under the same lock that guards the map.
    save_cache(file_, map);
    co_return verdict;
}

Checker& process_checker() {
    // Without a data directory the path is empty. Loading and saving then do nothing, and verdicts
    // last only as long as the process.
    static Checker checker(lib::data_dir().empty() ? fs::path{} : lib::data_dir() / "scan.json",
                           service_post(), wall_now_ms, std::chrono::steady_clock::now);
    return checker;
}

std::optional<ScanVerdict> cached_verdict(const std::string& key) {
    return process_checker().cached_verdict(key);
}

asio::awaitable<ScanVerdict> check_file(std::string key, std::string bytes,
                                        std::optional<std::string> token) {
    return process_checker().check_file(std::move(key), std::move(bytes), std::move(token));
}

}  // namespace drelt::core::scan
