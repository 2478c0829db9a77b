#pragma once
// The circle: the chart of the day's sky (and of the account's birth) from the helper service, the day's
// reading and the interpretation texts of the wheel, and the circle cache behind them (krug.json).
//
// The chart itself is opaque here: the core checks that it has an object `sky` and hands it on.
//   auto answer = co_await astro::krug(core, /*force=*/false, /*peek=*/false);  // KrugAnswer
//
// Locks: the chart lock (an AsyncMutex, one fetch of `krug` at a time) is held across its two requests;
// the cache, the stored birth, the last failure and the reading counter each have their own short thread
// lock, held only inside one accessor. Saving takes the save lock first and the cache lock inside it, so
// the newest snapshot is the one that lands, and no two saves share krug.tmp.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "drelt/core/astro/sky.hpp"
#include "drelt/core/base/chain_error.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::astro {

inline constexpr std::chrono::seconds service_timeout{40};
inline constexpr const char* no_chart_text = "Плинвар не отдала круг.";
inline constexpr const char* no_text_text = "Трактовка не пришла";
inline constexpr std::uint64_t chart_fresh_ms = 600'000;
inline constexpr std::int64_t failure_pause_s = 60;
inline constexpr std::uint64_t slot_fresh_ms = 604'800'000;  // 7 days
inline constexpr std::size_t max_slots = 300;
inline constexpr int reading_asks = 9;
inline constexpr std::uint64_t reading_soon_ms = 20'000;
inline constexpr std::uint64_t reading_late_ms = 600'000;

// One JSON request to the helper service with the token: GET without a body, POST with one. The error's
// text is the answer's `error`, "служба ответила N", or "Служба Дрелта не ответила" over the transport's
// cause.
boost::asio::awaitable<Result<nlohmann::json, ChainError>> service_request(std::string token, std::string path,
                                                                          sky::Query query,
                                                                          std::optional<nlohmann::json> body);

// The birth sent with a chart request from the account's birth data: `date` alone, or with `lat`, `lon`,
// `tz` and a known `time`; none without a date.
std::optional<nlohmann::json> chart_birth(const nlohmann::json& data);

// The birth's compact JSON (or "-") and the city's coordinates with two decimals: -|55.76,37.62.
std::string chart_key(const std::optional<nlohmann::json>& birth, const sky::City& city);
// The birth's compact JSON and the local date.
std::string reading_key(const nlohmann::json& birth);

// --- the circle cache ------------------------------------------------------------------------------------
std::filesystem::path cache_file();  // krug.json in the data folder
bool fresh_chart(const sky::City& city);
void store_chart(nlohmann::json chart, const std::optional<nlohmann::json>& birth, const sky::City& city);
// The birth data changed on this computer: the chart made with the old one goes, so the next look at the
// circle asks the account and the chart again instead of waiting for the cached one to age.
void drop_chart();
struct Cached {
    std::optional<nlohmann::json> chart;
    std::optional<std::string> error;
};
Cached load_cache();
std::optional<nlohmann::json> get_slot(const std::string& key);
void put_slot(const std::string& key, nlohmann::json value);
struct ReadingState {
    bool same = false;
    bool pending = false;
    std::uint64_t at = 0;
    std::string text;
};
ReadingState reading_state(const std::string& key);
void store_reading(const std::string& text, const std::string& key, bool pending);
std::optional<nlohmann::json> stored_birth();
void set_stored_birth(std::optional<nlohmann::json> birth);
void set_last_failure(std::string text);
void clear_last_failure();
struct Failure {
    std::string text;
    std::int64_t age_s = 0;
};
std::optional<Failure> last_failure();
// Writes the cache to krug.tmp and moves it over krug.json; a failure is the error line
// "кэш круга не записался" and nothing else.
void save_cache();
// The sign-out's part: the circle cache in memory and on disk, the stored birth, the last failure and the
// reading counter go, so the next account starts with none of them.
void forget_account();

// --- commands --------------------------------------------------------------------------------------------
// `krug`: {on:false} alone when astrology is off for the account, else {chart, error, on:true}.
boost::asio::awaitable<Result<nlohmann::json, std::string>> krug(Core& core, bool force, bool peek);
// `krug_reading`: {text, pending}, or null without a known birth.
boost::asio::awaitable<Result<nlohmann::ordered_json, std::string>> krug_reading(Core& core);
// `krug_text`: the slot {at, full, short} of kind|k1|k2.
boost::asio::awaitable<Result<nlohmann::json, std::string>> krug_text(Core& core, std::string kind,
                                                                     std::string k1, std::string k2);

}  // namespace drelt::core::astro
