// The conversation tab of the real drelt, signed in to the test homeserver, against the fake AI server:
// an owner asks, the answer streams in with its status, model caption and link card; a guest sees the
// note line only. Screenshots mid-stream and done land in the run's screenshots folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace ts = drelt::testsupport;

namespace {

// Shared setup for the tests below: started launches a page pointed at the fake service, signs the
// account in and opens a tab, while pick switches tabs later. Tests that need something in place
// before the tab opens, or that wait for a certain room, build their LivePage themselves.
class AiPage : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing environment
        // gives this one message instead of a string of timeouts.
        if (!std::getenv("DISPLAY") || !std::getenv("DRELT_TEST_FAKE_AI")) GTEST_FAIL() << "run through scripts/test";
    }
    // Uses EXPECT because ASSERT cannot return from a function with a result. A failed start is
    // therefore recorded and the page still handed back; the caller's first ASSERT then ends the
    // test.
    std::unique_ptr<LivePage> started(const ts::Account& who, const std::string& tab = "ai") {
        auto live = std::make_unique<LivePage>("ai", ts::homeserver_tls());
        live->add_env("DRELT_SERVICE_URL=" + ts::fake_service());
        EXPECT_TRUE(live->start()) << "the page did not come up";
        EXPECT_TRUE(live->sign_in(who, "")) << "no chat list";
        pick(*live, tab);
        return live;
    }
    static void pick(LivePage& live, const std::string& tab) {
        // The tab name travels as a script argument and is put into the selector by the page's own
        // template string, so no C++ string is spliced into the code.
        live.page().run("document.querySelector(`#tabsIn [data-tab=\"${arguments[0]}\"]`).click(); return null;",
                        json::array({tab}));
    }
};

// Reads the whole conversation in one script, so the compared values belong to the same moment.
// busy is the send button's title, which tells a running answer from a finished one. bad counts
// elements and attributes that text from the service must not bring into the card: scripts,
// frames, live links and inline handlers.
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
    // These two elements stay hidden for a guest, so seeing both shows that the page has
    // recognised the owner. On failure the note line is printed, as it may say why.
    ASSERT_TRUE(live->has("return !document.getElementById('talks').hidden && !document.getElementById('aiNew').hidden;", 20000))
        << live->page().run("return document.getElementById('aiNote').textContent;").dump();
    // Setting value from a script raises no key event, so Enter is dispatched by hand; it bubbles
    // so that a listener on a parent element would get it too.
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
    // The shot and the snapshot come straight after the wait, while the answer is still being
    // written; later the caption would be there and the empty model check would fail.
    live->shot("ai-streaming.png", "aiCard");
    auto mid = live->page().run(kConversation);
    EXPECT_EQ(mid["questions"], json::array({"Расскажи медленно про чай"}));
    EXPECT_EQ(mid["model"], json::array()) << "no caption while the answer is written";

    // The link card serves as the sign that the answer is finished, so the second snapshot is
    // taken after it appears.
    ASSERT_TRUE(live->has("return document.querySelectorAll('.aiLink').length === 1;", 30000));
    auto done = live->page().run(kConversation);
    // The expected title is "Про " and the first 20 characters of the question, which cuts the
    // word "про" after two letters.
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
    // The note is awaited first: before the page knows who signed in, hidden buttons would prove
    // nothing about guests.
    ASSERT_TRUE(live->has("return document.getElementById('aiNote').textContent === "
                          "'Разговоры с нейросетью пока только на телефоне.';",
                          20000));
    // The same two elements that the owner's test waits to see.
    EXPECT_EQ(live->page().run("return [document.getElementById('talks').hidden, document.getElementById('aiNew').hidden];"),
              json::array({true, true}));
    // The feed says where it lives, and offers neither adding nor themes.
    pick(*live, "feed");
    ASSERT_TRUE(live->has("const b = document.getElementById('newsPosts'); return !!b && "
                          "b.textContent === 'Лента пока есть только на телефоне.';",
                          20000));
    EXPECT_EQ(live->page().run("return [document.getElementById('newsAdd').hidden, !!document.querySelector('#chans .themes')];"),
              json::array({true, false}));
    // Settings: no "Лента", no memory block.
    pick(*live, "settings");
    // Waiting for another section first gives the next check its meaning, since a settings list
    // not yet drawn would also lack the feed.
    ASSERT_TRUE(live->has("return !!document.querySelector('#scol [data-sec=\"about\"]');", 10000));
    EXPECT_FALSE(live->page().run("return !!document.querySelector('#scol [data-sec=\"feed\"]');").get<bool>());
    live->page().run("document.querySelector('#scol [data-sec=\"about\"]').click(); return null;");
    // As above, something else in the opened section is awaited before the memory block is
    // declared absent.
    ASSERT_TRUE(live->has("return !!document.getElementById('setContactNote');", 20000));
    EXPECT_FALSE(live->page().run("return !!document.getElementById('setMemory');").get<bool>());
}

// Snapshot of the feed, taken in one script. Link targets are read from data-href, so a plain href
// anywhere in the card counts as bad. end is the largest value scrollTop can reach, so top below
// end means that there is more to scroll to. fresh is empty while the button for new posts is
// hidden.
const char* kFeed = R"JS(
const all = (sel) => [...document.querySelectorAll(sel)];
const box = document.getElementById('newsPosts');
return { title: document.getElementById('newsTitle').textContent, posts: all('#newsPosts .post').map((p) => p.dataset.id),
  chans: all('#chans .chan .name').map((e) => e.textContent), sheet: all('#chans .themeRow').map((e) => e.textContent),
  covers: all('#newsPosts .cover img').length, bold: all('#newsPosts .postText b').length,
  links: all('#newsPosts a[data-href]').map((a) => a.getAttribute('data-href')),
  fresh: document.getElementById('newsNew').hidden ? '' : document.getElementById('newsNew').textContent,
  top: box.scrollTop, end: box.scrollHeight - box.clientHeight,
  bad: document.getElementById('newsCard').querySelectorAll('script,iframe,[href],[onerror],[onclick]').length };
)JS";

// Signs in without opening the feed, because the stored reading place has to be in localStorage
// before the tab is picked for the first time. The rest follows one page through themes, viewer,
// channel switches and a restart.
TEST_F(AiPage, TheOwnersFeedWithThemesCoversTheViewerAndItsReadingPlaces) {
    const auto owner = ts::register_user("owner");
    auto live = std::make_unique<LivePage>("ai", ts::homeserver_tls());
    live->add_env("DRELT_SERVICE_URL=" + ts::fake_service());
    ASSERT_TRUE(live->start());
    ASSERT_TRUE(live->sign_in(owner, ""));
    // A place kept from an earlier run, beyond the first 30 posts: the view opens there with the page that
    // holds it, and what lies below it is new.
    live->page().run("localStorage.setItem('newsAt:t:all', JSON.stringify({ id: 'c1-3', off: 0, date: 0 })); return null;");
    pick(*live, "feed");
    // 36 posts are more than the first 30, so this also waits for the further page that holds the
    // stored post.
    ASSERT_TRUE(live->has("return document.querySelectorAll('#newsPosts .post').length === 36 && "
                          "document.querySelectorAll('#newsPosts .cover img').length > 0 && "
                          "!document.getElementById('newsNew').hidden;",
                          20000))
        << live->page().run(kFeed).dump();
    auto first = live->page().run(kFeed);
    EXPECT_EQ(first["title"], "Лента");
    EXPECT_EQ(first["chans"], json::array({"Новости дня", "Чайный сайт", "Закрытый клуб"})) << "the audio channel stays out";
    // textContent joins a row's name and its count without a space, hence "Все каналы3 канала".
    // The last row has no count.
    EXPECT_EQ(first["sheet"], json::array({"Все каналы3 канала", "Главное1 канал", "Чтение1 канал", "Без темы1 канал", "Новая тема"}));
    // One bold passage for each of the 36 posts.
    EXPECT_EQ(first["bold"], 36);
    for (const auto& l : first["links"]) EXPECT_EQ(l, "https://tea.example/a") << "the javascript: target stays text";
    EXPECT_EQ(first["bad"], 0);
    EXPECT_NE(first["fresh"].get<std::string>().find("новых"), std::string::npos) << first.dump();
    // The view must not have landed at the bottom, or nothing new would lie below the kept place.
    EXPECT_LT(first["top"].get<double>(), first["end"].get<double>());
    live->shot("news-feed.png", "newsCard");

    // The themes sheet, then the viewer over a cover.
    live->page().run("document.querySelector('#chans .themeBar').click(); return null;");
    ASSERT_TRUE(live->has("return !document.querySelector('#chans .themeSheet').hidden;", 5000));
    live->shot("news-themes.png", "");
    // The same bar that opened the sheet is clicked again to put it away before the cover is
    // clicked.
    live->page().run("document.querySelector('#chans .themeBar').click(); document.querySelector('#newsPosts .cover').click(); return null;");
    // The counter shows that the viewer opened on the first of two pictures.
    ASSERT_TRUE(live->has("const v = document.getElementById('newsViewer'); return !!v && !!v.querySelector('img') && "
                          "v.querySelector('.viewAt').textContent === '1 / 2';",
                          10000));
    live->shot("news-viewer.png", "newsCard");
    live->page().run("document.getElementById('newsViewer').click(); return null;");

    // A channel's place: scrolled, left for another channel and found again, also after a restart.
    const char* choose = "document.querySelector(`#chans .chan[data-chan=\"${arguments[0]}\"]`).click(); return null;";
    live->page().run(choose, json::array({"c1"}));
    // Waits until the placing mark is gone as well as for the posts, so that the scroll below
    // starts from a settled list and is not mixed up with the page's own positioning.
    ASSERT_TRUE(live->has("return document.getElementById('newsTitle').textContent === 'Новости дня' && "
                          "document.querySelectorAll('#newsPosts .post').length === 12 && "
                          "!document.getElementById('newsPosts').dataset.placing;",
                          10000));
    // Scrolls five pixels past the top of the second post, so the stored place should name a post
    // and off 5. The scroll event is sent by hand rather than left to the browser's timing.
    live->page().run("const b = document.getElementById('newsPosts'); b.scrollTop = b.querySelectorAll('.post')[1].offsetTop + 5; "
                     "b.dispatchEvent(new Event('scroll')); return null;");
    ASSERT_TRUE(live->has("return !!localStorage.getItem('newsAt:c:c1') && JSON.parse(localStorage.getItem('newsAt:c:c1')).off === 5;", 5000));
    // Kept on the C++ side, because both later checks, after the channel switch and after the
    // restart, look for this post id.
    const json place = live->page().run("return JSON.parse(localStorage.getItem('newsAt:c:c1'));");
    live->page().run(choose, json::array({"c2"}));
    ASSERT_TRUE(live->has("return document.getElementById('newsTitle').textContent === 'Чайный сайт';", 5000));
    // Choosing the open channel a second time is part of the path: it must not spoil the place
    // kept for c1.
    live->page().run(choose, json::array({"c2"}));
    live->page().run(choose, json::array({"c1"}));
    // True when the list stands five pixels below the top of the given post, give or take less
    // than two. With the post at 400, 405 and 406 pass and 407 does not.
    const char* at = "const b = document.getElementById('newsPosts'); const p = b.querySelector(`.post[data-id=\"${arguments[0]}\"]`); "
                     "return !!p && Math.abs(b.scrollTop - p.offsetTop - 5) < 2;";
    ASSERT_TRUE(live->has(at, 5000, json::array({place["id"]}))) << place.dump();
    live->stop();
    // The same LivePage is started again with no second sign_in, so a row in the chat list can
    // come only from the restored session.
    ASSERT_TRUE(live->start()) << "the page did not come up again";
    ASSERT_TRUE(live->shows_row("", 60000)) << "the session was not restored";
    pick(*live, "feed");
    // No channel is clicked after the restart; the title has to come from the choice made before
    // it.
    ASSERT_TRUE(live->has("return document.getElementById('newsTitle').textContent === 'Новости дня';", 20000))
        << "the chosen channel is kept";
    ASSERT_TRUE(live->has(at, 10000, json::array({place["id"]}))) << live->page().run(kFeed).dump();
}

TEST_F(AiPage, TheOwnersSettingsListTheFeedChannelsAndTheMemory) {
    const auto owner = ts::register_user("owner");
    auto live = started(owner, "settings");
    ASSERT_TRUE(live->has("return !!document.querySelector('#scol [data-sec=\"feed\"]');", 20000));
    live->page().run("document.querySelector('#scol [data-sec=\"feed\"]').click(); return null;");
    // Four channels here against three in the feed: the audiobook channel is listed in settings
    // but plays elsewhere, as its note says.
    ASSERT_TRUE(live->has("return document.querySelectorAll('#feedChans .feedChan').length === 4;", 20000));
    EXPECT_EQ(live->page().run("return [...document.querySelectorAll('#feedChans .pNote')].map((e) => e.textContent);"),
              json::array({"@news_day · новости, в ленте", "лента сайта tea.example · новости, в ленте",
                           "закрытый · новости, в ленте", "@books_ru · аудиокниги, в плеере"}));
    EXPECT_NE(live->page().run("return document.getElementById('feedNote').textContent;").get<std::string>().find("@kavu_reader"),
              std::string::npos);
    // Adding as news through the page's own menu: one new, one failing with its reason.
    live->page().run("document.getElementById('feedLinks').value = 't.me/fresh_one\\n@bad_one'; "
                     "document.getElementById('feedAdd').click(); return null;");
    ASSERT_TRUE(live->has("return [...document.querySelectorAll('#menu .menuItem')].some((b) => b.textContent === 'Новости — в ленту');", 5000));
    live->page().run("[...document.querySelectorAll('#menu .menuItem')].find((b) => b.textContent === 'Новости — в ленту').click(); return null;");
    // Four channels become five although two links were entered, because one of them is refused.
    ASSERT_TRUE(live->has("return document.querySelectorAll('#feedChans .feedChan').length === 5;", 20000));
    // The accepted link leaves the field and the refused one stays with its reason in the status,
    // ready to be corrected.
    EXPECT_EQ(live->page().run("return [document.getElementById('feedStatus').textContent, document.getElementById('feedLinks').value];"),
              json::array({"В ленте: новых 1.\n@bad_one — канал не найден", "@bad_one"}));
    live->shot("settings-feed.png", "setCard");
    // Removing in two clicks.
    live->page().run("const d = () => document.querySelector('#feedChans [data-chan=\"c3\"] .feedDrop'); d().click(); d().click(); return null;");
    ASSERT_TRUE(live->has("return document.getElementById('feedStatus').textContent === '«Закрытый клуб» убран.' && "
                          "document.querySelectorAll('#feedChans .feedChan').length === 4;",
                          20000));

    // The memory block of "О себе": its rows, switched off and one deleted.
    live->page().run("document.querySelector('#scol [data-sec=\"about\"]').click(); return null;");
    ASSERT_TRUE(live->has("return document.querySelectorAll('#setMemory .memRow').length === 2;", 20000));
    EXPECT_EQ(live->page().run("return document.querySelector('#setMemory .pCaption').textContent;"), "Что Каву знает обо мне");
    live->page().run("document.querySelector('#setMemory .pToggle').click(); return null;");
    // Both the switch state and the explaining text are awaited, so the deletion below runs with
    // memory already off.
    ASSERT_TRUE(live->has("const m = document.getElementById('setMemory'); return "
                          "m.querySelector('.pSwitch').getAttribute('aria-checked') === 'false' && "
                          "m.textContent.includes('Выключено: новое не запоминается');",
                          20000));
    // Unlike a channel, a memory row goes after a single click: two rows become one.
    live->page().run("document.querySelector('#setMemory .memDrop').click(); return null;");
    ASSERT_TRUE(live->has("return document.querySelectorAll('#setMemory .memRow').length === 1;", 20000));
    live->shot("settings-memory.png", "setCard");
}

// A second account creates a room, invites the owner and sends a voice note; the owner's page then
// opens that room and asks for the text. The room and the note are prepared first, so the page
// finds them when it signs in.
TEST_F(AiPage, AnOwnersVoiceNoteTurnsIntoText) {
    const auto owner = ts::register_user("owner");
    ts::Peer phone("ai-voice");
    const auto peer = ts::register_user("aivoicepeer");
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", peer.localpart}, {"password", peer.password}});
    const std::string name = ts::unique_name("Голосовые");
    const std::string room = phone.must({{"cmd", "create_room"}, {"name", name}, {"invite", {owner.user_id}}})["room_id"];
    // The owner joins through the client API, since the test does not accept the invitation in the
    // page. The room id is escaped because it contains characters such as ! and : that do not
    // belong raw in a URL path.
    ASSERT_FALSE(ts::client_call(owner, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object()).contains("failed"));
    const auto file = std::filesystem::temp_directory_path() / ("ai-voice-" + std::to_string(::getpid()) + ".ogg");
    // The explicit length 6 keeps the null byte and what follows it; without it the string would
    // end after "OggS". The rest is 2000 filler bytes, not real sound. The temporary stream closes
    // at the end of the statement, so the file is complete before it is sent.
    std::ofstream(file, std::ios::binary) << std::string("OggS\0\x02", 6) << std::string(2000, 'v');
    // The extra fields mark the audio as a voice message and carry its length of 3000 ms and its
    // waveform; without them it would be an ordinary audio file.
    phone.must({{"cmd", "send_file"}, {"room", room}, {"path", file.string()}, {"name", "voice.ogg"}, {"mimetype", "audio/ogg"},
                {"extra", {{"org.matrix.msc3245.voice", json::object()},
                           {"org.matrix.msc1767.audio", {{"duration", 3000}, {"waveform", {100, 600, 900, 300}}}}}}});
    std::filesystem::remove(file);

    auto live = std::make_unique<LivePage>("ai", ts::homeserver_tls());
    live->add_env("DRELT_SERVICE_URL=" + ts::fake_service());
    ASSERT_TRUE(live->start());
    ASSERT_TRUE(live->sign_in(owner, name));
    ASSERT_TRUE(live->open_row(name));
    // The button may exist while hidden, so its presence alone is not enough.
    ASSERT_TRUE(live->has("const b = document.querySelector('#feed .vstt'); return !!b && !b.hidden;", 20000))
        << "no «Т» on the voice note";
    live->page().run("document.querySelector('#feed .vstt').click(); return null;");
    // The text element is also checked for being shown, and its content must match exactly, so a
    // progress or error line in its place does not pass.
    ASSERT_TRUE(live->has("const t = document.querySelector('#feed .vstext'); return !!t && !t.hidden && t.textContent === 'привет мир';",
                          30000))
        << live->page().run("return document.querySelector('#feed .voiceBox').textContent;").dump();
    live->shot("ai-voice-transcript.png");
}

}  // namespace
