// A ring in the real page of a signed-in drelt, against the test homeserver and the peer: the caller under
// the clock, "Отклонить" reaching the peer as a decline of its notification, and a group's running-call
// bar. Screenshots of both land in the run's screenshots folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace ts = drelt::testsupport;

namespace {

// Stages a ringing call and then a group call from a second account and checks how the program's
// window reacts to each. The fixture stops the test without a display and the fake services, and
// its room helper lets the peer create a room that our account then joins over plain HTTP. Both
// rooms and the caller's name are ready before the program starts, so its sign-in finds them. The
// event id the peer gets back for the ring links the first half together: the decline that reaches
// the peer must point to it. The second half publishes a call membership as room state and reads
// the bar in the opened group.
std::string enc(const std::string& s) { return ts::url_escape(s); }

// Uses the system clock because the value travels in an event that another program reads; a steady
// clock counts from an arbitrary start.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class RingPage : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body, so nothing below runs
        // half-equipped.
        if (!std::getenv("DISPLAY") || !std::getenv("DRELT_TEST_FAKE")) GTEST_FAIL() << "run through scripts/test";
    }
    // A room the peer makes with us in it, joined from our side before drelt signs in.
    std::string room_with(ts::Peer& peer, const ts::Account& me, json create) {
        // The json is taken by value, so adding the command and the one-element invite array
        // leaves the caller's object alone.
        create["cmd"] = "create_room";
        create["invite"] = {me.user_id};
        const std::string room = peer.must(create)["room_id"];
        ts::client_call(me, "POST", "/_matrix/client/v3/join/" + enc(room), json::object());
        return room;
    }
};

TEST_F(RingPage, TheCallerUnderTheClockDeclinedToThePeerAndAGroupsCallBar) {
    const auto me = ts::register_user("rp");
    ts::Peer peer;
    const auto caller = ts::register_user("rq");
    peer.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", caller.localpart}, {"password", caller.password}});
    // The name holds markup on purpose: the page has to draw the tags as plain characters.
    ts::client_call(caller, "PUT", "/_matrix/client/v3/profile/" + enc(caller.user_id) + "/displayname",
                    {{"displayname", "Аня <i>Звонкая</i>"}});
    const std::string dm = room_with(peer, me, {{"is_direct", true}});
    // Direct chats are recorded in each user's own account data as a map from the other user's id
    // to a list of rooms, so our account writes its own entry.
    ts::client_call(me, "PUT", "/_matrix/client/v3/user/" + enc(me.user_id) + "/account_data/m.direct",
                    {{caller.user_id, {dm}}});
    const std::string group = room_with(peer, me, {{"name", "Поход"}});

    LivePage live("ring", ts::homeserver_tls(), {"DRELT_SERVICE_URL=" + ts::fake_service(), "DRELT_TEST_AUDIO_SINK=fakesink"});
    ASSERT_TRUE(live.start());
    ASSERT_TRUE(live.sign_in(me, "Поход"));
    live.shot("ring-before.png", "");

    // sender_ts is taken just before sending, so the 30000 ms lifetime has barely begun when the
    // ring goes out.
    const json content = {{"notification_type", "ring"}, {"sender_ts", wall_ms()}, {"lifetime", 30000},
                          {"m.mentions", {{"user_ids", {me.user_id}}}}, {"m.call.intent", "audio"}};
    const std::string ring = peer.must({{"cmd", "send_event"}, {"room", dm},
                                        {"type", "org.matrix.msc4075.rtc.notification"}, {"content", content}})["event_id"];
    // Were the name inserted as HTML, the text would read "Аня Звонкая" and the element would have
    // a child, so both conditions would fail.
    EXPECT_TRUE(live.has("const c = document.getElementById('caller');"
                         "return !c.hidden && c.textContent === arguments[0] && c.children.length === 0 &&"
                         "document.getElementById('clock').classList.contains('ringing') &&"
                         "document.getElementById('ringMini').classList.contains('on');",
                         30000, json::array({"Аня <i>Звонкая</i>"})));
    live.shot("ring-under-clock.png", "");

    live.page().run("document.getElementById('ringNo').click(); return null;");
    const json decline = peer.must({{"cmd", "wait_event"}, {"room", dm}, {"type", "org.matrix.msc4310.rtc.decline"},
                                    {"timeout_ms", 30000}});
    EXPECT_EQ(decline["event"]["content"]["m.relates_to"]["event_id"], ring) << decline.dump();
    EXPECT_EQ(decline["event"]["sender"], me.user_id);
    EXPECT_TRUE(live.has("return document.getElementById('caller').hidden &&"
                         "!document.getElementById('clock').classList.contains('ringing');",
                         10000));

    // The peer in a call in the group: the bar under the header, the accent button.
    const std::string device = peer.must({{"cmd", "whoami"}})["device_id"];
    // The state key joins user, device and application, as in "_@user:host_DEVICE_m.call", and
    // must name the same device as the content. One hour of expiry outlasts the waits below.
    peer.must({{"cmd", "send_state"}, {"room", group}, {"type", "org.matrix.msc3401.call.member"},
               {"state_key", "_" + caller.user_id + "_" + device + "_m.call"},
               {"content", {{"application", "m.call"}, {"call_id", ""}, {"scope", "m.room"}, {"device_id", device},
                            {"expires", 3600000}, {"foci_preferred", json::array()}}}});
    ASSERT_TRUE(live.open_row("Поход", true));
    // The expected text has no-break spaces, so ordinary ones would not match; one membership
    // gives the count 1.
    EXPECT_TRUE(live.has("const b = document.getElementById('callBar'), n = document.getElementById('callN');"
                         "const btn = document.getElementById('callBtn');"
                         "return !b.hidden && n.textContent === arguments[0] && !btn.hidden &&"
                         "btn.classList.contains('going') && btn.title === 'Войти в звонок';",
                         30000, json::array({"Идёт\u00a0звонок\u00a0·\u00a01\u00a0участник"})));
    live.shot("call-bar.png");
}

}  // namespace
