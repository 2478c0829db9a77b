// The chat card of the real drelt signed in to the test homeserver: a group the peer writes into, with a
// reply, reactions, a read receipt and hostile HTML, drawn from the core's own "timeline" events; the
// pins row from its "pins". A screenshot of the panel lands in the run's screenshots folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

namespace {

// Sends one event from an account straight over the client API, apart from the page under test,
// and hands back its event id. A refused request is a non-fatal failure: the caller goes on, with
// "" for the id if the answer carries none.
std::string send_as(const ts::Account& who, const std::string& room, const std::string& type,
                    const json& content) {
    // The homeserver takes a repeated transaction id from one login for a retry and returns the
    // earlier event. The process id plus this counter keeps them apart: process 4211 sends
    // card4211-1, then card4211-2.
    static int txn = 0;
    const std::string path = "/_matrix/client/v3/rooms/" + ts::url_escape(room) + "/send/" + type + "/card" +
                             std::to_string(::getpid()) + "-" + std::to_string(++txn);
    const json got = ts::client_call(who, "PUT", path, content);
    EXPECT_FALSE(got.contains("failed")) << got.dump();
    return got.value("event_id", "");
}

class CardLive : public ::testing::Test {
protected:
    void SetUp() override {
        // The fatal failure leaves SetUp with live_ still null. The test body is then skipped,
        // while TearDown still runs, and resetting a null pointer does nothing.
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        live_ = std::make_unique<LivePage>("card", ts::homeserver_tls());
    }
    void TearDown() override { live_.reset(); }

    std::unique_ptr<LivePage> live_;
};

// Runs as a function body and returns the card as one object, so the checks below compare a single
// moment of the page. A list with no matches comes back empty, and pins is null while its row is
// hidden. Each chip is its text, then the flags many and mine. The bad count covers what the
// hostile message could leave behind, href included; images with the class face are exempt.
const char* kCard = R"JS(
const el = document.getElementById('feed');
const texts = (sel) => [...el.querySelectorAll(sel)].map((e) => e.textContent);
return { days: texts('.day'), names: texts('.who'), quotes: texts('.qText'),
  chips: [...el.querySelectorAll('.chip')].map((c) => [c.firstChild.textContent, c.classList.contains('many'),
    c.classList.contains('mine')]),
  marks: [...el.querySelectorAll('.sendMark')].map((m) => m.title),
  bodies: texts('.msgRow .text'), pinned: el.querySelectorAll('.pinMark').length,
  bad: el.querySelectorAll('script,img:not(.face),.text svg,iframe,[onerror],[onload],[href]').length,
  pwned: window.pwned || 0, cardHidden: document.getElementById('card').hidden,
  pins: document.getElementById('pins').hidden ? null : [document.getElementById('pinText').textContent,
    document.getElementById('pinCount').textContent] };
)JS";

// Bob acts through the peer, and the signed-in user's own events go through send_as. The room is
// complete before the page starts, so the order of sending here fixes the order of the rows
// checked at the end.
TEST_F(CardLive, GroupCardFromTheCoreWithRepliesReactionsReadMarksAndPins) {
    const auto me = ts::register_user("card");
    const auto bob = ts::register_user("cardbob");
    ts::Peer phone("card-bob");
    phone.must({{"cmd", "login"},
                {"homeserver", ts::homeserver()},
                {"user", bob.localpart},
                {"password", bob.password}});
    const std::string room =
        phone.must({{"cmd", "create_room"}, {"name", "Кухня"}, {"invite", {me.user_id}}})["room_id"];
    ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object())
                     .contains("failed"));
    auto say = [&](const std::string& body) {
        return phone.must({{"cmd", "send_text"}, {"room", room}, {"body", body}})["event_id"]
            .get<std::string>();
    };
    const std::string hello = say("Привет! Кто дома?");
    say("Купите хлеба");
    // The third message, so bodies[2]. Its image, script and link would each set window.pwned if
    // they ran. Only the words may remain: the bold text, the space after it and the link's label
    // give "жирным ссылка".
    phone.must({{"cmd", "send_text"},
                {"room", room},
                {"body", "жирным"},
                {"html",
                 "<b>жирным</b> <img src=x onerror=\"window.pwned=1\"><script>window.pwned=1</script>"
                 "<a href=\"javascript:window.pwned=1\">ссылка</a>"}});
    // The id is kept because the reply and both thumbs-up reactions point at this message.
    const std::string mine =
        send_as(me, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "Я дома, куплю"}});
    // The body opens with the quoted fallback for clients that don't know replies, up to the blank
    // line. The card must cut that part and show the quote in its own element, so this text is
    // expected once in quotes and not in bodies[4].
    const std::string reply =
        phone.must({{"cmd", "send_event"},
                    {"room", room},
                    {"type", "m.room.message"},
                    {"content",
                     {{"msgtype", "m.text"},
                      {"body", "> <" + me.user_id + "> Я дома, куплю\n\nСпасибо!"},
                      {"m.relates_to", {{"m.in_reply_to", {{"event_id", mine}}}}}}}})["event_id"];
    // Two people use the same key on one message, which must give one chip with many and mine both
    // true. The fire on the reply is Bob's alone, so both flags are false there.
    phone.must({{"cmd", "react"}, {"room", room}, {"event_id", mine}, {"key", "👍"}});
    send_as(me, room, "m.reaction",
            {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", mine}, {"key", "👍"}}}});
    phone.must({{"cmd", "react"}, {"room", room}, {"event_id", reply}, {"key", "🔥"}});
    // The receipt names the reply, not the user's message before it. A receipt covers everything
    // up to its event, so that earlier message has to count as read.
    phone.must({{"cmd", "read_receipt"}, {"room", room}, {"event_id", reply}});
    phone.must({{"cmd", "send_event"},
                {"room", room},
                {"type", "m.room.pinned_events"},
                {"state_key", ""},
                {"content", {{"pinned", {hello}}}}});
    // Last, so that nothing of Bob's comes after it: delivered, not read.
    send_as(me, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "Вечером буду"}});

    ASSERT_TRUE(live_->start()) << "the page did not come up";
    ASSERT_TRUE(live_->sign_in(me, "Вечером буду"))
        << "the chat row did not come: "
        << live_->page()
               .run("return [document.getElementById('status').textContent, "
                    "document.getElementById('loginErr').textContent, "
                    "[...document.querySelectorAll('#rooms .row')].map((r) => r.textContent)];")
               .dump();
    live_->page().run(R"JS(
[...document.querySelectorAll('#rooms .row')].find((r) => r.textContent.includes('Кухня')).click();
return null;
)JS");
    // Messages, reactions and pins need not be drawn at the same moment, so the wait of up to 30
    // seconds asks for all of them at once. Reading the card after the last message alone could
    // miss a chip or the pins row.
    const bool drawn = live_->has(R"JS(
const el = document.getElementById('feed');
return [...el.querySelectorAll('.msgRow')].some((r) => r.textContent.includes('Вечером буду')) &&
  el.querySelectorAll('.chip').length === 2 && el.querySelectorAll('.pinMark').length === 1 &&
  !document.getElementById('pins').hidden;
)JS",
                                30000);
    // Read before the assertion on drawn, so that a timeout prints what the card did show.
    const json got = live_->page().run(kCard);
    ASSERT_TRUE(drawn) << got.dump();
    EXPECT_EQ(got["cardHidden"], false);
    EXPECT_EQ(got["days"], json::array({"Сегодня"})) << got.dump();
    // Bob's first series, then after my message his reply starts a new one.
    EXPECT_EQ(got["names"], json::array({bob.localpart, bob.localpart})) << got.dump();
    EXPECT_EQ(got["quotes"], json::array({"Я дома, куплю"})) << got.dump();
    EXPECT_EQ(got["chips"], json::array({json::array({"👍", true, true}), json::array({"🔥", false, false})}))
        << got.dump();
    // Bob's four messages carry no mark. The two marks belong to the user's own messages, in
    // order: the one before the receipt, then the one after it.
    EXPECT_EQ(got["marks"], json::array({"Прочитано", "Доставлено"})) << got.dump();
    EXPECT_EQ(got["pinned"], 1);
    EXPECT_EQ(got["pins"], json::array({"Привет! Кто дома?", "1 из 1"})) << got.dump();
    EXPECT_EQ(got["bad"], 0) << got.dump();
    EXPECT_EQ(got["pwned"], 0);
    EXPECT_EQ(got["bodies"][2], "жирным ссылка") << got.dump();
    EXPECT_EQ(got["bodies"][4], "Спасибо!") << "the reply's quoted fallback is left out";

    // The checks since the last assertion are non-fatal, so the screenshot is taken even when some
    // of them fail.
    const fs::path file = live_->shot("feed-card-live.png");
    EXPECT_TRUE(fs::exists(file)) << file;
}

}  // namespace
