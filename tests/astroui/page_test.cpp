// The circle tab, its news face and the date, weather and Moon under the clock in the real drelt, signed in
// to the test homeserver, against the fake helper and news services: an owner with a birth sees the wheel
// with both layers, a body's hint, saves the picture, reads the news and an article with its local sky,
// picks a city and signs out; an owner without a birth is asked to make the circle personal. Screenshots
// land in the run's screenshots folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;

namespace {

// Gathers the standard output of a shell command until it closes. A pipe that cannot be opened
// gives an empty string and the exit status is dropped, so callers judge the run by its text
// alone. Quoting is the caller's job, as is adding 2>&1 where error text is wanted too.
std::string output_of(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A file that cannot be opened reads as an empty string, so a caller sees missing and empty alike.
// Binary mode keeps the bytes as they are on disk.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The helpers share state and have an order. set_up_by_the_phone stores the recovery key that
// started types in, so the account comes first. started needs the scope made in SetUp and leaves
// behind the downloads folder that the picture check reads. Whatever the fake service must know
// about the user is posted through control before started, and enter_tab comes before pick_entry,
// since the entries are drawn inside the column it opens.
class AstroPage : public ::testing::Test {
protected:
    void SetUp() override {
        // The fatal failure returns from SetUp at once, and gtest then skips the test body, so no
        // test runs with an empty scope or without its fake services.
        if (!std::getenv("DISPLAY") || !std::getenv("DRELT_TEST_FAKE") || !std::getenv("DRELT_TEST_FAKE_NEWS"))
            GTEST_FAIL() << "run through scripts/test";
        // The process id keeps parallel runs apart and the test name keeps the tests of one
        // process apart. The result becomes a path segment, /t/<scope>, in the addresses given to
        // the program.
        scope_ = "astro-page-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // The path goes to the fake service as given, without the scope. The assertion ends this
    // helper alone: a refused request marks the test failed, but the caller runs on unless it
    // checks.
    void control(const std::string& path, const json& body) {
        auto r = ts::http(ts::fake_service() + path, {.method = "POST", .body = body.dump(), .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }

    // The program with the helper service and the news service under this test's scope, its downloads in
    // a folder of its own.
    std::unique_ptr<LivePage> started(const ts::Account& who) {
        // Everything up to start() prepares what the program finds when it launches: the service
        // addresses under the scope, the test certificate and the folder settings. Adding any of
        // it after start() would be too late for that launch.
        auto live = std::make_unique<LivePage>("astro", ts::homeserver_tls());
        live->add_env("DRELT_SERVICE_URL=" + ts::fake_service() + "/t/" + scope_);
        live->add_env("DRELT_NEWS_URL=" + ts::fake_news() + "/t/" + scope_ + "/api/kosmos");
        live->add_env("DRELT_TEST_NEWS_CA=" + ts::test_ca());
        // The run's home lies two levels above the data folder. The downloads folder is kept
        // inside it so that the saved picture lands where the test can list it and not among a
        // developer's own files.
        const fs::path home = live->data().parent_path().parent_path();
        downloads_ = home / "Downloads";
        fs::create_directories(home / "config");
        // The temporary stream is closed at the end of this statement, so the settings are on disk
        // before the program starts. The quotes around the path belong to the user-dirs.dirs
        // format.
        std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads_.string() << "\"\n";
        // These are EXPECT checks because gtest's ASSERT macros need a function that returns void.
        // After a failed step the remaining waits still run, so one broken start can report
        // several failures.
        EXPECT_TRUE(live->start()) << "the page did not come up";
        EXPECT_TRUE(live->sign_in(who, "")) << "no chat list";
        // The circle asks the service once the run is ready, so the recovery key the phone made is typed in.
        EXPECT_TRUE(live->has("return !document.getElementById('keys').hidden;", 30000)) << "no key form";
        live->page().send_keys(live->page().element("#key"), recovery_key_ + "\uE007");
        // A hidden form alone is not enough: the status line must be empty as well, so the tests
        // begin after the key has been handled and nothing is left to report. On failure the
        // status text is printed as the reason.
        EXPECT_TRUE(live->has("return document.getElementById('keys').hidden && document.getElementById('status').textContent === '';",
                              60000))
            << live->page().run("return document.getElementById('status').textContent;").dump();
        return live;
    }

    // An account that a phone set up (cross-signing, secret storage, key backup, an encrypted room).
    ts::Account set_up_by_the_phone(const std::string& prefix) {
        auto who = ts::register_user(prefix);
        // The script's path is a string literal joined in by the compiler, and each argument
        // stands in single quotes. A single quote inside one of the values would break the command
        // apart.
        const std::string phone = output_of("node '" DRELT_SECRETS_PEER "' '" + ts::homeserver() + "' '" + who.localpart + "' '" +
                                            who.password + "'");
        // The third argument turns parse exceptions off. Output that is not JSON becomes a
        // discarded value, which fails the is_object check below instead of throwing out of the
        // helper.
        const json answer = json::parse(phone, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("recovery_key")) << "the phone's set-up failed";
        // The condition is repeated because EXPECT does not stop the function, and indexing a
        // const json by a missing key is undefined behaviour. After a failure the key stays empty.
        if (answer.is_object() && answer.contains("recovery_key")) recovery_key_ = answer["recovery_key"];
        return who;
    }

    // The circle tab's entry shows once the presence check answered; choosing it fills the column.
    static void enter_tab(LivePage& live) {
        // The button can be in the document while still hidden, so both its presence and its
        // visibility are awaited. On failure the message adds matching journal lines, the status
        // text and the list of tabs, where + marks a visible one and - a hidden one.
        ASSERT_TRUE(live.has("const b = document.querySelector('#tabsIn [data-tab=\"krug\"]'); return !!b && !b.hidden;", 30000))
            << "no circle tab; the journal's circle lines:\n" << journal_lines(live, "круг") << journal_lines(live, "krug") << journal_lines(live, "! ")
            << live.page().run("return document.getElementById('status').textContent + ' | ' + "
                               "[...document.querySelectorAll('#tabsIn button')].map((b) => b.dataset.tab + (b.hidden ? '-' : '+'))"
                               ".join(' ') + ' | ' + typeof window.__DRELT__;").dump();
        live.page().run("document.querySelector('#tabsIn [data-tab=\"krug\"]').click(); return null;");
        // The column is ready when it is visible, has both entries and shows at least one value.
        // Visibility alone would let a test click entries not drawn yet. A failure here ends this
        // helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(live.has("return !document.getElementById('kcol').hidden && "
                             "document.querySelectorAll('#kcol .kEntry').length === 2 && "
                             "document.querySelectorAll('#kcol .kVal').length > 0;",
                             30000));
        EXPECT_EQ(live.page().run("return document.getElementById('tabName').textContent;"), "Зодиакальный круг");
    }

    // The program's journal lines that hold the text.
    static std::string journal_lines(LivePage& live, const std::string& part) {
        // The log is read afresh on each call, so the result reflects what the program had written
        // by then. The match is a plain, case-sensitive substring search.
        std::istringstream in(read_text(live.data() / "journal" / "journal.log"));
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) out += line + "\n";
        return out;
    }

    // "Круг дня" (0) or "Астроновости" (1) in the column.
    static void pick_entry(LivePage& live, int at) {
        // A click on the entry already shown hides the card, so the same index twice in a row
        // closes what the first call opened. An index past the end makes the script throw.
        live.page().run("document.querySelectorAll('#kcol .kEntry')[arguments[0]].click(); return null;", json::array({at}));
    }

    // The key event is dispatched on the document itself, so it does not depend on where the focus
    // is. One call closes one layer, and the tests count on this: small window, then article, then
    // card.
    static void escape(LivePage& live) {
        live.page().run("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return null;");
    }

    // Texts come back in document order. A selector that matches nothing gives an empty array, not
    // an error, so comparing with an exact list also checks the count.
    static json text_of(LivePage& live, const std::string& css) {
        return live.page().run("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);",
                               json::array({css}));
    }

    // scope_ is set by SetUp, recovery_key_ by set_up_by_the_phone.
    std::string scope_, recovery_key_;
    // Set by started; empty before it.
    fs::path downloads_;
};

// One long walk in which later steps lean on earlier ones: the birth makes the natal layer and the
// reading appear, the picked city gives the article its local sky, and each opened layer is closed
// before the next click. A failed wait therefore ends the test instead of letting later clicks hit
// the wrong layer.
TEST_F(AstroPage, AnOwnerWithABirthSeesTheWheelTheNewsAndTheSky) {
    const auto owner = set_up_by_the_phone("owner");
    // Stored before the program starts, so the circle finds the birth from its first load.
    control("/_test/account/other",
            {{"user", owner.user_id},
             {"section", "birth"},
             {"data", {{"date", "1990-04-02"},
                       {"time", "07:30"},
                       {"place", {{"lat", 55.7558}, {"lon", 37.6173}, {"tz", "Europe/Moscow"}, {"name", "Москва"}}}}},
             {"now", true}});
    auto live = started(owner);

    // Under the clock: the default city's weather beside the time and the Moon line.
    ASSERT_TRUE(live->has("const w = document.getElementById('weather'); return !w.hidden && w.textContent === '\u22123°';",
                          30000));
    auto clock = live->page().run(R"JS(
const m = document.getElementById('moon');
return { date: document.getElementById('date').textContent, tip: document.getElementById('weather').title,
  icon: !!document.querySelector('#weather svg.ic'), moon: m.textContent, phase: !!m.querySelector('svg.phase'),
  moonTip: m.title };
)JS");
    // Here and for the Moon only the fixed words are matched. The day, the lunar day's number, the
    // time and the sign are left open.
    EXPECT_NE(clock["date"].get<std::string>().find(", Москва"), std::string::npos) << clock.dump();
    EXPECT_EQ(clock["tip"], "Москва — сменить город");
    EXPECT_TRUE(clock["icon"].get<bool>());
    EXPECT_NE(clock["moon"].get<std::string>().find(" л.д. в "), std::string::npos) << clock.dump();
    EXPECT_TRUE(clock["phase"].get<bool>());
    EXPECT_NE(clock["moonTip"].get<std::string>().find("-й лунный день, Луна в знаке "), std::string::npos);

    // A city picked under the clock: stored, named in the date line, its weather asked at once; an article
    // shows the local sky of a stored city only.
    live->shot("astro-clock.png", "");
    live->page().click(live->page().element("#weather"));
    // The search field must hold the focus once the picker opens, so that a user can type at once.
    ASSERT_TRUE(live->has("return !document.getElementById('city').hidden && document.activeElement.id === 'cityQ';", 5000));
    // Three letters and no Enter: the list has to fill from typing alone.
    live->page().send_keys(live->page().element("#cityQ"), "Нью");
    ASSERT_TRUE(live->has("return [...document.querySelectorAll('#cities .cityRow')].some((r) => r.textContent.startsWith('Нью Йорк'));",
                          20000));
    // The exact one-element list also proves that a single city matched, so the click on the first
    // row below cannot pick another one.
    EXPECT_EQ(text_of(*live, "#cities .cityRow .region"), json::array({"New York, United States"}));
    live->shot("astro-picker.png", "");
    live->page().click(live->page().element("#cities .cityRow"));
    // The new temperature tells the new city's weather from the old one: the default city showed
    // minus three, so a value left over from it cannot satisfy this wait.
    ASSERT_TRUE(live->has("const w = document.getElementById('weather'); return document.getElementById('city').hidden && "
                          "document.getElementById('date').textContent.endsWith(', Нью Йорк') && !w.hidden && w.textContent === '19°';",
                          20000))
        << live->page().run("return document.getElementById('clock').textContent;").dump();
    const std::string city = read_text(live->data() / "city.json");
    // rfind with position 0 compares the start of the text only, so this is a prefix check: name,
    // region and latitude in this order, with whatever follows left open.
    EXPECT_EQ(city.rfind("{\"name\":\"Нью Йорк\",\"region\":\"New York, United States\",\"lat\":40.71427", 0), 0u) << city;

    ASSERT_NO_FATAL_FAILURE(enter_tab(*live));
    pick_entry(*live, 0);
    // The wheel alone is not proof of a birth, since it is drawn for an owner without one too. The
    // heading of the personal reading is what shows that the birth was used.
    ASSERT_TRUE(live->has("return !!document.querySelector('#kbody svg.kWheel') && "
                          "[...document.querySelectorAll('#kbody .kH')].some((h) => h.textContent === 'Твой день');",
                          30000))
        << live->page().run("return document.getElementById('kbody').textContent;").dump();
    // The aspect filter stops at "к твое" because both "к твоей" and "к твоему" begin with it, so
    // rows of either gender count. The foreign count looks for elements that could exist on the
    // card only if markup from a text had been parsed.
    auto card = live->page().run(R"JS(
const body = document.getElementById('kbody');
return { title: document.getElementById('krugTitle').textContent, sub: document.getElementById('krugSub').textContent,
  natal: !document.getElementById('krugNatal').hidden, natalTip: document.getElementById('krugNatal').title,
  heads: [...body.querySelectorAll('.kH')].map((h) => h.textContent), corners: body.querySelectorAll('.kCorner').length,
  aspects: [...body.querySelectorAll('.kRowText')].filter((e) => e.textContent.includes(' к твое')).length,
  personal: body.textContent.includes('Сделать круг личным'),
  foreign: document.getElementById('krugCard').querySelectorAll('img,script,iframe,[onerror]').length };
)JS");
    EXPECT_EQ(card["title"], "Круг дня");
    EXPECT_NE(card["sub"].get<std::string>().find("Солнце над горизонтом"), std::string::npos) << card.dump();
    EXPECT_TRUE(card["natal"].get<bool>());
    // The button's title names what a click would do, so "hide" means that the natal ring is drawn
    // now.
    EXPECT_EQ(card["natalTip"], "Спрятать свою карту");
    EXPECT_EQ(card["corners"], 4);
    EXPECT_EQ(card["aspects"], 3) << card.dump();
    EXPECT_FALSE(card["personal"].get<bool>());
    EXPECT_EQ(card["foreign"], 0) << "the service's texts stay text";
    // The headings are searched in their JSON dump, which keeps Cyrillic unescaped by default.
    // Other headings may stand beside these four; the test without a birth compares its list
    // exactly.
    for (const char* head : {"Твой день", "Кто и где стоит сейчас", "Сегодня к твоей карте", "Связки твоей карты"})
        EXPECT_NE(card["heads"].dump().find(head), std::string::npos) << head << " in " << card["heads"].dump();
    live->shot("astro-wheel.png", "krugCard");

    // The Sun on the wheel: its hint in the small window, the deck's text with its markup as characters.
    live->page().click(live->page().element("#kbody svg.kWheel circle[fill=\"#E8C46B\"]"));
    ASSERT_TRUE(live->has("return !document.getElementById('kveil').hidden;", 5000));
    auto tip = live->page().run(R"JS(
const box = document.querySelector('#kveil .kTip');
return { title: box.querySelector('.kTipTitle').textContent, text: box.textContent, imgs: box.querySelectorAll('img').length };
)JS");
    EXPECT_EQ(tip["title"], "Солнце");
    EXPECT_NE(tip["text"].get<std::string>().find("Скорпион"), std::string::npos) << tip.dump();
    // This check and the next work as a pair: the tag has to be readable as characters, and no img
    // element may exist. Parsed markup would fail both.
    EXPECT_NE(tip["text"].get<std::string>().find("<img src=x onerror=alert(1)>"), std::string::npos) << tip.dump();
    EXPECT_EQ(tip["imgs"], 0);
    live->shot("astro-hint.png", "krugCard");
    escape(*live);
    ASSERT_TRUE(live->has("return document.getElementById('kveil').hidden && "
                          "!document.getElementById('krugCard').classList.contains('away');",
                          5000))
        << "Esc closes the small window first, the card stays";

    // The halls layer.
    live->page().click(live->page().element("#krugLayer"));
    ASSERT_TRUE(live->has("return [...document.querySelectorAll('#kbody .kH')].some((h) => h.textContent === 'Чертог дня');", 5000));
    EXPECT_NE(live->page().run("return document.getElementById('kbody').textContent;").get<std::string>().find("Солнце в чертоге Щуки"),
              std::string::npos);
    live->shot("astro-halls.png", "krugCard");

    // The picture, saved and opened: 1080 by 1080, named for the natal ring drawn.
    live->page().click(live->page().element("#krugSave"));
    // The body's hint used this same veil, so visibility alone would not tell which window is
    // open. The text naming the folder shows that it is the answer to the save.
    ASSERT_TRUE(live->has("const v = document.getElementById('kveil'); return !v.hidden && v.textContent.includes('В папке ');",
                          20000))
        << live->page().run("return document.getElementById('kveil').textContent;").dump();
    EXPECT_NE(live->page().run("return document.getElementById('kveil').textContent;").get<std::string>().find(": karta-"),
              std::string::npos);
    const fs::path pictures = downloads_ / "Drelt" / "Pictures";
    std::vector<fs::path> saved;
    for (const auto& e : fs::directory_iterator(pictures)) saved.push_back(e.path());
    // Fatal, because the lines below index the first element. It also shows that one click saved
    // one file.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].filename().string().starts_with("karta-")) << saved[0];
    EXPECT_EQ(saved[0].extension(), ".png");
    // The format asks ImageMagick for the file type, width, height and number of distinct colours,
    // for example "PNG 1080 1080 812". Error output is merged in, so a failed command explains
    // itself in the assertion message.
    const std::string seen = output_of("identify -format '%m %w %h %k' '" + saved[0].string() + "' 2>&1");
    EXPECT_TRUE(seen.starts_with("PNG 1080 1080 ")) << seen;
    // The text after the last space is the colour count: 812 in a line ending " 812", well above
    // 50, where a plain fill would give 1. With no space at all rfind gives npos, adding 1 wraps
    // to 0 and the whole text is parsed, and atoi turns a text that does not begin with a number
    // into 0.
    EXPECT_GT(std::atoi(seen.substr(seen.rfind(' ') + 1).c_str()), 50) << "a drawn wheel, not a blank picture: " << seen;
    // Overwriting is asked for because copy_file otherwise reports an existing target as an error.
    fs::copy_file(saved[0], live->base() / "screenshots" / "astro-saved.png", fs::copy_options::overwrite_existing);
    escape(*live);

    // The news: fresh posts only, the teaser's markup as characters, the pictures relayed.
    pick_entry(*live, 1);
    // The title is checked along with the posts, so the wait ends on the news face and not on the
    // wheel's card that was open before.
    ASSERT_TRUE(live->has("return document.getElementById('krugTitle').textContent === 'Астроновости' && "
                          "document.querySelectorAll('#kbody .kPost').length > 0;",
                          30000));
    // An exact list: it fixes the order of the posts and fails if an extra one slips in.
    EXPECT_EQ(text_of(*live, "#kbody .kPost .kTitle"),
              json::array({"Неделя неба", "Полнолуние", "Парад", "Затмение Луны", "Загадка", "Сближение"}));
    EXPECT_EQ(text_of(*live, "#kbody .kSection"), json::array({"Впереди", "Уже прошло"}));
    EXPECT_EQ(text_of(*live, "#kbody .kPost .kTeaser")[0], "Что видно <b>сейчас</b>");
    EXPECT_TRUE(live->page().run("return document.getElementById('krugSave').hidden && document.getElementById('krugLayer').hidden;"));
    // A data: source means the image bytes are carried in the page itself, so the picture element
    // does not load from the news service's address.
    ASSERT_TRUE(live->has("const i = document.querySelector('#kbody .kPost .kPic img'); return !!i && i.src.startsWith('data:');",
                          30000))
        << "the week's picture";
    // A picture whose bytes the engine cannot draw leaves no empty frame with a broken-picture sign.
    EXPECT_TRUE(
        live->has("const shown = [...document.querySelectorAll('#kbody .kPic')].filter((p) => "
                  "p.getBoundingClientRect().height > 0); return shown.length > 0 && shown.every((p) => "
                  "{ const i = p.querySelector('img'); return i.complete && i.naturalWidth > 0; });",
                  30000))
        << live->page()
               .run(
                   "return [...document.querySelectorAll('#kbody .kPost')].map((p) => "
                   "[p.querySelector('.kTitle').textContent, !!p.querySelector('.kPic'), "
                   "p.querySelector('.kPic')?.getBoundingClientRect().height, "
                   "(p.querySelector('.kPic img')?.src || '').slice(0, 30)]);")
               .dump();
    // Taken once the visible pictures are drawn. The wait above asks for at least one visible
    // frame because every() is true for an empty list, and for a natural width above zero because
    // complete is also true for an image that failed to load.
    live->shot("astro-news.png", "krugCard");

    // The post is found by its title and not by its place, so a change in the list's order cannot
    // open another article unnoticed.
    live->page().run("[...document.querySelectorAll('#kbody .kPost')].find((p) => "
                     "p.querySelector('.kTitle').textContent === 'Полнолуние').click(); return null;");
    ASSERT_TRUE(live->has("return !!document.querySelector('#kbody .kSky') && !!document.querySelector('#kbody .kArticleText');",
                          30000))
        << live->page().run("return document.getElementById('kbody').textContent;").dump();
    auto article = live->page().run(R"JS(
const body = document.getElementById('kbody');
const text = body.querySelector('.kArticleText');
return { title: body.querySelector('h2.kTitle').textContent, sky: body.querySelector('.kSky').textContent,
  text: text.textContent, bold: [...text.querySelectorAll('b')].map((e) => e.textContent),
  code: [...text.querySelectorAll('code')].map((e) => e.textContent), links: body.querySelectorAll('a,[href]').length,
  back: document.getElementById('krugBack').title };
)JS");
    EXPECT_EQ(article["title"], "Полнолуние");
    EXPECT_NE(article["sky"].get<std::string>().find("Из твоего места сегодня"), std::string::npos) << article.dump();
    // The phrase stops before the time, which is left open.
    EXPECT_NE(article["sky"].get<std::string>().find("Юпитер вечером, на востоке, на средней высоте (32°) около "),
              std::string::npos)
        << article.dump();
    // Two sources of bold are told apart: the tag written in the text stays characters, while the
    // article's own formatting becomes a real element. If the tag were parsed, the bold list below
    // would hold a second entry.
    EXPECT_NE(article["text"].get<std::string>().find("<b>не тег</b>"), std::string::npos) << article.dump();
    EXPECT_EQ(article["text"].get<std::string>().find("example.org"), std::string::npos) << "a link shows as its label";
    EXPECT_EQ(article["bold"], json::array({"жирный"}));
    EXPECT_EQ(article["code"], json::array({"код"}));
    EXPECT_EQ(article["links"], 0);
    EXPECT_EQ(article["back"], "К списку статей");
    live->shot("astro-article.png", "krugCard");
    escape(*live);
    // The same button serves both levels, and its title tells which one is shown. Six posts again
    // match the six titles checked earlier.
    ASSERT_TRUE(live->has("return document.querySelectorAll('#kbody .kPost').length === 6 && "
                          "document.getElementById('krugBack').title === 'Закрыть';",
                          5000))
        << "Esc goes back to the list";
    escape(*live);
    ASSERT_TRUE(live->has("return document.getElementById('krugCard').hidden;", 5000)) << "then Esc hides the card";

    // Signed out: the circle's entry goes and its card with it.
    live->page().run("document.querySelector('#tabsIn [data-tab=\"krug\"]').click(); return null;");
    // Both outcomes call done, so the script ends either way, and a refusal arrives as its error
    // text where "ok" is expected.
    auto out = live->page().run_async("const done = arguments[0]; window.__DRELT__.invoke('logout').then(() => done('ok'), "
                                      "(e) => done(String(e)));");
    EXPECT_EQ(out, "ok");
    // The tab's button stays in the document and is merely hidden, which is why its hidden flag is
    // read and not its absence.
    ASSERT_TRUE(live->has("return document.querySelector('#tabsIn [data-tab=\"krug\"]').hidden && "
                          "document.getElementById('kcol').hidden && document.getElementById('krugCard').hidden;",
                          30000))
        << live->page().run("return [document.getElementById('tabName').textContent, document.getElementById('kcol').hidden, "
                            "document.getElementById('krugCard').hidden];").dump();
    // The panel comes back on the chats tab, where the sign-in form is.
    EXPECT_TRUE(live->has("return document.getElementById('tabName').textContent === 'Чаты' && "
                          "(!document.getElementById('enter').hidden || !document.getElementById('login').hidden);",
                          10000))
        << live->page().run("return document.getElementById('tabName').textContent;").dump();
}

// No birth is posted for this user, so the wheel has to come without a personal layer and with the
// invitation in its place.
TEST_F(AstroPage, AnOwnerWithoutABirthIsAskedToMakeTheCirclePersonal) {
    const auto owner = set_up_by_the_phone("owner");
    auto live = started(owner);
    ASSERT_NO_FATAL_FAILURE(enter_tab(*live));

    // The Sun's hall in the column: its words in the popup menu, the deck's markup as characters.
    live->page().click(live->page().element("#kcol .kHall"));
    ASSERT_TRUE(live->has("return !document.getElementById('menu').hidden;", 5000));
    auto menu = live->page().run(R"JS(
const m = document.getElementById('menu');
return { title: m.querySelector('.menuTitle').textContent, span: m.querySelector('.menuLine').textContent,
  text: m.querySelector('.menuText').textContent, bold: m.querySelectorAll('b').length };
)JS");
    EXPECT_EQ(menu["title"], "Чертог Щуки");
    // The hall's span must be present, but its wording is left open.
    EXPECT_FALSE(menu["span"].get<std::string>().empty());
    // The tags are part of the expected text, and the zero count of b elements below confirms that
    // they were not parsed.
    EXPECT_EQ(menu["text"], "Чертог Щуки: время <b>глубины</b>.");
    EXPECT_EQ(menu["bold"], 0);
    escape(*live);
    ASSERT_TRUE(live->has("return document.getElementById('menu').hidden;", 5000));

    pick_entry(*live, 0);
    ASSERT_TRUE(live->has("return !!document.querySelector('#kbody svg.kWheel') && "
                          "[...document.querySelectorAll('#kbody .kH')].some((h) => h.textContent === 'Сделать круг личным');",
                          30000))
        << live->page().run("return document.getElementById('kbody').textContent;").dump();
    auto card = live->page().run(R"JS(
const body = document.getElementById('kbody');
return { natal: !document.getElementById('krugNatal').hidden, save: !document.getElementById('krugSave').hidden,
  heads: [...body.querySelectorAll('.kH')].map((h) => h.textContent),
  summaries: [...body.querySelectorAll('.kSumCap')].map((e) => e.textContent),
  rows: body.querySelectorAll('.kRow').length };
)JS");
    EXPECT_FALSE(card["natal"].get<bool>()) << "no natal ring to hide";
    EXPECT_TRUE(card["save"].get<bool>());
    EXPECT_EQ(card["summaries"], json::array({"Сегодняшнее небо"}));
    // Compared as a whole list, so any of the personal headings seen in the other test would fail
    // it.
    EXPECT_EQ(card["heads"], json::array({"Сделать круг личным", "Кто и где стоит сейчас"})) << "no reading without a birth";
    // One row each for the Sun and the Moon plus nine planets makes 11. Rows of aspects to a natal
    // chart would raise the count.
    EXPECT_EQ(card["rows"], 11) << "the Sun, the Moon and nine planets of the sky";
    live->shot("astro-personal.png", "krugCard");

    // A second click on the current entry hides the card.
    pick_entry(*live, 0);
    ASSERT_TRUE(live->has("return document.getElementById('krugCard').hidden;", 5000));
}

}  // namespace
