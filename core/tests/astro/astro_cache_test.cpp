// The circle cache and the keys and birth it is built on, on this run's scratch data folder.
#include <gtest/gtest.h>

#include "drelt/core/astro/astro.hpp"
#include "astro_support.hpp"

#include <thread>

namespace drelt::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads what save_cache left on disk, past the copy in memory. The last argument turns parser
// exceptions off: a broken file gives a discarded value, which fails the callers' is_object checks
// instead of throwing.
json cache_on_disk() {
    return json::parse(test::read_file(astro::cache_file()), nullptr, false);
}

TEST(AstroKeys, ChartAndReadingKeys) {
    test::SkyClocks clocks;
    // Without a birth the key starts with "-". The city enters only by its coordinates, latitude
    // first, rounded to two decimals; its name plays no part.
    EXPECT_EQ(astro::chart_key(std::nullopt, sky::default_city()), "-|55.76,37.62");
    const sky::City spb{"Санкт-Петербург", "", 59.9386, 30.3141};
    EXPECT_EQ(astro::chart_key(json{{"date", "1990-04-02"}}, spb), R"({"date":"1990-04-02"}|59.94,30.31)");
    // Keys in byte order whatever order they were filled in; a whole float keeps its ".0".
    json birth = json::object();
    birth["tz"] = "Europe/Moscow";
    birth["time"] = "07:30";
    birth["lon"] = 37.0;
    birth["lat"] = 55.7558;
    birth["date"] = "1990-04-02";
    // Rounding at the edges: -0.005 becomes -0.01 and 179.999 becomes 180.00. The birth's own
    // coordinates are not rounded.
    EXPECT_EQ(astro::chart_key(birth, {"x", "", -0.005, 179.999}),
              R"({"date":"1990-04-02","lat":55.7558,"lon":37.0,"time":"07:30","tz":"Europe/Moscow"}|-0.01,180.00)");
    EXPECT_EQ(astro::reading_key(json{{"date", "1990-04-02"}}), R"({"date":"1990-04-02"}|2026-09-21)");
    // The reading key ends with the day where the chart key has the city, so moving the clock by
    // one day is enough to make yesterday's reading stop matching.
    clocks.day = "2026-09-22";
    EXPECT_EQ(astro::reading_key(json{{"date", "1990-04-02"}}), R"({"date":"1990-04-02"}|2026-09-22)");
}

TEST(AstroKeys, BirthFromTheAccountsBirthData) {
    // The longitude is an integer here on purpose; the births expected below have it as 37.0.
    const json place = {{"lat", 55.75}, {"lon", 37}, {"tz", "Europe/Moscow"}, {"name", "Москва"}};
    struct Case {
        json data;
        std::optional<json> want;
    };
    // The place counts as a whole or not at all: without a time zone, with an empty one, or with a
    // latitude given as a string, lat, lon and tz are all dropped, and the time goes with them. An
    // unknown time, "?" or empty, is left out by itself. The date is the one thing required, and
    // it must be a non-empty string, or there is no birth.
    for (const auto& c : std::vector<Case>{
             {{{"date", "1990-04-02"}, {"time", "?"}, {"place", place}},
              json{{"date", "1990-04-02"}, {"lat", 55.75}, {"lon", 37.0}, {"tz", "Europe/Moscow"}}},
             {{{"date", "1990-04-02"}, {"time", "07:30"}, {"place", place}},
              json{{"date", "1990-04-02"}, {"lat", 55.75}, {"lon", 37.0}, {"tz", "Europe/Moscow"}, {"time", "07:30"}}},
             {{{"date", "1990-04-02"}, {"time", ""}, {"place", place}},
              json{{"date", "1990-04-02"}, {"lat", 55.75}, {"lon", 37.0}, {"tz", "Europe/Moscow"}}},
             {{{"date", "1990-04-02"}, {"time", "07:30"}, {"place", {{"lat", 55.75}, {"lon", 37}}}},
              json{{"date", "1990-04-02"}}},
             {{{"date", "1990-04-02"}, {"time", "07:30"}, {"place", {{"lat", "55"}, {"lon", 37}, {"tz", "UTC"}}}},
              json{{"date", "1990-04-02"}}},
             {{{"date", "1990-04-02"}, {"place", {{"lat", 1}, {"lon", 2}, {"tz", ""}}}}, json{{"date", "1990-04-02"}}},
             {{{"date", "1990-04-02"}, {"place", nullptr}}, json{{"date", "1990-04-02"}}},
             {{{"date", "1990-04-02"}}, json{{"date", "1990-04-02"}}},
             {{{"date", ""}, {"time", "07:30"}, {"place", place}}, std::nullopt},
             {{{"date", 19900402}, {"place", place}}, std::nullopt},
             {json::object(), std::nullopt},
         }) {
        SCOPED_TRACE(c.data.dump());
        auto got = astro::chart_birth(c.data);
        // Once both sides agree on having a value, the check of got below also covers the
        // dereference of c.want.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            // Compared as text because json's == holds 37 and 37.0 equal, while the chart key is
            // built from the dump and would differ.
            EXPECT_EQ(got->dump(), c.want->dump());
            if (got->contains("lat")) {
                EXPECT_TRUE((*got)["lat"].is_number_float());
            }
        }
    }
}

// The file is read once per run, and every test runs in a process of its own: one case a test.
class AstroCacheFile : public ::testing::TestWithParam<const char*> {};

TEST_P(AstroCacheFile, AFileThatIsNoObjectStartsEmptyAndTheFirstSaveMakesItOne) {
    test::SkyClocks clocks;
    // The text has to be on disk before the first call into the cache, since later changes to the
    // file would not be read.
    test::write_file(astro::cache_file(), GetParam());
    EXPECT_FALSE(astro::load_cache().chart);
    // Most of the texts mention "k" as the key of a reading, so a loader that rescued part of a
    // broken file would answer true here.
    EXPECT_FALSE(astro::reading_state("k").same);
    astro::store_reading("день", "k", false);
    astro::save_cache();
    json disk = cache_on_disk();
    ASSERT_TRUE(disk.is_object()) << test::read_file(astro::cache_file());
    // The whole object is compared, so nothing of the old text may survive beside the four reading
    // fields.
    EXPECT_EQ(disk, (json{{"reading", "день"}, {"readingAt", clocks.wall}, {"readingFor", "k"}, {"readingPending", false}}));
}
// An array, a bare string, an object cut off in the middle, a complete object with something after
// it, and an empty file.
INSTANTIATE_TEST_SUITE_P(Texts, AstroCacheFile,
                         ::testing::Values("[{\"readingFor\":\"k\"}]", "\"k\"", "{\"readingFor\":\"k\",\"chart\":{\"sky\":",
                                           "{\"readingFor\":\"k\"} x", ""));

TEST(AstroCache, UnknownKeysSurviveASaveAndAFloatAtIsNeverFresh) {
    test::SkyClocks clocks;
    const sky::City city = sky::default_city();
    // The key matches and the time is the present moment, so the float type of "at" is the only
    // thing that can make this chart stale.
    json file = {{"extra", {{"kept", true}}},
                 {"chart", {{"sky", json::object()}}},
                 {"for", astro::chart_key(std::nullopt, city)},
                 {"at", static_cast<double>(clocks.wall)}};
    test::write_file(astro::cache_file(), file.dump());
    EXPECT_TRUE(astro::load_cache().chart);
    EXPECT_FALSE(astro::fresh_chart(city)) << "an `at` written as a float";
    // Storing replaces the chart together with its key and time, and the time is now an integer,
    // which makes the same city fresh again.
    astro::store_chart(json{{"sky", {{"n", 1}}}}, std::nullopt, city);
    EXPECT_TRUE(astro::fresh_chart(city));
    astro::save_cache();
    json disk = cache_on_disk();
    // "extra" is nothing the calls here set, so it must have been carried from the loaded file
    // into the saved one.
    EXPECT_EQ(disk["extra"], (json{{"kept", true}}));
    EXPECT_EQ(disk["for"], "-|55.76,37.62");
    EXPECT_EQ(disk["at"], clocks.wall);
    EXPECT_TRUE(disk["at"].is_number_unsigned());
    // Keys in byte order, compact.
    EXPECT_EQ(test::read_file(astro::cache_file()).rfind(R"({"at":)", 0), 0u);
}

TEST(AstroCache, FreshnessFollowsTheKeyAndTenMinutes) {
    test::SkyClocks clocks;
    const sky::City city = sky::default_city();
    astro::store_chart(json{{"sky", json::object()}}, std::nullopt, city);
    EXPECT_TRUE(astro::fresh_chart(city));
    EXPECT_FALSE(astro::fresh_chart({"Тула", "", 54.19, 37.62})) << "another city, another key";
    astro::set_stored_birth(json{{"date", "1990-04-02"}});
    EXPECT_FALSE(astro::fresh_chart(city)) << "the stored birth is part of the key";
    // Taking the birth away brings back the old key, and the chart is fresh again: a key mismatch
    // hides the chart but does not discard it.
    astro::set_stored_birth(std::nullopt);
    // The limit is exclusive: at 599,999 ms the chart is still fresh, and one more millisecond, a
    // full 600,000, makes it stale.
    clocks.advance(std::chrono::milliseconds(599'999));
    EXPECT_TRUE(astro::fresh_chart(city));
    clocks.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(astro::fresh_chart(city));
    // After 600,000 ms forward and 10,000,000 back, the clock stands 9,400,000 ms before the chart
    // was stored. An unsigned subtraction would wrap to a huge age here.
    clocks.wall -= 10'000'000;  // the chart's `at` lies in the future: age 0
    EXPECT_TRUE(astro::fresh_chart(city));
}

TEST(AstroCache, ThreeHundredSlotsAtMostTheOldestGoFirst) {
    // Fills the cache exactly to its limit, with "at" running from 1000 to 1299, so each new key
    // from here on pushes one slot out.
    for (int i = 0; i < 300; ++i) astro::put_slot("k|" + std::to_string(i) + "|", json{{"at", 1000 + i}});
    // The new slot is itself a candidate for removal: as the 301st with the lowest time, it goes
    // at once and the older ones stay.
    astro::put_slot("k|noat|", json{{"short", "без времени"}});
    EXPECT_FALSE(astro::get_slot("k|noat|")) << "a slot without `at` counts as 0 and goes first";
    EXPECT_TRUE(astro::get_slot("k|0|"));
    astro::put_slot("k|new|", json{{"at", 5000}});
    EXPECT_FALSE(astro::get_slot("k|0|")) << "then the smallest `at`";
    EXPECT_TRUE(astro::get_slot("k|1|"));
    EXPECT_TRUE(astro::get_slot("k|new|"));
    // Ties go in byte order of the key.
    astro::put_slot("k|1|", json{{"at", 1}});
    // Both slots now have "at" 1, and "a" sorts before "k", so the newcomer loses the tie.
    astro::put_slot("a|tie|", json{{"at", 1}});
    EXPECT_FALSE(astro::get_slot("a|tie|"));
    EXPECT_TRUE(astro::get_slot("k|1|"));
    // This time k|1| is the oldest alone, with 1 against 1002 for k|2|.
    astro::put_slot("k|newer|", json{{"at", 6000}});
    EXPECT_FALSE(astro::get_slot("k|1|"));
    EXPECT_TRUE(astro::get_slot("k|2|"));
    astro::save_cache();
    EXPECT_EQ(cache_on_disk()["slots"].size(), 300u);
}

TEST(AstroCache, SlotsThatAreNoObjectTakeNothing) {
    test::write_file(astro::cache_file(), R"({"slots":"текст"})");
    // With a string where the slots belong, the put is dropped without an error, and the foreign
    // value is neither replaced nor lost on the next save.
    astro::put_slot("kind|a|b", json{{"at", 1}});
    EXPECT_FALSE(astro::get_slot("kind|a|b"));
    astro::save_cache();
    EXPECT_EQ(cache_on_disk()["slots"], "текст");
}

TEST(AstroCache, AShortWriteLeavesTheOldFileAndJournalsOnce) {
    test::SkyClocks clocks;
    astro::store_reading("старый", "k", false);
    astro::save_cache();
    const std::string before = test::read_file(astro::cache_file());
    // A chart of 300 KiB cannot fit under the 128 KiB file limit set below, so the write is bound
    // to break off partway.
    astro::store_chart(json{{"sky", {{"big", std::string(300 * 1024, 'x')}}}}, std::nullopt, sky::default_city());
    // Taken right before the failing save, so that only its own journal lines are counted.
    auto mark = test::journal_mark();
    {
        // The limit is held to this block, so the checks after it run without it.
        test::FileSizeLimit limit(128 * 1024);
        astro::save_cache();
    }
    auto lines = test::journal_lines_since(mark);
    EXPECT_EQ(test::count_lines(lines, "! кэш круга не записался"), 1u);
    EXPECT_EQ(test::read_file(astro::cache_file()), before) << "a short write never replaces krug.json";
    // The temporary file shares the cache's name with the extension tmp, and a failed save has to
    // remove it as well.
    EXPECT_FALSE(fs::exists(fs::path(astro::cache_file()).replace_extension("tmp")));
    EXPECT_TRUE(astro::load_cache().chart) << "memory keeps the new chart";
}

TEST(AstroCache, SavesAtOnceNeverMixTheirBytes) {
    test::SkyClocks clocks;
    std::vector<std::thread> threads;
    // Four threads with 50 slots each make 200, below the limit of 300, so no slot may be missing
    // because it was pushed out.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Thread and index make each key unique, and each thread fills its slots with its
                // own letter.
                astro::put_slot("t|" + std::to_string(t) + "|" + std::to_string(i), json{{"at", i}, {"short", std::string(500, 'a' + t)}});
                // Saving after every put makes the threads' saves overlap as much as possible.
                astro::save_cache();
            }
        });
    for (auto& th : threads) th.join();
    json disk = cache_on_disk();
    ASSERT_TRUE(disk.is_object());
    // All 200 must be there, so an earlier snapshot must not land on top of a later one either.
    EXPECT_EQ(disk["slots"].size(), 200u);
}

TEST(AstroCache, TheSignOutForgetsTheAccountsCircle) {
    test::SkyClocks clocks;
    astro::store_chart(json{{"sky", json::object()}, {"natal", json::object()}}, json{{"date", "1990-04-02"}},
                       sky::default_city());
    astro::store_reading("разбор", "k", true);
    astro::set_stored_birth(json{{"date", "1990-04-02"}});
    astro::set_last_failure("упало");
    astro::save_cache();
    // Without a file here, its absence after the sign-out would prove nothing.
    ASSERT_TRUE(fs::exists(astro::cache_file()));
    astro::forget_account();
    EXPECT_FALSE(fs::exists(astro::cache_file()));
    // Memory has to be emptied along with the file; otherwise the old chart would still be served,
    // and the next save would write it back.
    EXPECT_FALSE(astro::load_cache().chart);
    EXPECT_FALSE(astro::load_cache().error);
    EXPECT_FALSE(astro::stored_birth());
    // The same key the reading was stored under, so only forgetting it can give false.
    EXPECT_FALSE(astro::reading_state("k").same);
}

}  // namespace
}  // namespace drelt::core
