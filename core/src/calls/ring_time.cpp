// How long a call notification may still ring, measured on the homeserver's clock: the span from the
// notification's own times, and the offset between this computer's clock and the server's "date" header.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/calls/ring.hpp"

namespace drelt::core::call {

namespace asio = boost::asio;

// One instance shared by the whole process and open to change: a now_ms set here replaces the
// system clock in local_now.
RingTiming& ring_timing() {
    static RingTiming timing;
    return timing;
}

std::uint64_t local_now() {
    const auto& clock = ring_timing().now_ms;
    const std::int64_t ms = clock ? clock()
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    // A clock before 1970 gives 0, as the cast alone would turn it into an enormous time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// --- the span ------------------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t max_matrix_int = 9007199254740991;  // 2^53 - 1
// In milliseconds, like the other times here: a sender's stamp counts if it is within 20 s of the
// server's, and a ring lasts between 90 and 180 s.
constexpr std::uint64_t sender_clock_trusted = 20'000;
constexpr std::uint64_t span_min = 90'000, span_max = 180'000;

// Stops at the largest value, since a sum that wrapped round to a small number would end the ring
// at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

// With sent 1000000, sender_ts 1005000 and lifetime 120000, the stamps are 5000 apart, so the
// sender's is used: expiry 1125000, span 125000, end 1125000. A lifetime of 30000 gives a span of
// 35000, raised to 90000, and the end is 1090000.
std::uint64_t ring_end(std::uint64_t sent, std::uint64_t sender_ts, std::uint64_t lifetime) {
    const std::uint64_t apart = sender_ts > sent ? sender_ts - sent : sent - sender_ts;
    const std::uint64_t start = apart <= sender_clock_trusted ? sender_ts : sent;
    const std::uint64_t expiry = std::min(saturating_add(start, lifetime), max_matrix_int);
    // An expiry at or before the send time counts as a span of 0 and gets the minimum; subtracting
    // there would wrap.
    const std::uint64_t span = std::clamp(expiry > sent ? expiry - sent : 0, span_min, span_max);
    return saturating_add(sent, span);
}

// --- the date header -----------------------------------------------------------------------------------

namespace {

using Wide = __int128;

// Cuts at any one of the separators and drops empty pieces, so doubled spaces do no harm. The
// pieces are views into the text and live no longer than it does.
std::vector<std::string_view> pieces(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto from = text.find_first_not_of(separators, i);
        if (from == std::string_view::npos) break;
        const auto to = text.find_first_of(separators, from);
        out.push_back(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
        if (to == std::string_view::npos) break;
        i = to;
    }
    return out;
}

// An optional sign, then decimal digits, within signed 64 bits.
std::optional<std::int64_t> whole_number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // One sign was already removed, so a second one, as in "+-5", is refused here, and so is a
    // lone sign.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        // The lowest signed value has no positive counterpart, so it is returned directly rather
        // than negated.
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Days from 1970-01-01 to the first of the month (1-12) in the proleptic Gregorian calendar.
Wide days_to_month(Wide year, int month) {
    // The year is counted from March, which puts the leap day at its very end. For 1 January 1970
    // the year is 1969, era 4, year of era 369 and day of year 306; the day of era is 135080, and
    // 584388 + 135080 - 719468 is 0.
    if (month <= 2) year -= 1;
    const Wide era = (year >= 0 ? year : year - 399) / 400;
    const Wide year_of_era = year - era * 400;
    const int shifted = month > 2 ? month - 3 : month + 9;
    const Wide day_of_year = (153 * shifted + 2) / 5;
    const Wide day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

// Reads "Thu, 01 Jan 1970 00:00:10 GMT" as 10000 ms. The weekday and the zone are not looked at,
// and the month must be spelled exactly as in the table.
std::optional<std::uint64_t> parse_date_header(std::string_view text) {
    const auto parts = pieces(text, " \t\r\n\v\f");
    if (parts.size() < 5) return std::nullopt;
    const auto day = whole_number(parts[1]);
    const auto year = whole_number(parts[3]);
    if (!day || !year) return std::nullopt;
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto found = std::find(months.begin(), months.end(), parts[2]);
    if (found == months.end()) return std::nullopt;
    const int month = static_cast<int>(found - months.begin()) + 1;
    std::vector<std::int64_t> hms;
    for (auto part : pieces(parts[4], ":"))
        if (auto n = whole_number(part)) hms.push_back(*n);
    // Parts that are not numbers were passed over above, so both "12:30" and "12:x:30" fail this
    // count.
    if (hms.size() != 3) return std::nullopt;
    // Wide enough for any input: |days| < 2^65, and every product stays far below 2^127.
    const Wide days = days_to_month(*year, month) + (Wide(*day) - 1);
    const Wide ms = (days * 86400 + Wide(hms[0]) * 3600 + Wide(hms[1]) * 60 + Wide(hms[2])) * 1000;
    if (ms < 0 || ms > Wide(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

std::int64_t clock_offset(std::uint64_t date, std::uint64_t before, std::uint64_t after) {
    // The header has whole seconds, so half a second is added as the average of what was cut off,
    // and the local time is the middle of the request. Date 10000 with before 7000 and after 7400
    // gives 10500 - 7200 = 3300: the server is 3.3 s ahead.
    const Wide offset = Wide(date) + 500 - (Wide(before) + Wide(after)) / 2;
    return static_cast<std::int64_t>(std::clamp(offset, Wide(std::numeric_limits<std::int64_t>::min()),
                                                Wide(std::numeric_limits<std::int64_t>::max())));
}

// --- the server clock ------------------------------------------------------------------------------------

namespace {

// Guards the offset below, which stays empty until a measurement succeeds.
std::mutex clock_m;
std::optional<std::int64_t> clock_value;

bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

std::optional<std::int64_t> server_clock() {
    std::lock_guard g(clock_m);
    return clock_value;
}

void set_server_clock(std::optional<std::int64_t> offset) {
    std::lock_guard g(clock_m);
    clock_value = offset;
}

asio::awaitable<void> measure_server_clock(matrix::Client& client) {
    const std::uint64_t before = local_now();
    auto head = co_await client.head_versions(ring_timing().head_timeout);
    const std::uint64_t after = local_now();
    std::optional<std::uint64_t> date;
    if (head)
        if (auto header = head->header("date"); header && visible_ascii(*header)) date = parse_date_header(*header);
    // On failure the earlier offset, if there is one, stays in use.
    if (!date) {
        journal::write(true, "часы сервера не узнал");
        co_return;
    }
    set_server_clock(clock_offset(*date, before, after));
}

// Without an offset the local time stands in for the server's. The sum is made in the wide type
// and held within range, so a large offset cannot wrap it.
std::uint64_t on_server_clock(std::uint64_t local) {
    const auto offset = server_clock();
    if (!offset) return local;
    const Wide moved = Wide(local) + *offset;
    return moved < 0 ? 0 : static_cast<std::uint64_t>(std::min(moved, Wide(std::numeric_limits<std::uint64_t>::max())));
}

std::uint64_t server_now() { return on_server_clock(local_now()); }

asio::awaitable<std::uint64_t> measured_server_now(matrix::Client& client) {
    // Measures only if no offset is known yet, unlike ring_time_left, which measures for every
    // ring.
    if (!server_clock()) co_await measure_server_clock(client);
    co_return server_now();
}

asio::awaitable<std::uint64_t> ring_time_left(matrix::Client& client, std::uint64_t sent, std::uint64_t sender_ts,
                                              std::uint64_t lifetime) {
    const std::uint64_t end = ring_end(sent, sender_ts, lifetime);
    co_await measure_server_clock(client);
    const std::uint64_t now = server_now();
    // With the end at 1090000 and the server at 1060000, 30000 ms are left. A ring already over
    // gives 0 instead of a wrapped difference.
    co_return end > now ? end - now : 0;
}

}  // namespace drelt::core::call
