// The weather city's file and the weather and place answers, read by their rules.
#include <gtest/gtest.h>

#include "drelt/core/astro/sky.hpp"
#include "astro_support.hpp"

namespace drelt::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Needs a directory with no city file yet, because the first checks read the default before
// anything is written. A bad file is never repaired field by field: one wrong part gives the whole
// default city.
TEST(SkyCity, CityFileCasesReadAsTheCityOrTheDefault) {
    const sky::City moscow = sky::default_city();
    EXPECT_EQ(moscow, (sky::City{"Москва", "", 55.7558, 37.6173}));
    EXPECT_FALSE(sky::has_city());
    EXPECT_EQ(sky::read_city(), moscow) << "no city.json";

    const sky::City kazan{"Казань", "", 55.79, 49.12};
    const sky::City kazan_tat{"Казань", "Татарстан, Россия", 55.79, 49.12};
    struct Case {
        const char* text;
        sky::City want;
    };
    // Key order, unknown keys and trailing white space do not matter, but a stray "x" after the
    // closing brace rejects the text. A region may be absent, which reads as empty, yet a null
    // region is refused. Both coordinates must be JSON numbers: the integer 55 will do, the string
    // "55.79" will not.
    for (const auto& c : std::vector<Case>{
             {R"({"name":"Казань","lat":55.79,"lon":49.12})", kazan},
             {R"({"lon":49.12,"region":"Татарстан, Россия","lat":55.79,"name":"Казань","extra":1})", kazan_tat},
             {"{\"name\":\"Казань\",\"lat\":55.79,\"lon\":49.12}\r\n\t ", kazan},
             {R"({"name":"Казань","lat":55.79,"lon":49.12}x)", moscow},
             {R"({"name":"Казань","lon":49.12})", moscow},
             {R"({"name":"Казань","region":null,"lat":55.79,"lon":49.12})", moscow},
             {R"({"name":"Казань","lat":"55.79","lon":49.12})", moscow},
             {R"({"name":"Казань","lat":55,"lon":49})", sky::City{"Казань", "", 55, 49}},
             {R"(["Казань"])", moscow},
             {"", moscow},
         }) {
        SCOPED_TRACE(c.text);
        test::write_file(sky::city_file(), c.text);
        // True for the broken and the empty texts as well: has_city() tells that a file is there,
        // not that it can be read.
        EXPECT_TRUE(sky::has_city());
        EXPECT_EQ(sky::read_city(), c.want);
    }
    // Later tests share the path, and this test itself expects to start without the file.
    fs::remove(sky::city_file());
}

TEST(SkyCity, WriteIsCompactByteForByteAndReadsBack) {
    const sky::City spb{"Санкт-Петербург", "Ленинградская область, Россия", 59.9386, 30.3141};
    ASSERT_TRUE(sky::write_city(spb));
    EXPECT_EQ(test::read_file(sky::city_file()),
              R"({"name":"Санкт-Петербург","region":"Ленинградская область, Россия","lat":59.9386,"lon":30.3141})");
    EXPECT_EQ(sky::read_city(), spb);
    // In place: a shorter city leaves nothing of the longer one behind.
    ASSERT_TRUE(sky::write_city({"Ор", "", 1, -2.5}));
    // An empty region is still written, and the whole number 1 comes out as 1.0 because the
    // coordinate is held as a double.
    EXPECT_EQ(test::read_file(sky::city_file()), R"({"name":"Ор","region":"","lat":1.0,"lon":-2.5})");
}

// The first write succeeds with no limit in force, so the later failure comes from the size and
// not from the path.
TEST(SkyCity, AShortWriteIsAFailureWithTheSystemsText) {
    ASSERT_TRUE(sky::write_city(sky::default_city()));
    auto written = [&] {
        // The name alone is 102400 bytes against a limit of 65536, so the write cannot finish. The
        // limit lives inside the lambda and is gone before the assertions run and print.
        test::FileSizeLimit limit(64 * 1024);
        return sky::write_city({std::string(100 * 1024, 'x'), "", 1, 2});
    }();
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("File too large"), std::string::npos) << written.error();
}

// 54.96 rounds to 55.0 and loses its ".0", while -0.04 rounds to zero and keeps its sign as "-0".
// 12.25 is an exact tie in binary, and "12.3" shows that ties go away from zero and not to the
// even digit.
TEST(SkyWeather, CoordinatesAreRoundedToOneDecimalInTheirShortestForm) {
    const std::pair<double, const char*> cases[] = {
        {55.7558, "55.8"}, {37.6173, "37.6"}, {54.96, "55"}, {-0.04, "-0"}, {-3.46, "-3.5"},
        {0.05, "0.1"},     {-0.05, "-0.1"},   {180, "180"},  {12.25, "12.3"}, {0, "0"},
    };
    for (const auto& [degrees, text] : cases) EXPECT_EQ(sky::one_decimal(degrees), text) << degrees;
}

TEST(SkyWeather, AnswersAreReadByTheirRules) {
    struct Case {
        const char* answer;
        std::optional<sky::Weather> want;
    };
    // The temperature is the one required field and must be a number. A code that is not an
    // integer, or that is 2^63 and so one past the signed 64-bit range, falls back to 0, while -2
    // is kept. For is_day an absent or fractional value means day, and of the integers 0 and 2
    // both mean night.
    for (const auto& c : std::vector<Case>{
             {R"({"current":{"temperature_2m":-3,"weather_code":71,"is_day":0}})", sky::Weather{-3, 71, false}},
             {R"({"current":{"temperature_2m":4.2}})", sky::Weather{4.2, 0, true}},
             {R"({"current":{"temperature_2m":4.2,"is_day":2}})", sky::Weather{4.2, 0, false}},
             {R"({"current":{"temperature_2m":4.2,"is_day":1.0}})", sky::Weather{4.2, 0, true}},
             {R"({"current":{"temperature_2m":4.2,"is_day":0.5}})", sky::Weather{4.2, 0, true}},
             {R"({"current":{"temperature_2m":1,"weather_code":3.5}})", sky::Weather{1, 0, true}},
             {R"({"current":{"temperature_2m":1,"weather_code":"3"}})", sky::Weather{1, 0, true}},
             {R"({"current":{"temperature_2m":1,"weather_code":9223372036854775808}})", sky::Weather{1, 0, true}},
             {R"({"current":{"temperature_2m":1,"weather_code":-2}})", sky::Weather{1, -2, true}},
             {R"({"current":{}})", std::nullopt},
             {R"({"current":{"temperature_2m":"4"}})", std::nullopt},
             {R"({"current":[1]})", std::nullopt},
             {R"(null)", std::nullopt},
         }) {
        SCOPED_TRACE(c.answer);
        auto got = sky::read_weather(json::parse(c.answer));
        // A refused answer has no value to compare, so the case ends here once its error text is
        // checked.
        if (!c.want) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), sky::no_temperature_text);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->temp, c.want->temp);
        EXPECT_EQ(got->code, c.want->code);
        EXPECT_EQ(got->day, c.want->day);
    }
    // The order temp, code, day is part of the expected text; a default nlohmann object would sort
    // the keys.
    EXPECT_EQ(sky::to_json(sky::Weather{-3, 71, false}).dump(), R"({"temp":-3.0,"code":71,"day":false})");
}

// Region and country are joined with ", ", and an empty, absent or null part is left out together
// with its comma. A null country is therefore accepted here, unlike a null region in the city
// file.
TEST(SkyWeather, PlacesKeepTheServicesOrderAndJoinTheirRegions) {
    auto places = sky::read_places(json::parse(R"({"results":[
        {"name":"Москва","admin1":"Москва","country":"Россия","latitude":55.75,"longitude":37.62},
        {"name":"Питер","admin1":"","country":"Россия","latitude":59.9,"longitude":30},
        {"name":"Нигде","admin1":"Край","latitude":1,"longitude":2},
        {"name":"Ничей","latitude":3,"longitude":4,"country":null},
        {"name":"Без широты","longitude":2},
        {"name":7,"latitude":1,"longitude":2},
        {"name":"Строкой","latitude":"1","longitude":2}
    ]})"));
    // Seven results go in and four stay. The last three are dropped one by one, for no latitude, a
    // numeric name and a latitude given as a string, without spoiling their neighbours.
    ASSERT_EQ(places.size(), 4u);
    EXPECT_EQ(places[0], (sky::City{"Москва", "Москва, Россия", 55.75, 37.62}));
    EXPECT_EQ(places[1], (sky::City{"Питер", "Россия", 59.9, 30}));
    EXPECT_EQ(places[2], (sky::City{"Нигде", "Край", 1, 2}));
    EXPECT_EQ(places[3], (sky::City{"Ничей", "", 3, 4}));
    // A wrong shape at either level, even a list in place of the outer object, gives an empty list
    // and not an exception.
    for (const char* none : {R"({"results":null})", R"({"results":{}})", R"({})", R"([])"})
        EXPECT_TRUE(sky::read_places(json::parse(none)).empty()) << none;
}

}  // namespace
}  // namespace drelt::core
