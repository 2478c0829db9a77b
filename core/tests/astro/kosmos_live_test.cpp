// The weather, the place search and the astrology news over real HTTPS against the fake helper service and
// the fake news service, each test in a scope of its own (a path prefix both fakes strip). "The helper
// service does not answer" is a closed port.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>

#include "drelt/core/astro/kosmos.hpp"
#include "drelt/core/astro/sky.hpp"
#include "drelt/core/groups/group_service.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "astro_support.hpp"

namespace drelt::core {
namespace {

namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// Stops at the open bracket because the reason follows it. Tests search for this beginning, and
// one cuts the bracket off to add its own.
constexpr const char* relay_line = "астроновости: служба Дрелта не ответила (";

// The scope is part of both service addresses, so the requests and queued answers of one test do
// not mix with another's. The environment decides where the core connects, which lets a test take
// the relay down and bring it back between two calls.
class KosmosLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DRELT_TEST_FAKE_NEWS")) GTEST_SKIP() << "needs the fake services (tests/env/session)";
        scope_ = ts::unique_name("k");
        fake_ = ts::fake_service();
        news_ = ts::fake_news() + "/t/" + scope_;
        ca_.emplace("DRELT_CA_FILE", ts::test_ca());
        news_ca_.emplace("DRELT_TEST_NEWS_CA", ts::test_ca());
        news_url_.emplace("DRELT_NEWS_URL", news_ + "/api/kosmos");
        service_up();
    }
    void service_up() { service_.emplace("DRELT_SERVICE_URL", fake_ + "/t/" + scope_); }
    // A request to this address does not reach the fake, so a failed relay attempt leaves no entry
    // in `seen()`. The controls keep working, since they go to `fake_` itself.
    void service_down() { service_.emplace("DRELT_SERVICE_URL", "https://127.0.0.1:1/t/" + scope_); }

    void control(const std::string& path, json body) {
        body["scope"] = scope_;
        auto r = ts::http(fake_ + path, {.method = "POST", .body = body.dump(), .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }
    void next(const std::string& server, const std::string& path, json answer) {
        answer["server"] = server;
        answer["path"] = path;
        control("/_test/scope/next", std::move(answer));
    }
    // "server url" of every request of this scope, in order.
    std::vector<std::string> seen() {
        auto r = ts::http(fake_ + "/_test/scope/seen?scope=" + scope_, {.ca_file = ts::test_ca()});
        std::vector<std::string> out;
        for (const auto& e : r.json()) {
            std::string url = e["url"];
            // Cuts off the scope prefix. The search starts at index 3, just behind "/t/", and so
            // finds the slash after the scope: in "/t/k1/kosmos" that is index 5, which leaves
            // "/kosmos".
            out.push_back(e["server"].get<std::string>() + " " + url.substr(url.find('/', 3)));
        }
        return out;
    }
    std::string picture(const std::string& name) { return news_ + "/img/" + name; }

    static json feed(bool force) { return json::parse(test::run(kosmos::feed(force)).dump()); }

    std::string scope_, fake_, news_;
    std::optional<test::ScopedEnv> ca_, news_ca_, news_url_, service_;
};

TEST_F(KosmosLive, AFreshFeedAsksNothingUntilHalfAnHourHasPassed) {
    test::SkyClocks clocks;
    auto mark = test::journal_mark();
    auto first = feed(false);
    ASSERT_TRUE(first["feed"].is_object()) << first.dump();
    EXPECT_EQ(first["error"], nullptr);
    EXPECT_EQ(first["feed"]["upcoming"].size(), 3u);
    EXPECT_EQ(seen(), std::vector<std::string>{"helper /kosmos"});
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "астроновости: статей 8"), 1u);
    EXPECT_EQ(test::read_file(kosmos::feed_path()), json::parse(test::read_file(kosmos::feed_path())).dump())
        << "compact";
    // From here the wall clock stands half a second after the file's own whole second.
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(kosmos::feed_path()));
    // The age is measured from the file's time in whole seconds, and the extra 500 ms keep both
    // checks half a second away from the limit: after the first step the feed is 1,799.5 s old and
    // still fresh, after the second it is 1,800.5 s old and due.
    clocks.wall = static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count()) * 1000 + 500;
    feed(false);
    EXPECT_EQ(seen().size(), 1u) << "a fresh file asks nothing";
    clocks.wall += 1'799'000;
    feed(false);
    EXPECT_EQ(seen().size(), 1u);
    clocks.wall += 1'000;
    feed(false);
    EXPECT_EQ(seen().size(), 2u) << "1800 s after the file was written";
    feed(true);
    EXPECT_EQ(seen().size(), 3u) << "force always asks";
}

TEST_F(KosmosLive, TheRelayDownThenTheNewsServiceDirectly) {
    service_down();
    auto mark = test::journal_mark();
    auto got = feed(false);
    ASSERT_TRUE(got["feed"].is_object()) << got.dump();
    EXPECT_EQ(got["error"], nullptr);
    EXPECT_EQ(seen(), std::vector<std::string>{"news /api/kosmos"});
    auto lines = test::journal_lines_since(mark);
    ASSERT_EQ(test::count_lines(lines, relay_line), 1u);
    for (const auto& l : lines)
        if (l.find(relay_line) != std::string::npos) {
            EXPECT_NE(l.find("нет соединения: "), std::string::npos) << l;
            EXPECT_TRUE(l.ends_with(") — напрямую")) << l;
            EXPECT_EQ(l.find("! "), std::string::npos) << "an ordinary line: " << l;
        }

    // Both routes down: the failure in its full form, remembered for a minute.
    test::SkyClocks clocks;
    // The feed just stored is fresh, so the next call has to be forced to try the two closed
    // addresses at all.
    news_url_.emplace("DRELT_NEWS_URL", "https://127.0.0.1:1/api/kosmos");
    auto failed = feed(true);
    EXPECT_TRUE(failed["feed"].is_object()) << "the stored feed stays";
    ASSERT_TRUE(failed["error"].is_string());
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("нет соединения: ")) << failed;
    service_up();
    EXPECT_EQ(feed(false)["error"], failed["error"]);
    EXPECT_EQ(seen().size(), 1u) << "a failure under 60 s old counts as fresh";
    clocks.advance(60s);
    // The end of the pause alone would bring no request while the stored file counts as fresh, so
    // the file's time is set two hours back, past the half-hour limit.
    fs::last_write_time(kosmos::feed_path(), fs::file_time_type::clock::now() - 2h);
    EXPECT_EQ(feed(false)["error"], nullptr);
    EXPECT_EQ(seen().back(), "helper /kosmos");
}

TEST_F(KosmosLive, WhatTheRelaySaysDecidesWhetherTheDirectRouteIsTried) {
    struct Case {
        json answer;
        std::optional<std::string> error;  // none: the direct route answered
        const char* relay;                 // in the relay line, or "" when no direct request is made
    };
    // The relay's answer is final when it is json with a `success` field: false gives its error
    // text, or "ответ 500" if that text is empty, and true with null data gives "пустой ответ".
    // Without the field, as in the json holding only `data` and in the html page, the status goes
    // into the journal line and the news service is asked.
    for (const auto& c : std::vector<Case>{
             {{{"status", 200}, {"json", {{"success", false}, {"error", "лента закрыта"}}}}, "лента закрыта", ""},
             {{{"status", 500}, {"json", {{"success", false}, {"error", ""}}}}, "ответ 500", ""},
             {{{"status", 200}, {"json", {{"data", {{"week", json::object()}}}}}}, std::nullopt, "(ответ 200)"},
             {{{"status", 500}, {"body", "<html>упало</html>"}}, std::nullopt, "(ответ 500)"},
             {{{"status", 200}, {"json", {{"success", true}, {"data", nullptr}}}}, "пустой ответ", ""},
         }) {
        SCOPED_TRACE(c.answer.dump());
        next("helper", "/kosmos", c.answer);
        const std::size_t before = seen().size();
        auto mark = test::journal_mark();
        auto got = feed(true);
        auto lines = test::journal_lines_since(mark);
        auto asked = seen();
        if (c.error) {
            EXPECT_EQ(got["error"], *c.error);
            EXPECT_EQ(asked.size(), before + 1) << "no direct request";
            EXPECT_EQ(test::count_lines(lines, "! астроновости: " + *c.error), 1u);
        } else {
            EXPECT_EQ(got["error"], nullptr);
            ASSERT_EQ(asked.size(), before + 2);
            EXPECT_EQ(asked.back(), "news /api/kosmos");
            // `relay` brings its own bracket, so the one ending `relay_line` is cut off. It is a
            // single byte, which makes the byte-wise `substr` right in this UTF-8 text.
            EXPECT_EQ(test::count_lines(lines, std::string(relay_line).substr(0, std::string(relay_line).size() - 1) + c.relay), 1u);
        }
    }
}

TEST_F(KosmosLive, APictureOfAnOldFeedAndLeftOversAreRemovedTheFeedsOwnStay) {
    fs::create_directories(kosmos::cache_dir());
    const std::string current = kosmos::image_file(picture("logo.svg"));
    EXPECT_TRUE(current.ends_with(".svg"));
    // The choice is made by name, so the content does not matter. Only the picture named by the
    // feed may stay; an unrelated picture, a `.part` file sharing the 16 hex digits of the wanted
    // name and `feed.tmp` have to go. The directory made below is left alone.
    for (const std::string& name : {current, std::string("0123456789abcdef.img"), current.substr(0, 16) + ".part",
                                   std::string("feed.tmp")})
        test::write_file(kosmos::cache_dir() / name, "x");
    fs::create_directories(kosmos::cache_dir() / "sub");
    ASSERT_TRUE(feed(true)["feed"].is_object());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(kosmos::cache_dir())) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"feed.json", current, "sub"}));
}

TEST_F(KosmosLive, AFeedThatDidNotReachTheDiskIsAFailureNotSilence) {
    test::SkyClocks clocks;
    ASSERT_TRUE(feed(true)["feed"].is_object());
    const std::string before = test::read_file(kosmos::feed_path());
    json big = {{"week", {{"title", std::string(300 * 1024, 'x')}}}};
    control("/_test/scope/feed", {{"data", big}});
    auto mark = test::journal_mark();
    json got;
    {
        // The title alone is 300 KiB, so the feed cannot be written in full under a limit of 128
        // KiB. The limit applies to the whole process, hence a scope that holds nothing but the
        // fetch.
        test::FileSizeLimit limit(128 * 1024);
        got = feed(true);
    }
    EXPECT_EQ(got["error"], "астроновости не легли на диск");
    EXPECT_EQ(got["feed"]["upcoming"].size(), 3u) << "the previous file's feed";
    EXPECT_EQ(test::read_file(kosmos::feed_path()), before);
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "! астроновости не легли на диск"), 1u);
    const std::size_t asked = seen().size();
    EXPECT_EQ(feed(false)["error"], "астроновости не легли на диск");
    EXPECT_EQ(seen().size(), asked) << "the same minute's pause as any failure";
}

TEST_F(KosmosLive, ArticlesBySlugWithThePlaceOfTheStoredCity) {
    test::SkyClocks clocks;
    // An empty slug, one that is a character over the limit of 160, letters outside ASCII, a
    // slash, a space and a dot are refused. The check runs before any request, because the slug
    // becomes part of the request path.
    for (const std::string& bad : {std::string(), std::string(161, 'a'), std::string("луна"), std::string("a/b"),
                                  std::string("a b"), std::string("a.b")}) {
        auto got = test::run(kosmos::article(bad));
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), kosmos::bad_slug_text);
    }
    EXPECT_TRUE(seen().empty());
    const std::string longest = "x" + std::string(79, '-') + std::string(80, '_');
    ASSERT_EQ(longest.size(), 160u);
    auto asked = test::run(kosmos::article(longest));
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(seen().back(), "helper /kosmos/a/" + longest);
    EXPECT_EQ((*asked)["place"], "") << "no city.json: no query and an empty place";

    ASSERT_TRUE(sky::write_city(sky::default_city()));
    auto mark = test::journal_mark();
    auto got = test::run(kosmos::article("full-moon"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(seen().back(), "helper /kosmos/a/full-moon?lat=55.7558&lon=37.6173");
    EXPECT_EQ((*got)["place"], "55.76,37.62");
    EXPECT_EQ((*got)["article"]["title"], "Полнолуние");
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "статья астроновостей пришла"), 1u);

    clocks.advance(1799s);
    ASSERT_TRUE(test::run(kosmos::article("full-moon")));
    // The count is taken after the call at 1,799 s, yet it covers that call too: had it asked, the
    // article would be only 1 s old at the next call, which would then make no request and fail
    // the check.
    const std::size_t n = seen().size();
    clocks.advance(1s);
    ASSERT_TRUE(test::run(kosmos::article("full-moon")));
    EXPECT_EQ(seen().size(), n + 1) << "1800 s: asked again";
    ASSERT_TRUE(sky::write_city({"Тула", "", 54.1931, 37.6173}));
    auto moved = test::run(kosmos::article("full-moon"));
    EXPECT_EQ(seen().size(), n + 2) << "another city: asked again";
    EXPECT_EQ((*moved)["place"], "54.19,37.62");

    // The relay down: the direct route carries the same query.
    service_down();
    // This article was not opened before, so nothing stored can answer. The path differs by route:
    // /kosmos/a/lunar at the relay, /api/kosmos/lunar at the news service.
    ASSERT_TRUE(test::run(kosmos::article("lunar")));
    EXPECT_EQ(seen().back(), "news /api/kosmos/lunar?lat=54.1931&lon=37.6173");
    service_up();
    auto unknown = test::run(kosmos::article("nowhere"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "нет такой статьи") << "the service's own text, no direct request";
    EXPECT_EQ(seen().back(), "helper /kosmos/a/nowhere?lat=54.1931&lon=37.6173");
    next("helper", "/kosmos/a/week-now", {{"json", {{"success", true}, {"data", {{"localSky", json::array()}}}}}});
    auto empty = test::run(kosmos::article("week-now"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), kosmos::empty_text);
}

class KosmosPictures : public KosmosLive {
protected:
    void SetUp() override {
        KosmosLive::SetUp();
        // A skip in the base SetUp only returns from that function; without this check the feed
        // would be fetched with no address set for the fakes.
        if (IsSkipped()) return;
        ASSERT_TRUE(feed(true)["feed"].is_object());
    }
    Result<std::string, std::string> image(const std::string& url) {
        // Returns nothing, so the downloaded bytes are passed on as they are and tests can check
        // exact sizes and types. The executor handed over with it belongs to a pool of one thread,
        // apart from the calling one.
        lib::ReducePicture reduce = [](std::span<const std::uint8_t>) { return std::optional<std::string>(); };
        return test::run(kosmos::image(url, reduce, pool_.get_executor()));
    }
    boost::asio::thread_pool pool_{1};
};

TEST_F(KosmosPictures, OnlyPicturesTheFeedOrAnOpenedArticleNames) {
    const std::string svg = picture("logo.svg");
    // The address must match exactly. The first picture belongs to an article not opened yet, the
    // next two differ from the feed's address in letter case, the fourth is not named by the feed,
    // and the last adds a query.
    for (const std::string& refused : {picture("article.png"), picture("LOGO.svg"), picture("logo.SVG"),
                                      std::string("http://127.0.0.1/plain.png"), svg + "?x"}) {
        auto got = image(refused);
        ASSERT_FALSE(got) << refused;
        EXPECT_EQ(got.error(), kosmos::unknown_picture_text);
    }
    // The picture of an article opened earlier stays allowed.
    test::SkyClocks clocks;
    // Opening the article makes its picture known. The hour that follows is twice the time an
    // article stays fresh, so the permission outlasts that freshness.
    ASSERT_TRUE(test::run(kosmos::article("full-moon")));
    clocks.advance(3600s);
    auto article_picture = image(picture("article.png"));
    ASSERT_TRUE(article_picture) << article_picture.error();
    EXPECT_TRUE(article_picture->starts_with("data:image/png;base64,")) << "no picture work here: the bytes themselves";

    auto got = image(svg);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->starts_with("data:image/svg+xml;base64,")) << "an SVG after a line break";
    EXPECT_EQ(seen().back(), "helper /kosmos/img?" + group::form_encode({{"u", svg}}));
    EXPECT_TRUE(fs::exists(kosmos::cache_dir() / kosmos::image_file(svg)));
    const std::size_t n = seen().size();
    EXPECT_EQ(*image(svg), *got);
    EXPECT_EQ(seen().size(), n) << "cached";
    test::write_file(kosmos::cache_dir() / kosmos::image_file(svg), "");
    EXPECT_EQ(*image(svg), *got);
    EXPECT_EQ(seen().size(), n + 1) << "an empty cache file is downloaded again";
}

TEST_F(KosmosPictures, EightMebibytesAtMost) {
    auto exact = image(picture("exact.bin"));
    ASSERT_TRUE(exact) << exact.error();
    // 8,388,608 bytes are 2,796,202 groups of three with two bytes left over. Each full group
    // gives four base64 characters and the rest one padded group of four, so 11,184,812 characters
    // follow the prefix.
    EXPECT_EQ(exact->size(), std::string("data:image/jpeg;base64,").size() + 8'388'608 / 3 * 4 + 4);
    EXPECT_EQ(fs::file_size(kosmos::cache_dir() / kosmos::image_file(picture("exact.bin"))), 8'388'608u);

    // A picture over the limit counts as a failure of the relay, so its own address is tried as
    // well; it is too big there too, and the call ends with the size error. Nothing may be left
    // under the picture's cache name.
    for (const char* name : {"over.bin", "over-stream.bin", "announced.bin"}) {
        SCOPED_TRACE(name);
        auto mark = test::journal_mark();
        const std::size_t before = seen().size();
        auto got = image(picture(name));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), kosmos::too_big_text);
        auto asked = seen();
        ASSERT_EQ(asked.size(), before + 2) << "the relay, then the picture's own address";
        EXPECT_EQ(asked.back(), "news /img/" + std::string(name));
        EXPECT_EQ(test::count_lines(test::journal_lines_since(mark),
                                    "картинка астроновостей: служба Дрелта не ответила (картинка больше 8 МБ) — напрямую"),
                  1u);
        EXPECT_FALSE(fs::exists(kosmos::cache_dir() / kosmos::image_file(picture(name))));
    }
}

TEST_F(KosmosPictures, TheRelayDownThePictureComesFromItsOwnAddress) {
    service_down();
    auto got = image(picture("logo.svg"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(seen().back(), "news /img/logo.svg");
}

TEST(KosmosNames, PictureFilesAndSvgSniffing) {
    // FNV-1a 64 of the empty text is the offset basis itself.
    EXPECT_EQ(kosmos::image_file(""), "cbf29ce484222325.img");
    EXPECT_EQ(kosmos::image_file("a"), "af63dc4c8601ec8c.img");
    // The ending is compared without regard to case, but only at the very end of the address: with
    // "?v=1" behind it the picture gets the general .img name.
    EXPECT_TRUE(kosmos::image_file("https://x/a.SvG").ends_with(".svg"));
    EXPECT_TRUE(kosmos::image_file("https://x/a.svg?v=1").ends_with(".img"));
    auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    // Space, tab, line feed, form feed and carriage return may come before the tag, a vertical tab
    // may not. Upper case is refused, and the start of an xml declaration is enough without any
    // svg tag.
    for (const char* yes : {"<svg", " \t\n\f\r<svg x>", "\n<?xml", "<?xml version"}) EXPECT_TRUE(kosmos::is_svg(bytes(yes))) << yes;
    for (const char* no : {"<sv", "<SVG>", "\v<svg", "<?xm", "", "\x89PNG"}) EXPECT_FALSE(kosmos::is_svg(bytes(no))) << no;
    EXPECT_EQ(kosmos::svg_data_url(bytes("<svg/>")), "data:image/svg+xml;base64,PHN2Zy8+");
    EXPECT_EQ(kosmos::image_url(json{{"imageUrl", "https:/"}}), std::nullopt);
    EXPECT_EQ(kosmos::image_url(json{{"imageUrl", "https://"}}), "https://");
    EXPECT_EQ(kosmos::image_url(json{{"imageUrl", 5}}), std::nullopt);
    EXPECT_EQ(kosmos::image_url(json{{"imageUrl", "https://a"}}), "https://a");
    EXPECT_EQ(kosmos::image_url(json{{"imageUrl", "HTTPS://a/b"}}), std::nullopt);
    // One post from `week` and two from `past` make three; the text under `upcoming` is not a list
    // and adds none. The week's post comes first whatever the key order, and an entry such as 5 is
    // passed on, so callers cannot rely on getting objects.
    const json feed = {{"past", {json{{"slug", "p"}}, 5}}, {"week", {{"slug", "w"}}}, {"upcoming", "x"}};
    auto posts = kosmos::split_feed(feed);
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0]["slug"], "w");
    EXPECT_EQ(posts[2], 5);
}

TEST_F(KosmosLive, WeatherAndPlaceSearchAsTheServiceIsAsked) {
    auto mark = test::journal_mark();
    auto w = test::run(sky::weather(55.7558, 37.6173));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(sky::to_json(*w).dump(), R"({"temp":-3.0,"code":71,"day":false})");
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "погода пришла, код 71"), 1u);
    // Coordinates go out with one decimal and without a trailing ".0": 54.96 becomes 55, and -0.04
    // becomes -0, the sign surviving the rounding.
    ASSERT_TRUE(test::run(sky::weather(54.96, -0.04)));
    auto asked = seen();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "helper /sky/weather?lat=55.8&lon=37.6");
    EXPECT_EQ(asked[1], "helper /sky/weather?lat=55&lon=-0");

    next("helper", "/sky/weather", {{"json", {{"current", json::object()}}}});
    mark = test::journal_mark();
    auto none = test::run(sky::weather(1, 2));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), sky::no_temperature_text);
    EXPECT_EQ(test::count_lines(test::journal_lines_since(mark), "! погода не пришла: в ответе нет температуры"), 1u);
    next("helper", "/sky/weather", {{"status", 503}, {"body", "нет"}});
    auto down = test::run(sky::weather(1, 2));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "служба ответила 503");

    // The blanks at both ends are trimmed off before the request, the one inside becomes "+", and
    // `n` is sent as 30.
    auto places = test::run(sky::search_city("  Нью Йорк \n"));
    ASSERT_TRUE(places) << places.error();
    EXPECT_EQ(seen().back(), "helper /sky/search?q=%D0%9D%D1%8C%D1%8E+%D0%99%D0%BE%D1%80%D0%BA&n=30");
    ASSERT_EQ(places->size(), 1u);
    EXPECT_EQ((*places)[0], (sky::City{"Нью Йорк", "New York, United States", 40.71427, -74.00597}));
    auto spb = test::run(sky::search_city("Санкт"));
    ASSERT_TRUE(spb);
    ASSERT_EQ(spb->size(), 1u);
    EXPECT_EQ((*spb)[0].region, "Россия");
    auto skipped = test::run(sky::search_city("Без"));
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty()) << "a place without coordinates is left out";
    auto mos = test::run(sky::search_city("Моск"));
    ASSERT_TRUE(mos);
    ASSERT_EQ(mos->size(), 2u);
    EXPECT_EQ((*mos)[1].name, "Московский");
}

}  // namespace
}  // namespace drelt::core
