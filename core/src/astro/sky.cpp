// The weather city, the weather and the place search; the clocks of the circle and the news.
#include "drelt/core/astro/sky.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/base/service_client.hpp"
#include "drelt/core/groups/group_service.hpp"
#include "base/text.hpp"

namespace drelt::core::sky {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// --- clocks ---------------------------------------------------------------------------------------------

namespace {

// The stored city, the weather and the place search share one shape: a request to the configured
// service, then a tolerant reader that turns its JSON into plain values. The city lives in one
// small JSON file, and a missing or unreadable record gives way to a built-in default, so callers
// always have coordinates to work with. Time is taken through one table of replaceable clocks: the
// wall clock for comparing with file times, the boot clock for ages. The remembered failure is
// stamped with the boot clock and guarded by its own mutex, so it can be set and read from
// different threads.
std::uint64_t system_wall_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// This clock also runs while the device sleeps and isn't moved by date changes, which makes it fit
// for ages. 12 s and 345678901 ns give 12345 ms.
std::chrono::milliseconds system_boot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

// Returned as a changeable reference: wall_ms(), boot_now() and today() call through it, so
// replacing an entry redirects them all. The table has no lock, so replace entries before other
// threads read the time.
Clocks& clocks() {
    static Clocks c{system_wall_ms, system_boot, [] { return journal::today(); }};
    return c;
}
std::uint64_t wall_ms() {
    return clocks().wall_ms();
}
std::chrono::milliseconds boot_now() {
    return clocks().boot();
}
std::string today() {
    return clocks().today();
}

// A new failure overwrites the previous one and restarts its age, which also restarts any pause
// measured from it.
void RememberedFailure::set(std::string text) {
    auto now = boot_now();
    std::lock_guard lock(m_);
    failure_.emplace(std::move(text), now);
}

void RememberedFailure::clear() {
    std::lock_guard lock(m_);
    failure_.reset();
}

std::optional<RememberedFailure::Seen> RememberedFailure::get() const {
    // Read before locking, so the clock call doesn't lengthen the time the mutex is held.
    auto now = boot_now();
    std::lock_guard lock(m_);
    if (!failure_) return std::nullopt;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - failure_->second).count();
    // Another thread may store a later stamp between the clock reading and the lock, which makes
    // the age negative: now at 5000 ms against a stamp of 7000 ms gives -2, reported as 0.
    return Seen{failure_->first, std::max<std::int64_t>(0, age)};
}

// --- the city -------------------------------------------------------------------------------------------

City default_city() {
    return {"Москва", "", 55.7558, 37.6173};
}

// Writes the same keys read_city_json() expects, so a saved city can be read back; rename them in
// both places or existing records stop loading.
ordered_json to_json(const City& city) {
    ordered_json out;
    out["name"] = city.name;
    out["region"] = city.region;
    out["lat"] = city.lat;
    out["lon"] = city.lon;
    return out;
}

// Name and both coordinates are required, and whole numbers are accepted as coordinates. The
// region may be absent, but one that isn't a string rejects the whole record.
std::optional<City> read_city_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto name = value.find("name"), lat = value.find("lat"), lon = value.find("lon");
    if (name == value.end() || lat == value.end() || lon == value.end()) return std::nullopt;
    if (!name->is_string() || !lat->is_number() || !lon->is_number()) return std::nullopt;
    City city{name->get<std::string>(), "", lat->get<double>(), lon->get<double>()};
    if (auto region = value.find("region"); region != value.end()) {
        if (!region->is_string()) return std::nullopt;
        city.region = region->get<std::string>();
    }
    return city;
}

fs::path city_file() {
    fs::path base = lib::data_dir();
    return base.empty() ? fs::path{} : base / "city.json";
}

// Tests only that the file exists, not that it parses. read_city() can't answer this question,
// because it returns the default city both when nothing is stored and when the record is
// unreadable.
bool has_city() {
    std::error_code ec;
    fs::path file = city_file();
    return !file.empty() && fs::exists(fs::status(file, ec));
}

// Doesn't fail: no data folder, no file, broken JSON and a record of the wrong shape all lead to
// the default city. Callers that must know whether the user chose a city ask has_city() first.
City read_city() {
    fs::path file = city_file();
    if (file.empty()) return default_city();
    std::ifstream in(file, std::ios::binary);
    if (!in) return default_city();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only blanks, tabs and line ends may follow the record.
    auto end = text.find_last_not_of(" \t\r\n");
    // A file of nothing but blanks becomes an empty text, which fails to parse and so also gives
    // the default.
    text.resize(end == std::string::npos ? 0 : end + 1);
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return default_city();
    return read_city_json(value).value_or(default_city());
}

Result<void, std::string> write_city(const City& city) {
    fs::path file = city_file();
    if (file.empty()) return fail(std::string("нет папки данных"));
    std::error_code ec;
    // A folder that already exists is not an error here, so a failure means it really couldn't be
    // made.
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
    // Invalid UTF-8 in a name is replaced on output; the default handler would throw from dump()
    // instead of giving the caller a Result.
    return lib::write_in_place(file, to_json(city).dump(-1, ' ', false, json::error_handler_t::replace));
}

// --- requests -------------------------------------------------------------------------------------------

asio::awaitable<Result<json, ChainError>> get_json(std::string path, Query query) {
    // This route has no direct fallback, unlike the news requests: if the service can't be
    // reached, the caller gets the failure.
    auto url = group::service_address(config::service_base(), path, query);
    if (!url) co_return fail(ChainError{"неверный адрес службы", {}});
    auto client = lib::service_client(client_timeout);
    if (!client) co_return fail(ChainError{client.error(), {}});
    // Named first: GCC 12 frees a braced temporary of a co_await's arguments twice.
    lib::ServiceRequest request{.url = std::move(*url)};
    auto reply = co_await (*client)->send(std::move(request));
    if (!reply) co_return fail(ChainError{reply.error(), {}});
    // Only 4xx and 5xx count as refusals by status; any other reply is judged by whether its body
    // is JSON.
    if (reply->status >= 400 && reply->status <= 599)
        co_return fail(ChainError{"служба ответила " + std::to_string(reply->status), {}});
    // A literal null is valid JSON and passes, so the readers below check the shape of the value
    // themselves.
    json value = json::parse(reply->body, nullptr, false);
    if (value.is_discarded()) co_return fail(ChainError{"ответ не JSON", {}});
    co_return value;
}

// Used for coordinates in the weather request: 55.7558 becomes 557.558, then 558, then "55.8".
// Nearby places thus send the same query.
std::string one_decimal(double degrees) {
    double rounded = std::round(degrees * 10) / 10;  // std::round takes halves away from zero
    char buf[64];
    // Writes the shortest form with a point whatever the locale, so a whole value has no decimal:
    // 10.0 gives "10".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

ordered_json to_json(const Weather& weather) {
    ordered_json out;
    // JSON has no notation for NaN or infinity, so such a temperature is written as null.
    out["temp"] = std::isfinite(weather.temp) ? ordered_json(weather.temp) : ordered_json(nullptr);
    out["code"] = weather.code;
    out["day"] = weather.day;
    return out;
}

namespace {

// A JSON integer as a signed 64-bit number; none for a fraction, another type or a value beyond the range.
std::optional<std::int64_t> as_i64(const json& v) {
    // Must come first: the library also reports unsigned values as integers, and the plain
    // conversion below would turn one above the signed maximum into a negative number.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

// Only the temperature is required. A missing or unusable weather code or day flag falls back to a
// default and doesn't lose the whole reading.
Result<Weather, std::string> read_weather(const json& answer) {
    json current = answer.is_object() ? answer.value("current", json()) : json();
    // Anything but an object is swapped for an empty one, so a malformed answer ends in the same
    // "no temperature" error as an incomplete one.
    if (!current.is_object()) current = json::object();
    auto temp = current.find("temperature_2m");
    if (temp == current.end() || !temp->is_number()) return fail(std::string(no_temperature_text));
    Weather w;
    w.temp = temp->get<double>();
    if (auto code = current.find("weather_code"); code != current.end()) w.code = as_i64(*code).value_or(0);
    if (auto day = current.find("is_day"); day != current.end()) {
        // 1.0 still reads as daylight; an absent, fractional or non-numeric flag counts as day.
        std::optional<std::int64_t> flag = as_i64(*day);
        if (!flag && day->is_number_float() && day->get<double>() == 1.0) flag = 1;
        // 1 and 1.0 mean day, 0 and 2 mean night, and 0.5 leaves no flag and so means day.
        w.day = !flag || *flag == 1;
    }
    return w;
}

// Skips unusable entries one by one and keeps the order of the rest. A malformed answer gives an
// empty list, the same as a search without matches.
std::vector<City> read_places(const json& answer) {
    std::vector<City> out;
    if (!answer.is_object()) return out;
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_array()) return out;
    for (const auto& r : *results) {
        if (!r.is_object()) continue;
        auto name = r.find("name"), lat = r.find("latitude"), lon = r.find("longitude");
        if (name == r.end() || !name->is_string() || lat == r.end() || !lat->is_number() || lon == r.end() ||
            !lon->is_number())
            continue;
        std::string region;
        // Joins whichever parts are present: "Bavaria" and "Germany" give "Bavaria, Germany", a
        // country alone gives just "Germany", and neither leaves the region empty.
        for (const char* key : {"admin1", "country"}) {
            auto part = lib::json_text(r, key);
            if (!part || part->empty()) continue;
            if (!region.empty()) region += ", ";
            region += *part;
        }
        out.push_back({name->get<std::string>(), std::move(region), lat->get<double>(), lon->get<double>()});
    }
    return out;
}

asio::awaitable<Result<Weather, std::string>> weather(double lat, double lon) {
    // Named first, as above.
    Query query{{"lat", one_decimal(lat)}, {"lon", one_decimal(lon)}};
    std::string path = "/sky/weather";
    auto answer = co_await get_json(std::move(path), std::move(query));
    // Folds both kinds of failure, no answer and an answer without a temperature, into one result;
    // the branches below still tell them apart for the journal.
    Result<Weather, std::string> out = answer ? read_weather(*answer) : fail(answer.error().text);
    if (!answer)
        journal::write(true, "погода не пришла: " + answer.error().chain());
    else if (!out)
        journal::write(true, "погода не пришла: " + out.error());
    else
        journal::write(false, "погода пришла, код " + std::to_string(out->code));
    co_return out;
}

asio::awaitable<Result<std::vector<City>, std::string>> search_city(std::string q) {
    // The text is trimmed but not checked for being empty, so a blank search still sends a
    // request; callers that don't want that must stop it beforehand.
    Query query{{"q", chat::text::trim(q)}, {"n", "30"}};
    std::string path = "/sky/search";
    auto answer = co_await get_json(std::move(path), std::move(query));
    if (!answer) co_return fail(answer.error().text);
    co_return read_places(*answer);
}

}  // namespace drelt::core::sky
