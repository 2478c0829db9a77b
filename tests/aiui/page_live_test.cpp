// The conversation tab of the real drelt, signed in to the test homeserver, against the fake AI server:
// an owner asks, the answer streams in with its status, model caption and link card; a guest sees the
// note line only. Screenshots mid-stream and done land in the run's screenshots folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace ts = drelt::testsupport;

namespace {

class AiPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DRELT_TEST_FAKE_AI")) GTEST_FAIL() << "run through scripts/test";
    }
    std::unique_ptr<LivePage> started(const ts::Account& who) {
        auto live = std::make_unique<LivePage>("ai", ts::homeserver_tls());
        live->add_env("DRELT_SERVICE_URL=" + ts::fake_service());
        EXPECT_TRUE(live->start()) << "the page did not come up";
        EXPECT_TRUE(live->sign_in(who, "")) << "no chat list";
        live->page().run("document.querySelector('#tabsIn [data-tab=\"ai\"]').click(); return null;");
        return live;
    }
};

const char* kConversation = R"JS(
const conv = document.getElementById('aiConv');
const all = (sel) => [...document.querySelectorAll(sel)];
return { title: document.getElementById('aiTitle').textContent, questions: all('.aiQ').map((e) => e.textContent),
  answers: all('.aiAnswer').length, text: all('.aiAnswer').map((e) => e.textContent).join('|'),
  cells: all('.aiAnswer td').length, model: all('.aiModel').map((e) => e.textContent),
  links: all('.aiLink').map((e) => e.textContent), dots: !conv.querySelector('.aiDots').hidden,
  rows: all('#talks .row').map((e) => e.textContent), busy: document.getElementById('aiSend').title,
  bad: document.getElementById('aiCard').querySelectorAll('script,iframe,[href],[onerror],[onclick]').length };
)JS";

TEST_F(AiPage, AnOwnersAnswerStreamsInWithItsModelAndLinkCard) {
    const auto owner = ts::register_user("owner");
    auto live = started(owner);
    ASSERT_TRUE(live->has("return !document.getElementById('talks').hidden && !document.getElementById('aiNew').hidden;", 20000))
        << live->page().run("return document.getElementById('aiNote').textContent;").dump();
    live->page().run(R"JS(
document.getElementById('aiNew').click();
const f = document.getElementById('aiText');
f.value = 'Расскажи медленно про чай';
f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
return null;
)JS");
    // Mid-stream: the table has begun, the caption is not there yet.
    ASSERT_TRUE(live->has("const a = document.querySelectorAll('.aiAnswer'); return a.length === 1 && "
                          "a[0].textContent.includes('зелёный') && "
                          "document.getElementById('aiSend').title === 'Остановить ответ';",
                          20000));
    live->shot("ai-streaming.png", "aiCard");
    auto mid = live->page().run(kConversation);
    EXPECT_EQ(mid["questions"], json::array({"Расскажи медленно про чай"}));
    EXPECT_EQ(mid["model"], json::array()) << "no caption while the answer is written";

    ASSERT_TRUE(live->has("return document.querySelectorAll('.aiLink').length === 1;", 30000));
    auto done = live->page().run(kConversation);
    EXPECT_EQ(done["title"], "Про Расскажи медленно пр");
    EXPECT_EQ(done["answers"], 1);
    EXPECT_EQ(done["cells"], 6) << "the table's two rows of three";
    EXPECT_EQ(done["model"], json::array({"Opus 5.5"}));
    EXPECT_EQ(done["busy"], "Спросить");
    EXPECT_EQ(done["bad"], 0);
    EXPECT_EQ(done["text"].get<std::string>().find("Источники"), std::string::npos) << "the cards stand for the sources";
    EXPECT_NE(done["links"][0].get<std::string>().find("Пример"), std::string::npos);
    live->shot("ai-done.png", "aiCard");
}

TEST_F(AiPage, AGuestSeesTheNoteLineOnly) {
    const auto guest = ts::register_user("guest");
    auto live = started(guest);
    ASSERT_TRUE(live->has("return document.getElementById('aiNote').textContent === "
                          "'Разговоры с нейросетью пока только на телефоне.';",
                          20000));
    EXPECT_EQ(live->page().run("return [document.getElementById('talks').hidden, document.getElementById('aiNew').hidden];"),
              json::array({true, true}));
}

}  // namespace
