// The circle cache: one JSON object in memory, mirrored in krug.json; the stored birth, the last failure.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include "drelt/core/astro/astro.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"

namespace drelt::core::astro {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The mutex guards both fields. The file is read at first use, so reach the value through loaded()
// and not directly.
struct Cache {
    std::mutex m;
    bool loaded = false;
    json value = json::object();
};
Cache& cache() {
    static Cache c;
    return c;
}

// Never copied out and back in: the members change in place under the lock.
json& loaded(Cache& c) {
    // The caller must hold the cache's mutex.
    if (!c.loaded) {
        // Set before reading, so a missing or damaged file is tried once and then treated as an
        // empty cache.
        c.loaded = true;
        c.value = json::object();
        fs::path file = cache_file();
        std::ifstream in(file, std::ios::binary);
        if (!file.empty() && in) {
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            json parsed = json::parse(text, nullptr, false);
            // Text cut short or a JSON array is ignored; the value stays an object, which the
            // functions below rely on.
            if (!parsed.is_discarded() && parsed.is_object()) c.value = std::move(parsed);
        }
    }
    return c.value;
}

// Serialises work on the file. Where both locks are needed, this one is taken first and the
// cache's second; the reverse order could deadlock.
std::mutex& save_lock() {
    static std::mutex m;
    return m;
}

// This slot starts empty in each process; it is not filled from the cache file.
struct Birth {
    std::mutex m;
    std::optional<json> birth;
};
Birth& birth_slot() {
    static Birth b;
    return b;
}

sky::RememberedFailure& failure_slot() {
    static sky::RememberedFailure f;
    return f;
}

// A non-negative JSON integer, else none.
std::optional<std::uint64_t> whole(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Tested first because the parser holds non-negative integers as unsigned. Integers built in
    // code may be signed and take the next line; -5 and 3.0 give none.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::uint64_t age(std::uint64_t now, std::uint64_t at) {
    // age(900, 1000) is 0 and not a wrapped unsigned number, so an entry stamped in the future
    // counts as new.
    return now > at ? now - at : 0;
}

// Rounds a coordinate, so a small shift of the city does not change the chart's key.
std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

std::string chart_key(const std::optional<json>& birth, const sky::City& city) {
    // The object type keeps its keys sorted, so equal births give equal text. Without a birth,
    // latitude 55.7558 and longitude 37.6173 give "-|55.76,37.62".
    std::string key = birth ? birth->dump(-1, ' ', false, json::error_handler_t::replace) : "-";
    return key + "|" + two_decimals(city.lat) + "," + two_decimals(city.lon);
}

std::string reading_key(const json& birth) {
    // The day is part of the key, so yesterday's reading stops matching by itself.
    return birth.dump(-1, ' ', false, json::error_handler_t::replace) + "|" + sky::today();
}

fs::path cache_file() {
    fs::path base = lib::data_dir();
    // An empty data directory gives an empty path, which the readers and writers below take as "no
    // file"; the cache then lives in memory only.
    return base.empty() ? fs::path{} : base / "krug.json";
}

bool fresh_chart(const sky::City& city) {
    // Made before the cache lock is taken, because stored_birth() takes a lock of its own and the
    // two are not nested.
    std::string key = chart_key(stored_birth(), city);
    std::uint64_t now = sky::wall_ms();
    std::lock_guard lock(cache().m);
    const json& c = loaded(cache());
    auto chart = c.find("chart");
    if (chart == c.end() || !chart->is_object()) return false;
    auto made_for = lib::json_text(c, "for");
    // A chart made for another birth or city is not fresh, however recent it is.
    if (!made_for || *made_for != key) return false;
    auto at = whole(c, "at");
    return at && age(now, *at) < chart_fresh_ms;
}

void store_chart(json chart, const std::optional<json>& birth, const sky::City& city) {
    std::string key = chart_key(birth, city);
    std::uint64_t now = sky::wall_ms();
    // The three members change under one lock, so nobody sees a new chart with the old key or
    // time.
    std::lock_guard lock(cache().m);
    json& c = loaded(cache());
    c["chart"] = std::move(chart);
    c["at"] = now;
    c["for"] = std::move(key);
}

void drop_chart() {
    {
        std::lock_guard lock(cache().m);
        json& c = loaded(cache());
        // Only the chart's members go; readings and slots stay.
        for (const char* key : {"chart", "at", "for"}) c.erase(key);
    }
    // Called after the lock is released: save_cache() takes the same mutex, which is not
    // recursive.
    save_cache();
}

Cached load_cache() {
    Cached out;
    {
        std::lock_guard lock(cache().m);
        const json& c = loaded(cache());
        // The chart is returned whatever its age, so an old one can still be shown; freshness is
        // decided by fresh_chart().
        if (auto chart = c.find("chart"); chart != c.end() && chart->is_object()) out.chart = *chart;
    }
    if (auto f = last_failure()) out.error = f->text;
    return out;
}

std::optional<json> get_slot(const std::string& key) {
    std::lock_guard lock(cache().m);
    const json& c = loaded(cache());
    auto slots = c.find("slots");
    if (slots == c.end() || !slots->is_object()) return std::nullopt;
    auto it = slots->find(key);
    if (it == slots->end()) return std::nullopt;
    // A copy, so it stays valid after the lock is released. Its age is left for the caller to
    // judge.
    return *it;
}

void put_slot(const std::string& key, json value) {
    std::lock_guard lock(cache().m);
    json& c = loaded(cache());
    if (!c.contains("slots")) c["slots"] = json::object();
    json& slots = c["slots"];
    if (!slots.is_object()) return;
    slots[key] = std::move(value);
    // A loop, because the file may have brought in more slots than the limit.
    while (slots.size() > max_slots) {
        // The oldest goes first; a slot without a whole `at` counts as 0; ties go in key order, which is
        // the object's own order.
        auto oldest = slots.end();
        std::uint64_t oldest_at = std::numeric_limits<std::uint64_t>::max();
        for (auto it = slots.begin(); it != slots.end(); ++it) {
            std::uint64_t at = whole(*it, "at").value_or(0);
            // Strictly less, so the first of equals is kept as the candidate: with times 50, 20
            // and 20 in key order, the second slot is removed.
            if (at < oldest_at) {
                oldest_at = at;
                oldest = it;
            }
        }
        slots.erase(oldest);
    }
}

ReadingState reading_state(const std::string& key) {
    std::lock_guard lock(cache().m);
    const json& c = loaded(cache());
    ReadingState s;
    // A missing "readingFor" compares as unequal. The other fields are filled even when the key
    // differs, so callers must look at this flag first.
    s.same = lib::json_text(c, "readingFor") == key;
    auto pending = c.find("readingPending");
    s.pending = pending != c.end() && pending->is_boolean() && pending->get<bool>();
    s.at = whole(c, "readingAt").value_or(0);
    s.text = lib::json_text(c, "reading").value_or("");
    return s;
}

void store_reading(const std::string& text, const std::string& key, bool pending) {
    std::uint64_t now = sky::wall_ms();
    // Text, key, flag and time are written under one lock, so reading_state() never pairs one
    // reading's text with another's key.
    std::lock_guard lock(cache().m);
    json& c = loaded(cache());
    c["reading"] = text;
    c["readingFor"] = key;
    c["readingPending"] = pending;
    c["readingAt"] = now;
}

std::optional<json> stored_birth() {
    std::lock_guard lock(birth_slot().m);
    return birth_slot().birth;
}

void set_stored_birth(std::optional<json> birth) {
    std::lock_guard lock(birth_slot().m);
    birth_slot().birth = std::move(birth);
}

void set_last_failure(std::string text) {
    failure_slot().set(std::move(text));
}

void clear_last_failure() {
    failure_slot().clear();
}

std::optional<Failure> last_failure() {
    auto seen = failure_slot().get();
    if (!seen) return std::nullopt;
    return Failure{std::move(seen->text), seen->age_s};
}

void save_cache() {
    // Held through the write, so two saves cannot finish out of order and leave an older copy in
    // the file.
    std::lock_guard saving(save_lock());
    std::string text;
    {
        std::lock_guard lock(cache().m);
        // The text is made under the cache lock but written after its release, so readers do not
        // wait for the disk.
        text = loaded(cache()).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    fs::path file = cache_file();
    // The temporary name is krug.tmp, beside krug.json. A failed save is only logged; the data in
    // memory stays valid.
    bool saved = !file.empty() && lib::replace_file(file, fs::path(file).replace_extension("tmp"), text);
    if (!saved) journal::write(true, "кэш круга не записался");
}

void forget_account_reading();  // astro.cpp: the reading counter

void forget_account() {
    {
        // Waits for a running save to finish and holds off the next one; otherwise a save begun
        // earlier could write the old account's data back after the removal.
        std::lock_guard saving(save_lock());
        {
            std::lock_guard lock(cache().m);
            // Marked as loaded so that the old file is not read back in, even if removing it
            // fails.
            cache().loaded = true;
            cache().value = json::object();
        }
        fs::path file = cache_file();
        std::error_code ec;
        if (!file.empty()) {
            // The error_code overload does not throw, and a file that is already absent is no
            // error.
            fs::remove(file, ec);
            fs::remove(fs::path(file).replace_extension("tmp"), ec);
        }
    }
    // The state outside the cache object is cleared too, after the file lock is released.
    set_stored_birth(std::nullopt);
    clear_last_failure();
    forget_account_reading();
}

}  // namespace drelt::core::astro
