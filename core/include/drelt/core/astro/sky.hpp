#pragma once
// The weather city the panel lives in (city.json), the weather at a point and the place search, both
// relayed by the helper service without authorization; and the clocks the circle and the news read, so
// tests can move them.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drelt/core/base/chain_error.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::sky {

// --- clocks ---------------------------------------------------------------------------------------------
// Wall time in milliseconds since the epoch (0 before it), elapsed time that keeps counting across a
// suspend (CLOCK_BOOTTIME), and the local date "YYYY-MM-DD". Process-wide; tests replace them.
struct Clocks {
    std::function<std::uint64_t()> wall_ms;
    std::function<std::chrono::milliseconds()> boot;
    std::function<std::string()> today;
};
Clocks& clocks();
std::uint64_t wall_ms();
std::chrono::milliseconds boot_now();
std::string today();

// A failure's text and the boot-clock moment it happened, behind a lock of its own (a leaf).
class RememberedFailure {
public:
    void set(std::string text);
    void clear();
    struct Seen {
        std::string text;
        std::int64_t age_s = 0;  // whole seconds since it was set
    };
    std::optional<Seen> get() const;

private:
    mutable std::mutex m_;
    std::optional<std::pair<std::string, std::chrono::milliseconds>> failure_;
};

// --- the city -------------------------------------------------------------------------------------------
struct City {
    std::string name;
    std::string region;
    double lat = 0;
    double lon = 0;
    bool operator==(const City&) const = default;
};
City default_city();  // Москва, 55.7558, 37.6173
nlohmann::ordered_json to_json(const City& city);
// A record of the declared shape: `name`, `lat`, `lon` required, `region` optional, unknown keys ignored,
// a key of the wrong type refuses the whole record.
std::optional<City> read_city_json(const nlohmann::json& value);

std::filesystem::path city_file();  // city.json in the data folder
bool has_city();                    // city.json is there (its metadata reads)
// The stored city, else the default; never fails and reads the file every time.
City read_city();
// Makes the data folder and writes the compact record over city.json in place.
Result<void, std::string> write_city(const City& city);

// --- requests -------------------------------------------------------------------------------------------
using Query = std::vector<std::pair<std::string, std::string>>;
inline constexpr std::chrono::seconds client_timeout{15};

// One GET to the helper service without authorization: a status 400..599 fails, otherwise the body as
// JSON. Adds no text of its own and journals nothing.
boost::asio::awaitable<Result<nlohmann::json, ChainError>> get_json(std::string path, Query query);

// A coordinate rounded to one decimal, halves away from zero, in its shortest form (55.8, 56, -0).
std::string one_decimal(double degrees);

struct Weather {
    double temp = 0;
    std::int64_t code = 0;
    bool day = true;
};
nlohmann::ordered_json to_json(const Weather& weather);
inline constexpr const char* no_temperature_text = "в ответе нет температуры";
// The weather of the answer's `current`; fails with "в ответе нет температуры".
Result<Weather, std::string> read_weather(const nlohmann::json& answer);
// The `results` of a search answer as cities, in the service's order.
std::vector<City> read_places(const nlohmann::json& answer);

// The commands `weather` and `search_city`: the user text of a failure alone.
boost::asio::awaitable<Result<Weather, std::string>> weather(double lat, double lon);
boost::asio::awaitable<Result<std::vector<City>, std::string>> search_city(std::string q);

}  // namespace drelt::core::sky
