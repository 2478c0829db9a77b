// A signed-in drelt with a few chats, left alone: the page asks for the run state as always, but while
// nothing moves the core serializes nothing, answers no snapshot, the chat list's rows are not built again
// and the page draws no row; a new message then draws its own row only. The page's poll is made 20 times
// faster, so its quiet minute passes in a few seconds (the core's refresher keeps its own 2 s, so five of
// its passes fall in the window too).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

namespace {

// Counts the page's `state` calls where they leave it, and every change under the chat list, keeping each
// row's element by its room id.
const char* kWatch = R"JS(
const handler = window.webkit.messageHandlers.drelt;
const send = handler.postMessage.bind(handler);
window.__rest = { polls: 0, changes: 0, rows: {} };
const counted = (message) => {
  if (message && message.cmd === 'state') window.__rest.polls++;
  return send(message);
};
handler.postMessage = counted;
for (const row of document.querySelectorAll('#rooms .row')) window.__rest.rows[row.dataset.id] = row;
window.__restSeen = new MutationObserver((records) => { window.__rest.changes += records.length; });
window.__restSeen.observe(document.getElementById('rooms'),
  { childList: true, subtree: true, characterData: true, attributes: true });
return handler.postMessage === counted;
)JS";

// The run state as the core answers it now, to name what moved when something did.
const char* kState = R"JS(
const done = arguments[0];
import('./common/journal.js').then((m) => m.invoke('state')).then((s) => done(s), (e) => done(String(e)));
)JS";

// The rooms whose row is no longer the element it was.
const char* kRedrawn = R"JS(
const out = [];
for (const [id, el] of Object.entries(window.__rest.rows))
  if (document.querySelector('#rooms .row[data-id="' + id + '"]') !== el) out.push(id);
return out;
)JS";

std::string send_text(const ts::Account& who, const std::string& room, const std::string& body) {
    static int txn = 0;
    const json sent = ts::client_call(who, "PUT",
                                      "/_matrix/client/v3/rooms/" + ts::url_escape(room) +
                                          "/send/m.room.message/rest" + std::to_string(++txn),
                                      {{"msgtype", "m.text"}, {"body", body}});
    return sent.value("event_id", "");
}

TEST(AtRest, AQuietMinuteSerializesNoSnapshotAndDrawsNoRow) {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
    const auto me = ts::register_user("rest");
    const auto bob = ts::register_user("restbob");
    std::vector<std::string> rooms;
    for (const char* name : {"Дача", "Работа", "Книги"}) {
        const json made = ts::client_call(bob, "POST", "/_matrix/client/v3/createRoom",
                                          {{"name", name}, {"invite", {me.user_id}}});
        ASSERT_TRUE(made.contains("room_id")) << made.dump();
        rooms.push_back(made["room_id"]);
        ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(rooms.back()))
                         .contains("failed"));
        ASSERT_FALSE(send_text(bob, rooms.back(), std::string("Первое в чате ") + name).empty());
    }

    LivePage live("rest", ts::homeserver_tls());
    ASSERT_TRUE(live.start()) << "the page did not come up";
    ASSERT_TRUE(live.sign_in(me, "Первое в чате Книги")) << "the chat rows did not come";
    ASSERT_TRUE(live.has("return document.querySelectorAll('#rooms .row').length >= 3;", 30000));

    // Settled: the first sync, the saved-messages room, the recovery check and the late counts are behind
    // once the run state has stopped moving for a while, and not before 20 s.
    const auto serialized = [&] { return std::stoull("0" + live.channel_line("serialized")); };
    const auto texts = [&] { return std::stoull("0" + live.channel_line("state texts")); };
    const auto builds = [&] { return std::stoull("0" + live.channel_line("list builds")); };
    std::uint64_t last = serialized();
    for (int still = 0, i = 0; (still < 10 || i < 20) && i < 120; ++i) {
        std::this_thread::sleep_for(1s);
        const std::uint64_t now = serialized();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    ASSERT_GT(last, 0u) << "the page's state calls reach the core";

    ASSERT_EQ(live.page().run(kWatch), true) << "the page's state calls could not be counted";
    const json quiet = live.page().run_async(kState);
    const std::uint64_t before = serialized();
    const std::uint64_t texts_before = texts();
    const std::uint64_t builds_before = builds();
    ASSERT_GT(builds_before, 0u);
    live.page().run_async(
        "const done = arguments[0]; import('./shell/panel.js').then((m) => { "
        "m.timings.pollMs = 50; done(null); });");
    // A minute of the page's once-a-second poll, and at least two of the refresher's passes.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(live.has("return window.__rest.polls >= 60;", 60000)) << "the page stopped asking";
    if (const auto spent = std::chrono::steady_clock::now() - start; spent < 10s)
        std::this_thread::sleep_for(10s - spent);
    EXPECT_EQ(serialized(), before) << "a quiet run state was serialized again: " << quiet.dump()
                                    << " became " << live.page().run_async(kState).dump();
    EXPECT_EQ(texts(), texts_before) << "a quiet poll was answered the whole snapshot";
    // The sync's long poll may end once in the window and store its token: one build at most.
    EXPECT_LE(builds(), builds_before + 1) << "the rows were built again while nothing moved";
    EXPECT_EQ(live.page().run("return window.__rest.changes;"), 0)
        << "the chat list changed while nothing moved";
    EXPECT_EQ(live.page().run(kRedrawn), json::array());

    // One new message: its row alone is drawn again (and moves to the top); the others stay as they were.
    ASSERT_FALSE(send_text(bob, rooms[0], "Новое на даче").empty());
    ASSERT_TRUE(live.shows_row("Новое на даче", 30000));
    EXPECT_GT(serialized(), before);
    EXPECT_EQ(live.page().run(kRedrawn), json::array({rooms[0]}));
    // The saved messages stay first; the chat with the new message comes before the two others.
    const json order = live.page().run(
        "const mine = arguments[0]; return [...document.querySelectorAll('#rooms .row')]"
        ".map((r) => r.dataset.id).filter((id) => mine.includes(id));",
        json::array({json::array({rooms[0], rooms[1], rooms[2]})}));
    EXPECT_EQ(order, json::array({rooms[0], rooms[2], rooms[1]}));
    live.page().run("window.__restSeen.disconnect(); return null;");
}

}  // namespace
