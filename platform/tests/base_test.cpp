// Random bytes, local time and the XDG base folders (no outside services needed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drelt/platform/folders.hpp"
#include "drelt/platform/local_time.hpp"
#include "drelt/platform/random.hpp"

namespace {

using namespace drelt::platform;

TEST(RandomBytes, GivesTheCountAskedAndDiffersBetweenCalls) {
    auto none = random_bytes(0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    auto big = random_bytes(1 << 20);  // longer than one getrandom call may give
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->size(), 1u << 20);
}

// Fails outright, so random_hex has to fall back to counter_bytes.
drelt::Result<std::vector<std::uint8_t>, std::string> refused(std::size_t) {
    return drelt::fail(std::string("getrandom: ENOSYS"));
}

// Succeeds with too few bytes: 16 asked gives 8 zeros, 1 asked gives none. random_hex has to
// notice the size, since the result itself is ok.
drelt::Result<std::vector<std::uint8_t>, std::string> short_read(std::size_t count) {
    return std::vector<std::uint8_t>(count / 2, 0);
}

bool lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomHex, IsTwiceTheCountInLowerHexWhateverTheSource) {
    for (RandomSource source : {RandomSource{random_bytes}, RandomSource{refused}, RandomSource{short_read}}) {
        // 8 and 16 end on a word boundary of counter_bytes; 12 stops mid-word, and 33 starts a
        // fifth word for its last byte.
        for (std::size_t count : {1u, 4u, 8u, 12u, 16u, 33u}) {
            const std::string id = random_hex(count, source);
            EXPECT_EQ(id.size(), 2 * count);
            EXPECT_TRUE(lower_hex(id)) << id;
        }
    }
    EXPECT_EQ(random_hex(0), "");
}

// A source that refuses (or reads short) must still never hand out the same id twice, nor one
// made of a constant, even from many threads at once.
TEST(RandomHex, NeverRepeatsWhenTheSourceFails) {
    for (RandomSource source : {RandomSource{refused}, RandomSource{short_read}, RandomSource{random_bytes}}) {
        // Counts start at 8 because the counter's unique word fills the first eight bytes; a
        // shorter id keeps just part of it and could repeat.
        for (std::size_t count : {8u, 12u, 16u}) {
            constexpr int threads = 4, each = 5000;
            std::vector<std::vector<std::string>> made(threads);
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    // Each thread appends to its own list, and made is sized before the threads
                    // start, so no lock is needed.
                    for (int i = 0; i < each; ++i) made[t].push_back(random_hex(count, source));
                });
            for (auto& th : pool) th.join();
            std::set<std::string> seen;
            for (auto& list : made) seen.insert(list.begin(), list.end());
            // The set drops duplicates, so one repeat among the 20000 ids makes it smaller.
            EXPECT_EQ(seen.size(), std::size_t{threads * each}) << "count " << count;
            // An all-zero id would mean that the zeros of short_read were used.
            EXPECT_EQ(seen.count(std::string(2 * count, '0')), 0u);
        }
    }
}

TEST(LocalTime, FollowsTheTimeZone) {
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> old;
    if (const char* tz = std::getenv("TZ")) old = tz;
    // POSIX writes the offset with the sign reversed: MSK-3 is three hours ahead of UTC, so moment
    // 0 reads as 03:00 locally.
    setenv("TZ", "MSK-3", 1);
    tzset();
    auto tm = local_time(0);
    ASSERT_TRUE(tm.has_value());
    EXPECT_EQ(tm->tm_hour, 3);
    EXPECT_EQ(tm->tm_year, 70);
    auto utc = utc_time(0);
    ASSERT_TRUE(utc.has_value());
    EXPECT_EQ(utc->tm_hour, 0);
    if (old)
        setenv("TZ", old->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Folders, NeverRelative) {
    std::optional<std::string> home, xdg;
    if (const char* v = std::getenv("HOME")) home = v;
    if (const char* v = std::getenv("XDG_DATA_HOME")) xdg = v;
    // With both values relative, the lookup goes past them to the password database, whose answer
    // may be empty on an account without a home.
    setenv("HOME", "not/absolute", 1);
    setenv("XDG_DATA_HOME", "also/not", 1);
    const auto data = user_data_home();
    EXPECT_TRUE(data.empty() || data.is_absolute()) << data;
    EXPECT_TRUE(home_folder().empty() || home_folder().is_absolute());
    home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
    xdg ? setenv("XDG_DATA_HOME", xdg->c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

}  // namespace
