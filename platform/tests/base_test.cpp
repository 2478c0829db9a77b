// Random bytes, local time and the XDG base folders (no outside services needed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

TEST(LocalTime, FollowsTheTimeZone) {
    std::optional<std::string> old;
    if (const char* tz = std::getenv("TZ")) old = tz;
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
    setenv("HOME", "not/absolute", 1);
    setenv("XDG_DATA_HOME", "also/not", 1);
    const auto data = user_data_home();
    EXPECT_TRUE(data.empty() || data.is_absolute()) << data;
    EXPECT_TRUE(home_folder().empty() || home_folder().is_absolute());
    home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
    xdg ? setenv("XDG_DATA_HOME", xdg->c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

}  // namespace
