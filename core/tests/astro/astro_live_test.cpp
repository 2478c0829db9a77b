// The circle's commands over real HTTPS against the fake helper service, as accounts of the test
// homeserver: who may see astrology, the birth sent with the chart, one fetch at a time, the pause after a
// failure, the reading's schedule, the texts' week, and the sign-out that forgets the account's circle.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "drelt/core/account/account_sections.hpp"
#include "drelt/core/account/signout.hpp"
#include "drelt/core/astro/astro.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "astro_support.hpp"

namespace drelt::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// Commands run on `core`, while the fake service's controls and its request log are looked up by
// `who.user_id`. The sign-out test builds the pair by hand to seat a second user on a used core.
struct Signed {
    ts::Account who;
    std::shared_ptr<Core> core;
};

// Tests register accounts of their own, so a user's request log starts empty and the counts are
// totals, not differences. The environment overrides sit in optionals because their values are
// known only in SetUp.
class AstroLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DRELT_TEST_FAKE") || !std::getenv("DRELT_TEST_HS"))
            GTEST_SKIP() << "needs the homeserver and the fake service (tests/env/session)";
        fake_ = ts::fake_service();
        base_.emplace("DRELT_SERVICE_URL", fake_);
        ca_.emplace("DRELT_CA_FILE", ts::test_ca());
    }

    // The client is put in before the core is handed out, so the first command already finds a
    // token. The prefix matters: the tests expect the circle to be on for "owner" accounts and off
    // for "plain" ones.
    static Signed account(const std::string& prefix) {
        Signed s{ts::register_user(prefix), Core::create({})};
        auto client = std::make_shared<test::MemoryClient>();
        client->token = s.who.access_token;
        test::run(s.core->put_client(client));
        return s;
    }

    // A failed ASSERT leaves only this helper, not the test that called it; the failure is
    // recorded and the caller carries on.
    void control(const std::string& path, const json& body) {
        auto r = ts::http(fake_ + path, {.method = "POST", .body = body.dump(), .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }
    void birth(const Signed& s, json data) {
        control("/_test/account/other", {{"user", s.who.user_id}, {"section", "birth"}, {"data", std::move(data)}, {"now", true}});
    }
    // One request uses the answer up: after a queued 502 the very next call succeeds. `body`
    // travels as text, so it may be empty or lack the usual fields.
    void next_answer(const Signed& s, const std::string& method, const std::string& path, long status,
                     const std::string& body) {
        control("/_test/account/next",
                {{"user", s.who.user_id}, {"method", method}, {"path", path}, {"status", status}, {"body", body}});
    }
    // What the account sent to the circle's paths: "METHOD url body".
    std::vector<std::string> sent(const Signed& s) {
        auto r = ts::http(fake_ + "/_test/account/seen?user=" + ts::url_escape(s.who.user_id), {.ca_file = ts::test_ca()});
        EXPECT_EQ(r.status, 200) << r.error;
        std::vector<std::string> out;
        for (const auto& e : r.json()) {
            std::string url = e["url"];
            // Other paths are dropped, so requests that have nothing to do with the circle cannot
            // upset the counts. A request without a body still ends in the separating space, hence
            // the trailing space in expected GET lines.
            if (url.starts_with("/astro/") || url.starts_with("/account"))
                out.push_back(e["method"].get<std::string>() + " " + url + " " + e["body"].get<std::string>());
        }
        return out;
    }
    std::size_t sent_to(const Signed& s, const std::string& part) {
        std::size_t n = 0;
        for (const auto& line : sent(s))
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }

    // On an error it records a failure and returns null instead of stopping the test. Indexing
    // that null by key gives null again, so a chained `["chart"]["sky"]` fails its check rather
    // than crashing.
    static json krug(const Signed& s, bool force, bool peek = false) {
        auto got = test::run(astro::krug(*s.core, force, peek));
        EXPECT_TRUE(got) << got.error();
        return got ? *got : json();
    }
    static json reading(const Signed& s) {
        auto got = test::run(astro::krug_reading(*s.core));
        EXPECT_TRUE(got) << got.error();
        return got ? json::parse(got->dump()) : json();
    }

    std::string fake_;
    std::optional<test::ScopedEnv> base_, ca_;
};

const json moscow_place = {{"lat", 55.7558}, {"lon", 37.6173}, {"tz", "Europe/Moscow"}, {"name", "Москва"}};

TEST_F(AstroLive, AstrologyIsOffWithoutOwnerOrTheFeature) {
    auto plain = account("plain");
    // No mix of the flags gets past the off answer, not even force. The whole dump is compared, so
    // an extra key such as a null chart would fail too.
    for (auto [force, peek] : {std::pair{false, false}, {true, false}, {true, true}, {false, true}}) {
        auto got = krug(plain, force, peek);
        EXPECT_EQ(got.dump(), R"({"on":false})") << force << peek;
    }
    EXPECT_TRUE(sent(plain).empty()) << "neither the account nor the chart is asked";
    EXPECT_FALSE(fs::exists(astro::cache_file()));

    // The feature "astro" turns it on for an account that owns nothing; a longer text does not.
    auto admin = account("owner");
    auto fan = account("fan");
    auto feature = [&](const char* name, bool on) {
        auto r = ts::http(fake_ + "/admin/feature", {.method = "POST",
                                                     .body = json{{"user", fan.who.user_id}, {"feature", name}, {"on", on}}.dump(),
                                                     .token = admin.who.access_token,
                                                     .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body;
    };
    feature("astrology", true);
    EXPECT_EQ(krug(fan, false, true).dump(), R"({"on":false})");
    feature("astro", true);
    // The peek above already made this core look at the account while only the longer name was
    // set. Forgetting the identity makes the next call look again instead of relying on what it
    // remembers.
    test::run(fan.core->forget_identity());
    EXPECT_EQ(krug(fan, false, true).dump(), R"({"chart":null,"error":null,"on":true})") << "peek with an empty cache";
    EXPECT_TRUE(sent(fan).empty()) << "peek asks nothing";
}

TEST_F(AstroLive, TheBirthSentWithTheChart) {
    auto owner = account("owner");
    struct Case {
        json data;
        const char* body;
        const char* line;
    };
    // A birth is sent only if it has a date. With "?" as the time, just the time is left out; a
    // place without `tz` drops both the place and the time 07:30; an empty date drops the whole
    // birth. `here` stays in each case, as it comes from the city and not from the birth.
    for (const auto& c : std::vector<Case>{
             {{{"date", "1990-04-02"}, {"time", "?"}, {"place", moscow_place}},
              R"({"birth":{"date":"1990-04-02","lat":55.7558,"lon":37.6173,"tz":"Europe/Moscow"},"here":{"lat":55.7558,"lon":37.6173}})",
              "есть"},
             {{{"date", "1990-04-02"}, {"time", "07:30"}, {"place", {{"lat", 55.7558}, {"lon", 37.6173}}}},
              R"({"birth":{"date":"1990-04-02"},"here":{"lat":55.7558,"lon":37.6173}})", "есть"},
             {{{"date", ""}, {"time", "07:30"}, {"place", moscow_place}}, R"({"here":{"lat":55.7558,"lon":37.6173}})",
              "нет"},
         }) {
        SCOPED_TRACE(c.data.dump());
        birth(owner, c.data);
        auto mark = test::journal_mark();
        auto got = krug(owner, true);
        EXPECT_TRUE(got["chart"]["sky"].is_object());
        EXPECT_EQ(got["error"], nullptr);
        auto lines = sent(owner);
        // The size is unsigned, so `size() - 2` on a shorter list would wrap round and read out of
        // bounds; the ASSERT stops first.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "GET /account?since=0 ");
        EXPECT_EQ(lines.back(), std::string("POST /astro/chart ") + c.body);
        auto journal = test::journal_lines_since(mark);
        EXPECT_EQ(test::count_lines(journal, std::string("круг: данные рождения в аккаунте ") + c.line), 1u);
        EXPECT_EQ(test::count_lines(journal, std::string(c.line) == "есть" ? "круг пришёл, со своей картой" : "круг пришёл"), 1u);
    }
    // The chart on disk carries the key of the birth and the city it was made for.
    json disk = json::parse(test::read_file(astro::cache_file()));
    // This is the state after the third case: "-" stands where a birth would be, and the city is
    // rounded to two decimals, 55.7558 to 55.76 and 37.6173 to 37.62.
    EXPECT_EQ(disk["for"], "-|55.76,37.62");
    EXPECT_TRUE(disk["chart"]["sky"].is_object());
}

// Birth data entered on this computer reaches the very next look at the circle, not one ten minutes on.
TEST_F(AstroLive, BirthDataEnteredHereIsInTheNextChart) {
    auto owner = account("owner");
    birth(owner, json::object());
    ASSERT_TRUE(krug(owner, true)["chart"]["sky"].is_object());
    ASSERT_EQ(sent(owner).back(), R"(POST /astro/chart {"here":{"lat":55.7558,"lon":37.6173}})");
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 1u);
    krug(owner, false);
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 1u) << "a fresh chart is not asked again";

    // The stored chart is still fresh and the next call is not forced, so the second request has
    // to come from the changed birth. It carries the date alone, as no time or place was entered.
    auto written = test::run(settings::set_birth(*owner.core, "date", "1990-04-02"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(krug(owner, false)["chart"]["sky"].is_object());
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 2u);
    EXPECT_EQ(sent(owner).back(),
              R"(POST /astro/chart {"birth":{"date":"1990-04-02"},"here":{"lat":55.7558,"lon":37.6173}})");
}

TEST_F(AstroLive, TwoCallsAtOnceMakeOneRequestPair) {
    auto owner = account("owner");
    ASSERT_TRUE(test::run(owner.core->identity()));
    asio::io_context io;
    // Without the guard `run()` would return as soon as it found no work, possibly before the
    // coroutines are spawned.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    // The pointer is taken by value, so the coroutine frame keeps the core alive across
    // suspensions, and nothing is captured, so the lambda object need not outlive the call. An
    // error comes back as text and shows in the failed comparison.
    auto call = [](std::shared_ptr<Core> core) -> asio::awaitable<std::string> {
        auto got = co_await astro::krug(*core, false, false);
        co_return got ? (*got)["chart"].is_object() ? "chart" : "none" : got.error();
    };
    auto a = asio::co_spawn(io, call(owner.core), asio::use_future);
    auto b = asio::co_spawn(io, call(owner.core), asio::use_future);
    EXPECT_EQ(a.get(), "chart");
    EXPECT_EQ(b.get(), "chart");
    // Both results are in, so the guard may go; only after that can `run()` return and the joins
    // finish.
    work.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent_to(owner, "GET /account"), 1u);
    EXPECT_EQ(sent_to(owner, "POST /astro/chart"), 1u);
}

TEST_F(AstroLive, AFailurePausesFetchingForAMinuteForceAndANewCityDoNot) {
    // Set up before the first call, so that the times the circle notes come from these clocks. The
    // object must live as long as calls are made, since the clock functions read its fields.
    test::SkyClocks clocks;
    auto owner = account("owner");
    ASSERT_TRUE(krug(owner, false)["chart"].is_object());
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 1u);
    EXPECT_TRUE(krug(owner, false)["chart"].is_object());
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 1u) << "fresh for ten minutes";

    // At exactly 600 s the chart stops being fresh, so the unforced call below does ask, and meets
    // the queued 500.
    clocks.advance(600s);
    next_answer(owner, "POST", "/astro/chart", 500, R"({"error":"Круг сломался"})");
    auto mark = test::journal_mark();
    auto failed = krug(owner, false);
    EXPECT_EQ(failed["error"], "Круг сломался");
    EXPECT_TRUE(failed["chart"]["sky"].is_object()) << "the previous chart stays";
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "! круг не загрузился: Круг сломался"), 1u);
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 2u);

    clocks.advance(59s);
    EXPECT_EQ(krug(owner, false)["error"], "Круг сломался");
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 2u) << "59 s after a failure nothing is asked";
    EXPECT_EQ(krug(owner, false, true)["error"], "Круг сломался") << "the failure stays in every answer";
    clocks.advance(1s);
    EXPECT_EQ(krug(owner, false)["error"], nullptr);
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 3u) << "at 60 s it asks again, and a success clears the failure";

    next_answer(owner, "POST", "/astro/chart", 502, "");
    EXPECT_EQ(krug(owner, true)["error"], "служба ответила 502");
    EXPECT_EQ(krug(owner, true)["error"], nullptr) << "force asks at once";
    EXPECT_EQ(sent_to(owner, "/astro/chart"), 5u);

    // Status 200 without a chart still counts as a failure, and a fixed text is reported rather
    // than the one in the answer.
    next_answer(owner, "POST", "/astro/chart", 200, R"({"error":"нет неба"})");
    EXPECT_EQ(krug(owner, true)["error"], astro::no_chart_text);
    // The pause has run out, yet the chart from the forced success above is just 60 s old, so
    // nothing is asked and nothing clears the error.
    clocks.advance(60s);
    EXPECT_EQ(krug(owner, false)["error"], astro::no_chart_text) << "a fresh chart keeps the failure's text";
    EXPECT_EQ(krug(owner, true)["error"], nullptr);
    const std::size_t before = sent_to(owner, "/astro/chart");
    EXPECT_EQ(krug(owner, false)["error"], nullptr);
    EXPECT_EQ(sent_to(owner, "/astro/chart"), before) << "fresh again";
    // The chart is fresh and the next call is not forced, so the request follows from the key
    // alone: its latitude goes from 55.76 to 54.19, while the longitude stays 37.62.
    ASSERT_TRUE(sky::write_city({"Тула", "", 54.1931, 37.6173}));
    krug(owner, false);
    EXPECT_EQ(sent_to(owner, "/astro/chart"), before + 1) << "a new city is a new key";
    EXPECT_EQ(sent(owner).back(), R"(POST /astro/chart {"here":{"lat":54.1931,"lon":37.6173}})");
    EXPECT_EQ(json::parse(test::read_file(astro::cache_file()))["for"], "-|54.19,37.62");
}

TEST_F(AstroLive, TheReadingIsAskedNineTimes20SecondsApartThenEveryTenMinutes) {
    test::SkyClocks clocks;
    auto owner = account("owner");
    EXPECT_EQ(reading(owner), nullptr) << "no birth known before the circle fetched the account";
    // This changes only the account on the service; the `krug` call after it brings the birth into
    // the core, and from then on a reading can be asked for.
    birth(owner, {{"date", "1990-04-02"}, {"time", "07:30"}, {"place", moscow_place}});
    krug(owner, true);
    auto asked = [&] { return sent_to(owner, "POST /astro/reading"); };

    auto first = reading(owner);
    EXPECT_EQ(first, (json{{"pending", true}, {"text", "Разбор дня №1"}}));
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(sent(owner).back(),
              R"(POST /astro/reading {"birth":{"date":"1990-04-02","lat":55.7558,"lon":37.6173,"time":"07:30","tz":"Europe/Moscow"}})");
    // Each round ends exactly 20 s after the request before it. For n = 2: at 19,999 ms the first
    // text comes again and the count is 1; one millisecond later the second request goes out. The
    // loop ends with nine requests, 160 s after the first.
    for (int n = 2; n <= 9; ++n) {
        clocks.advance(19'999ms);
        EXPECT_EQ(reading(owner)["text"], "Разбор дня №" + std::to_string(n - 1));
        EXPECT_EQ(asked(), static_cast<std::size_t>(n - 1));
        clocks.advance(1ms);
        EXPECT_EQ(reading(owner)["text"], "Разбор дня №" + std::to_string(n));
        EXPECT_EQ(asked(), static_cast<std::size_t>(n));
    }
    // Measured from the ninth request: nothing is asked at 20,000 ms or at 599,999 ms, and the
    // last millisecond completes 600,000 and brings the tenth.
    clocks.advance(20s);
    reading(owner);
    EXPECT_EQ(asked(), 9u) << "after nine provisional answers, ten minutes";
    clocks.advance(579'999ms);
    reading(owner);
    EXPECT_EQ(asked(), 9u);
    clocks.advance(1ms);
    EXPECT_EQ(reading(owner)["text"], "Разбор дня №10");
    EXPECT_EQ(asked(), 10u);

    // A failure answers the day's provisional reading.
    clocks.advance(600s);
    next_answer(owner, "POST", "/astro/reading", 500, R"({"error":"занято"})");
    auto mark = test::journal_mark();
    EXPECT_EQ(reading(owner), (json{{"pending", true}, {"text", "Разбор дня №10"}}));
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "! разбор дня не пришёл: занято"), 1u);

    // A new local day: a new key, asked at once, nine quick asks again; a final reading is kept.
    control("/_test/astro/reading", {{"user", owner.who.user_id}, {"final_after", 2}});
    // Wall and boot time stand still here, so the request comes from the date in the key and not
    // from waiting. The quick pace starts over as well: the next request is due after 20 s, not
    // ten minutes.
    clocks.day = "2026-09-22";
    EXPECT_EQ(reading(owner), (json{{"pending", true}, {"text", "Разбор дня №1"}}));
    clocks.advance(20s);
    mark = test::journal_mark();
    EXPECT_EQ(reading(owner), (json{{"pending", false}, {"text", "Разбор дня №2"}}));
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "разбор дня пришёл"), 1u);
    const std::size_t final_asks = asked();
    clocks.advance(3600s);
    EXPECT_EQ(reading(owner)["pending"], false);
    EXPECT_EQ(asked(), final_asks);
    json disk = json::parse(test::read_file(astro::cache_file()));
    EXPECT_EQ(disk["reading"], "Разбор дня №2");
    EXPECT_EQ(disk["readingPending"], false);
    EXPECT_TRUE(disk["readingFor"].get<std::string>().ends_with("|2026-09-22"));
}

TEST_F(AstroLive, TextsLastAWeekAndAnUnwritableCacheStillAnswers) {
    test::SkyClocks clocks;
    auto owner = account("owner");
    auto text = [&](const char* kind, const char* k1, const char* k2) {
        return test::run(astro::krug_text(*owner.core, kind, k1, k2));
    };
    auto first = text("chertog", "5", "");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->dump(), json({{"at", clocks.wall}, {"full", "chertog/5/: полностью"}, {"short", "chertog/5/: коротко"}}).dump());
    EXPECT_EQ(sent(owner).back(), "GET /astro/text?kind=chertog&key1=5&key2= ");
    // The slot's key joins the kind and both keys with "|"; an empty second key still leaves its
    // bar.
    EXPECT_TRUE(astro::get_slot("chertog|5|"));

    clocks.advance(std::chrono::hours(7 * 24) - 1ms);
    ASSERT_TRUE(text("chertog", "5", ""));
    EXPECT_EQ(sent_to(owner, "/astro/text"), 1u) << "six days and 23:59:59.999 later: the cached slot";
    clocks.advance(1ms);
    ASSERT_TRUE(text("chertog", "5", ""));
    EXPECT_EQ(sent_to(owner, "/astro/text"), 2u) << "seven days later: asked again";

    next_answer(owner, "GET", "/astro/text", 200, R"({"slot":{"short":"только коротко"}})");
    auto only_short = text("planet", "mars", "aries");
    ASSERT_TRUE(only_short);
    EXPECT_EQ((*only_short)["short"], "только коротко");
    EXPECT_EQ((*only_short)["full"], nullptr);

    next_answer(owner, "GET", "/astro/text", 503, "");
    auto mark = test::journal_mark();
    // Makes the slot fetched above older than a week, so the call has to ask and gets the queued
    // 503. The caller receives a fixed text, and the status goes to the journal.
    clocks.advance(std::chrono::hours(8 * 24));
    auto failed = text("planet", "mars", "aries");
    ASSERT_FALSE(failed) << "a stale slot is not offered instead";
    EXPECT_EQ(failed.error(), astro::no_text_text);
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "! трактовка не пришла: служба ответила 503"), 1u);

    // The cache cannot be written: journalled, and the answers come from memory.
    const fs::path tmp = fs::path(astro::cache_file()).replace_extension("tmp");
    // A directory with something in it takes the temporary file's name, so that name can neither
    // be opened for writing nor be removed like a plain file.
    fs::create_directories(tmp / "blocked");
    mark = test::journal_mark();
    auto unwritten = text("house", "1", "");
    ASSERT_TRUE(unwritten) << unwritten.error();
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "! кэш круга не записался"), 1u);
    const std::size_t asks = sent_to(owner, "/astro/text");
    EXPECT_EQ(*text("house", "1", ""), *unwritten);
    EXPECT_EQ(sent_to(owner, "/astro/text"), asks) << "answered from memory";
    fs::remove_all(tmp);
}

TEST_F(AstroLive, NobodySignedInAsksNothing) {
    auto core = Core::create({});
    for (auto got : {test::run(astro::krug(*core, true, false)), test::run(astro::krug(*core, false, true))}) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), not_signed_in);
    }
    auto reading = test::run(astro::krug_reading(*core));
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error(), not_signed_in);
    auto text = test::run(astro::krug_text(*core, "k", "1", "2"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), not_signed_in);
}

TEST_F(AstroLive, TheNextAccountSeesNothingOfThePreviousCircle) {
    test::SkyClocks clocks;
    auto a = account("owner");
    birth(a, {{"date", "1990-04-02"}, {"time", "07:30"}, {"place", moscow_place}});
    ASSERT_TRUE(krug(a, true)["chart"]["natal"].is_object());
    ASSERT_TRUE(reading(a).is_object());
    ASSERT_TRUE(fs::exists(astro::cache_file()));

    // A restart of the same account keeps the cache: it is on disk.
    EXPECT_TRUE(json::parse(test::read_file(astro::cache_file()))["chart"]["natal"].is_object());

    test::run(settings::wipe_session(a.core, "выход из аккаунта"));
    EXPECT_FALSE(fs::exists(astro::cache_file()));

    // B signs in on the same core.
    auto b_who = ts::register_user("owner");
    // Only the client changes and the core stays, so whatever it still held of the first account
    // could surface now. The clock has not moved either, so a leftover chart would count as fresh.
    auto client = std::make_shared<test::MemoryClient>();
    client->token = b_who.access_token;
    test::run(a.core->put_client(client));
    Signed b{b_who, a.core};
    EXPECT_EQ(krug(b, false, true).dump(), R"({"chart":null,"error":null,"on":true})");
    // The second account has not been fetched yet, so no birth is known and the answer is null
    // without a request. A birth kept from before would be sent at this point.
    EXPECT_EQ(reading(b), nullptr);
    EXPECT_EQ(sent_to(b, "/astro/reading"), 0u) << "the previous birth never goes out under the new token";
    auto fetched = krug(b, false);
    EXPECT_FALSE(fetched["chart"].contains("natal"));
}

}  // namespace
}  // namespace drelt::core
