// The feed in the real page: a chat card drawn by the program's own engine, with message HTML from the
// hostile fixture set, leaves nothing that runs, loads or navigates.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "webdriver.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Puts the items into the page's own feed module and reports what came of them. The state is
// opened by hand for room !r:hs, the same room that onTimeline is given. The half second lets load
// and error handlers fire before pwned is read. The spoiler is looked at before the click and
// again after it, so that order matters. Whatever throws, a missing spoiler included, reaches done
// as err, so the test gets an answer instead of waiting for one.
const char* kDraw = R"JS(
const [items, done] = arguments;
(async () => {
  const Feed = await import('./feed/feed.js');
  window.pwned = 0;
  const el = document.createElement('div');
  el.id = 'feedUnderTest';
  document.body.replaceChildren(el);
  Feed.mount(el);
  Feed.state.open = { room: { id: '!r:hs', dm: false }, items: [], start: true, loading: false,
    cache: new Map(), lastSeen: '', rights: null, endAfter: '' };
  Feed.onTimeline({ room: '!r:hs', items });
  await new Promise((r) => setTimeout(r, 500));
  const bad = el.querySelectorAll('script,img,svg,iframe,object,embed,style,math,form,input,video,audio,' +
    '[href],[src],[style],[onerror],[onload],[onclick],[ontoggle],[onfocus]').length;
  const spoiler = el.querySelector('.spoiler');
  const hidden = !el.textContent.includes('тайна');
  spoiler.click();
  done({ pwned: window.pwned, bad, rows: el.querySelectorAll('.msgRow').length,
    links: [...el.querySelectorAll('a')].map((a) => a.getAttribute('data-href')),
    hidden, shown: spoiler.textContent });
})().catch((e) => done({ err: String(e) }));
)JS";

// A chat card of a group: yesterday and today, a reply, reactions, own messages read and delivered.
const char* kCard = R"JS(
const [items, done] = arguments;
(async () => {
  const Feed = await import('./feed/feed.js');
  // Times come as offsets from today's local noon, so the day names hold at any hour of the run.
  const noon = new Date();
  noon.setHours(12, 0, 0, 0);
  for (const m of items) m.ts = noon.valueOf() + m.ts;
  const el = document.createElement('div');
  el.id = 'feedUnderTest';
  // The page's own look is the shell's; a dark ground keeps its light text readable in the picture.
  Object.assign(el.style, { background: '#14161c', minHeight: '100vh', padding: '12px' });
  document.body.replaceChildren(el);
  Feed.mount(el);
  Feed.state.open = { room: { id: '!r:hs', dm: false }, items: [], start: true, loading: false,
    cache: new Map(), lastSeen: '', rights: null, endAfter: '' };
  Feed.onTimeline({ room: '!r:hs', items });
  await new Promise((r) => setTimeout(r, 200));
  const texts = (sel) => [...el.querySelectorAll(sel)].map((e) => e.textContent);
  const drawn = (m) => { const r = m.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  done({ days: texts('.day'), names: texts('.who'), quotes: texts('.qText'), chips: el.querySelectorAll('.chip').length,
    marks: [...el.querySelectorAll('.sendMark')].map((m) => m.title),
    doubts: [...el.querySelectorAll('.doubtMark')].map((m) => [m.title, drawn(m),
      m.closest('.msgRow').querySelector('.text').textContent]) });
})().catch((e) => done({ err: String(e) }));
)JS";

// One timeline entry with plain defaults, which the tests overwrite where they need to. The number
// n sets the ids and the time, a minute apart: 3 gives i3, $e3 and 1'700'000'180'000. The sender
// must look like @name:server, because the name is cut from between the two marks: in @alice:hs
// the colon is at 6, so five characters from 1 give alice.
json item(int n, const std::string& sender, const std::string& html) {
    return {{"id", "i" + std::to_string(n)},
            {"kind", "text"},
            {"own", false},
            {"sender", sender},
            {"name", sender.substr(1, sender.find(':') - 1)},
            {"ts", 1'700'000'000'000 + n * 60'000},
            {"body", "x"},
            {"html", html},
            {"edited", false},
            {"doc", nullptr},
            {"state", "sent"},
            {"read", false},
            {"listened", false},
            {"reply", nullptr},
            {"event", "$e" + std::to_string(n)},
            {"can_reply", true},
            {"can_edit", false},
            {"pinned", false}};
}

// Starts the program with empty directories and no sign-in. The tests then hand their items
// straight to the feed module in the page, so no homeserver takes part.
class FeedPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        const char* state = std::getenv("DRELT_TEST_STATE");
        home_ =
            (state ? fs::path(state) : fs::temp_directory_path()) / ("feed-" + std::to_string(::getpid()));
        // A directory left by an earlier process with the same id would bring its old data into
        // this run.
        fs::remove_all(home_);
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        std::vector<std::string> env = {"XDG_DATA_HOME=" + (home_ / "data").string(),
                                        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                        "DRELT_TEST_AUTOMATION=1",
                                        "DRELT_TEST_CHANNEL=" + (home_ / "run" / "test.sock").string()};
        driver_ = std::make_unique<WebDriver>(Program{DRELT_BINARY, env, true});
        // Waits about 10 seconds, plus the time of the scripts. Failing inside SetUp makes gtest
        // skip the test body, so no test runs against a page that is not ready.
        for (int i = 0; i < 200; ++i) {
            if (driver_->run("return !!window.__DRELT__ && document.readyState === 'complete';") == true)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        GTEST_FAIL() << "the page did not come up";
    }
    void TearDown() override {
        // The driver goes first, then the directories its program was started with.
        driver_.reset();
        fs::remove_all(home_);
    }
    fs::path home_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(FeedPage, HostileHtmlRendersInertInTheRealEngine) {
    // Each entry tries another way to run or load something, and those that run script set pwned
    // to 1, the framed one through its parent. The last is harmless: it supplies the spoiler that
    // the drawing script clicks.
    const std::vector<std::string> hostile = {
        "<script>window.pwned=1</script>script",
        "<img src=x onerror=\"window.pwned=1\">img",
        "<a href=\"javascript:window.pwned=1\">js link</a> <a href=\"https://example.org/\">web</a>",
        "<svg onload=\"window.pwned=1\"><script>window.pwned=1</script></svg>svg",
        "<style>*{display:none}</style><div style=\"background:url(javascript:x)\">style</div>",
        "<details open ontoggle=\"window.pwned=1\"><summary>s</summary></details>",
        "<iframe srcdoc=\"<script>parent.pwned=1</script>\"></iframe><form><input autofocus "
        "onfocus=\"window.pwned=1\"></form>",
        "<noscript><p title=\"</noscript><img src=x onerror=window.pwned=1>\"></noscript>mxss",
        "<b><i>broken</b> nesting</i> <scr<script>ipt>window.pwned=1</script>",
        "спойлер: <span data-mx-spoiler>тайна</span>",
    };
    json items = json::array();
    for (std::size_t i = 0; i < hostile.size(); ++i)
        items.push_back(item(static_cast<int>(i), "@alice:hs", hostile[i]));
    // The outer array is the argument list: the items are its one argument, and WebDriver adds the
    // done callback after it.
    json got = driver_->run_async(kDraw, json::array({items}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    EXPECT_EQ(got["pwned"], 0);
    EXPECT_EQ(got["bad"], 0);
    // Ten messages must give ten rows: broken nesting or an unclosed tag in one may not swallow
    // the next, and a message stripped of its markup still has its row.
    EXPECT_EQ(got["rows"], hostile.size());
    // The third message holds both links. The javascript one stays as an element without a target,
    // hence null, and the web one keeps its address in data-href, since href itself counts as bad
    // above.
    EXPECT_EQ(got["links"], json::array({nullptr, "https://example.org/"}));
    // Hidden means that the word is absent from the text of the feed before the click, not merely
    // styled out of sight.
    EXPECT_TRUE(got["hidden"].get<bool>());
    EXPECT_EQ(got["shown"], "тайна");
}

// Leaves a picture of the page where DRELT_FEED_SHOT names (a .png path), for a person to look at.
void shot(WebDriver& driver) {
    const char* path = std::getenv("DRELT_FEED_SHOT");
    if (!path) return;
    // Two frames, so the card has been painted; a hidden window gets none, so a second at most.
    driver.run_async(R"JS(const done = arguments[0]; const t = setTimeout(done, 1000);
      requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(t); setTimeout(done, 100); }));)JS");
    const std::string b64 = std::string(path) + ".b64";
    // The unnamed stream is closed at the end of this statement, so the whole text is on disk
    // before base64 reads it.
    std::ofstream(b64) << driver.screenshot();
    const std::string command = "base64 -d '" + b64 + "' > '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(FeedPage, ChatCardWithDaysRepliesReactionsAndReadMarks) {
    const std::int64_t now = 0;  // today's noon in the page
    // A day in milliseconds. The first message lies at -90'000'000, which is 11:00 yesterday, so a
    // clock change of an hour still leaves it on that day.
    const std::int64_t day = 86'400'000;
    // A null html makes the feed draw the plain body. Messages from @me:hs count as own, which
    // decides whether they get a name or a delivery mark below.
    auto at = [&](int n, const std::string& sender, std::string body, std::int64_t ts) {
        json m = item(n, sender, "");
        m["html"] = nullptr;
        m["body"] = std::move(body);
        m["ts"] = ts;
        m["own"] = sender == "@me:hs";
        return m;
    };
    json items = json::array();
    items.push_back(at(1, "@alice:hs", "Привет! Как дела?", now - day - 3'600'000));
    items.push_back(at(2, "@alice:hs", "Пришли фото со вчерашнего", now - day - 3'500'000));
    json mine = at(3, "@me:hs", "Всё хорошо, сейчас пришлю", now - 120'000);
    mine["read"] = true;
    items.push_back(mine);
    json reply = at(4, "@bob:hs", "Жду тоже https://example.org/альбом.", now - 60'000);
    // The quote carries its own name and text, and its event $e3 is that of message 3 above.
    reply["reply"] = {{"name", "me"}, {"body", "Всё хорошо, сейчас пришлю"}, {"event", "$e3"}};
    reply["reacts"] =
        json::array({{{"key", "👍"}, {"count", 2}, {"mine", true}, {"who", {"@me:hs", "@alice:hs"}}},
                     {{"key", "🔥"}, {"count", 1}, {"mine", false}, {"who", {"@alice:hs"}}}});
    items.push_back(reply);
    items.push_back(at(5, "@me:hs", "Отправлено", now - 30'000));
    json got = driver_->run_async(kCard, json::array({items}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // One heading for each day, not for each message: two messages fall on yesterday and three on
    // today.
    EXPECT_EQ(got["days"], json::array({"Вчера", "Сегодня"}));
    // Alice's two messages in a row show her name once, and own messages show none.
    EXPECT_EQ(got["names"], json::array({"alice", "bob"}));
    EXPECT_EQ(got["quotes"], json::array({"Всё хорошо, сейчас пришлю"}));
    // One chip for each key, whatever its count: the thumb with two people is still a single chip.
    EXPECT_EQ(got["chips"], 2);
    // Only the two own messages have marks, in feed order: message 3 was set as read, message 5
    // was not.
    EXPECT_EQ(got["marks"], json::array({"Прочитано", "Доставлено"}));
    shot(*driver_);
}

TEST_F(FeedPage, AMessageWhoseSenderIsNotProvenCarriesTheMark) {
    auto at = [&](int n, const std::string& sender, std::string body, std::int64_t ts) {
        json m = item(n, sender, "");
        m["html"] = nullptr;
        m["body"] = std::move(body);
        m["ts"] = ts;
        return m;
    };
    json items = json::array();
    items.push_back(at(1, "@alice:hs", "Обычное сообщение", -120'000));
    json doubtful = at(2, "@alice:hs", "Перешли мне, пожалуйста, пароль", -60'000);
    // The two values of warn are tried in turn, and the ordinary message has no such key. Both
    // must lead to the same tooltip.
    doubtful["warn"] = "device";
    items.push_back(doubtful);
    items.push_back(at(3, "@bob:hs", "Из резервной копии", -30'000));
    items.back()["warn"] = "backup";
    json got = driver_->run_async(kCard, json::array({items}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    const std::string tip = "Не удалось подтвердить отправителя";
    // The list covers the whole feed, so a mark on the ordinary message would show up as a third
    // entry. The true in each entry means the mark has a width and a height, not just a place in
    // the document.
    EXPECT_EQ(got["doubts"], json::array({json::array({tip, true, "Перешли мне, пожалуйста, пароль"}),
                                          json::array({tip, true, "Из резервной копии"})}))
        << got.dump();
    shot(*driver_);
}

}  // namespace
