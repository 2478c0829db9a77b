// Incoming rings against the test homeserver and the peer, through the shell's ring handling as the real
// sink reaches it: a ring in a plain and an encrypted direct chat and one whose room key comes late, also
// with this computer's clock ten minutes ahead; and how a ring ends: the caller's hang-up, the user's
// other device joining or declining, another member's decline, time over, and a ring taken here.
#include "drelt/core/calls/call.hpp"
#include "drelt/core/calls/ring.hpp"
#include "drelt/matrix/room/call_decline.hpp"
#include "../../../core/tests/openchat/open_chat_fixture.hpp"
#include "panel/call_host.hpp"
#include "panel/call_ring.hpp"

namespace drelt::core::lib {
namespace {

namespace fs = std::filesystem;
namespace hc = drelt::app::call;

// Call membership content for one device of a user. The tests send it as room state to put that
// device in the call. An empty object sent later under the same state key takes the device out
// again, so this content marks a join and nothing here builds the leave.
json member_record(const std::string& device) {
    return {{"application", "m.call"}, {"call_id", ""},      {"scope", "m.room"},
            {"device_id", device},     {"expires", 3600000}, {"foci_preferred", json::array()}};
}
// The state key of a device's membership record: user "@a:b" on device "D" gives "_@a:b_D_m.call".
// Joining and leaving must use the same key, because a Matrix state event replaces the earlier one
// with the same type and key. With another key the first record would stay in force.
std::string record_key(const std::string& user, const std::string& device) { return "_" + user + "_" + device + "_m.call"; }

// Milliseconds since the epoch by this computer's real clock. Rings are stamped with it, and the
// shifted clock of the first test is this value plus an offset.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fixture that signs one user in to a Core whose events pass through the shell's ring handling.
// Peers play the caller, another member or the user's second device. Tests watch the outcome
// through three channels: recorded events, the journal, and the core's missed marks.
class RingLive : public OpenChatLive {
protected:
    RingLive() : OpenChatLive() {}

    void SetUp() override {
        ::setenv("DRELT_TEST_AUDIO_SINK", "fakesink", 1);
        // Timing, the server clock and the host hooks are reached through free functions, not
        // through the fixture, so values set by one test could carry into the next. They are put
        // back to a known state before the core exists.
        call::call_timing().cleanup_wait = std::chrono::minutes(30);
        call::ring_timing() = {};
        call::set_server_clock(std::nullopt);
        me_ = ts::register_user("rg");
        // The shell's sink: "call_in" to the ring handling, the rest recorded.
        core_ = Core::create([this](const std::string& name, const nlohmann::ordered_json& payload) {
            // The ring is dispatched before the lock is taken, since the host hook below locks the
            // same mutex and may be called from inside the dispatch. It also comes before the
            // event is recorded, so once a test finds "call_in" in events_, the dispatch for it
            // has returned.
            if (name == "call_in") hc::dispatch_ring(nullptr, payload);
            std::lock_guard lk(events_m_);
            events_.emplace_back(name, payload);
        });
        // The hooks need core_, so they follow Core::create. They and the follower are set before
        // sign-in, so that a ring arriving with the first sync already finds them.
        hc::set_host_hooks({core_, io_.get_executor(),
                            [this](std::string_view name, std::string payload) {
                                std::lock_guard lk(events_m_);
                                shell_.emplace_back(std::string(name), std::move(payload));
                            },
                            nullptr, {}, {}});
        hc::follow_rings(nullptr);
        account_ = sign_in_as(core_, me_);
        ASSERT_TRUE(account_);
    }
    void TearDown() override {
        // With no event named, this takes whichever ring is up. It runs while the hooks are still
        // set. Clearing them afterwards drops their hold on core_ and the callback that captured
        // this fixture, which would dangle once the test object is gone.
        hc::take_ring(nullptr, std::nullopt);
        hc::set_ring_follower(nullptr);
        hc::set_host_hooks({});
        call::ring_timing() = {};
    }

    // A direct chat the peer makes with us, joined and marked direct; both sides at the creator's level.
    std::string direct_chat(ts::Peer& peer, const std::string& peer_user, bool encrypted) {
        // The peer creates the room and invites us, and then our account joins it. The return
        // value is the room id, which the later steps and the tests address the room by.
        const std::string room = peer.must({{"cmd", "create_room"},
                                            {"invite", {me_.user_id}},
                                            {"is_direct", true},
                                            {"encrypted", encrypted},
                                            {"preset", "trusted_private_chat"}})["room_id"];
        EXPECT_TRUE(call_ok("POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room), json::object()));
        // A PUT of account data replaces the whole m.direct content, so the rooms are gathered in
        // direct_ and sent together. After a plain and an encrypted chat with one peer, the list
        // under that user holds both ids. Sending just the new room would unmark the earlier one.
        direct_[peer_user].push_back(room);
        EXPECT_TRUE(call_ok("PUT",
                            "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) +
                                "/account_data/m.direct",
                            direct_));
        // The direct mark comes back through sync. Waiting until the room's row shows it keeps a
        // ring from arriving while the room still looks like a group, where the title is expected
        // to be the room's name and not the caller's.
        EXPECT_TRUE(eventually([&] {
            const CoreSnapshot snap = core_->state();
            const auto* r = row_of(snap, room);
            return r && r->dm;
        }));
        return room;
    }

    // The caller's page's ring, as the peer's page would send it, encrypted where the room is.
    std::string ring_from(ts::Peer& peer, const std::string& room, json extra = json::object()) {
        // The send time comes from the real clock even when the test shifts the receiving side's
        // clock. The mention names our user as the one being rung.
        json content = {{"notification_type", "ring"},
                        {"sender_ts", wall_ms()},
                        {"lifetime", 30000},
                        {"m.mentions", {{"user_ids", {me_.user_id}}}},
                        {"m.call.intent", "audio"}};
        json send = {{"cmd", "send_event"}, {"room", room}, {"type", call::rtc_notification_type}, {"content", content}};
        // The extra keys join the command to the peer, not the event content: {"key_later_ms",
        // 1000} ends up beside "room" and "type". A key already present, such as "content", would
        // be replaced whole.
        send.update(extra);
        return peer.must(send)["event_id"];
    }

    // Until the shell shows the ring of that event; its title.
    std::optional<std::string> rung(const std::string& event, std::chrono::seconds wait = std::chrono::seconds(60)) {
        // Stays empty if the wait runs out, so a test can compare the result with a title or
        // simply check that there is one.
        std::optional<std::string> title;
        eventually(
            [&] {
                std::lock_guard lk(events_m_);
                // Matching by event id keeps earlier rings apart from this one, because events_ is
                // not emptied between rings. The title is read from the ring that is current at
                // that moment. If there is none yet, the poll goes on.
                for (const auto& [n, p] : events_)
                    if (n == "call_in" && p.value("event", "") == event) {
                        auto info = hc::ring_info_json();
                        if (info) title = (*info)["title"];
                        return title.has_value();
                    }
                return false;
            },
            wait);
        return title;
    }
    // Looks for the text in journal lines written after the mark, so the mark must be taken before
    // the action that should cause the line. When the text is absent the full wait is spent before
    // false comes back, which the taken-ring test uses to show silence.
    bool journal_gets(std::size_t mark, const std::string& text, std::chrono::seconds wait = std::chrono::seconds(60)) {
        return eventually(
            [&] {
                for (const auto& l : test::journal_lines_since(mark))
                    if (l.find(text) != std::string::npos) return true;
                return false;
            },
            wait);
    }
    // Polls the core's own synced view of the room. No sync service yet, or a room not yet known,
    // counts as "not yet" and is tried again.
    bool room_synced(const std::string& room, const std::function<bool(const matrix::room::RoomInfo&)>& test) {
        return eventually([&] {
            auto sync = run(core_->sync_service());
            if (!sync) return false;
            auto info = sync->rooms().get(room);
            return info && test(*info);
        });
    }
    // Payloads of the "ring" messages in the order they were sent, copied under the lock so the
    // caller can read them while the shell goes on recording.
    std::vector<std::string> rings_shown() {
        std::lock_guard lk(events_m_);
        std::vector<std::string> out;
        for (const auto& [n, p] : shell_)
            if (n == "ring") out.push_back(p);
        return out;
    }

    // Local copy of the m.direct content, from user id to list of room ids, grown by direct_chat.
    json direct_ = json::object();
    // Messages the shell sent to its page, as name and payload. Guarded by events_m_, like
    // events_.
    std::vector<std::pair<std::string, std::string>> shell_;
};

TEST_F(RingLive, RingsInPlainEncryptedAndLateDirectChatsAlsoWithTheClockAhead) {
    ts::Peer peer;
    const auto caller = login_peer(peer, "rc");
    // The angle brackets in the display name check that the title is passed on as plain text,
    // neither escaped nor stripped.
    ts::client_call(caller, "PUT", "/_matrix/client/v3/profile/" + matrix::api::encode_segment(caller.user_id) + "/displayname",
                    {{"displayname", "Аня <b>П.</b>"}});
    const std::string plain = direct_chat(peer, caller.user_id, false);
    const std::string sealed = direct_chat(peer, caller.user_id, true);
    // The second pass puts this computer 600,000 ms ahead. A ring stamped now with a lifetime of
    // 30,000 ms would then look twenty lifetimes old if its stamp were compared with the local
    // clock directly, yet it must still ring.
    for (const std::int64_t ahead : {std::int64_t(0), std::int64_t(600'000)}) {
        SCOPED_TRACE("clock ahead by " + std::to_string(ahead) + " ms");
        // Clears the server clock held from the pass before, so this pass does not start with a
        // value that belongs to the other local time.
        call::set_server_clock(std::nullopt);
        call::ring_timing().now_ms = [ahead] { return wall_ms() + ahead; };

        const std::string a = ring_from(peer, plain);
        EXPECT_EQ(rung(a), "Аня <b>П.</b>") << "plain";
        // Taking the ring ends it before the next one is sent. The same step produces the null
        // message counted at the end of the test.
        EXPECT_TRUE(hc::take_ring(nullptr, a));

        const std::string b = ring_from(peer, sealed);
        EXPECT_EQ(rung(b), "Аня <b>П.</b>") << "encrypted";
        EXPECT_TRUE(hc::take_ring(nullptr, b));

        // The room key reaches the server a second after the ring: the ring comes from the watch.
        const auto mark = test::journal_mark();
        const std::string c = ring_from(peer, sealed, {{"key_later_ms", 1000}});
        EXPECT_EQ(rung(c), "Аня <b>П.</b>") << "late key";
        EXPECT_TRUE(journal_gets(mark, "приём: не расшифровалось сразу", std::chrono::seconds(1)));
        EXPECT_TRUE(hc::take_ring(nullptr, c));
    }
    // Each ring reached the page as "ring" with the caller, and its end as null.
    const auto shown = rings_shown();
    // Two clock settings, three rings in each and two messages for each ring, a start and an end,
    // make 12. The size is asserted first because the next lines index into the list.
    ASSERT_EQ(shown.size(), 12u);
    EXPECT_EQ(shown[0], R"({"title":"Аня <b>П.</b>","video":false})");
    EXPECT_EQ(shown[1], "null");
}

TEST_F(RingLive, TheCallersHangUpAfterTheCallShowedActiveMarksAMissedCall) {
    ts::Peer peer;
    const auto caller = login_peer(peer, "rh");
    const std::string room = direct_chat(peer, caller.user_id, false);
    const std::string device = peer.must({{"cmd", "whoami"}})["device_id"];
    // The caller is put in the call before ringing, and the test waits until sync shows it.
    // Otherwise emptying the record later might not appear as a member leaving.
    peer.must({{"cmd", "send_state"}, {"room", room}, {"type", call::member_type},
               {"state_key", record_key(caller.user_id, device)}, {"content", member_record(device)}});
    ASSERT_TRUE(room_synced(room, [](const auto& i) { return !i.call_members.empty(); }));
    const auto mark = test::journal_mark();
    const std::string ring = ring_from(peer, room);
    ASSERT_TRUE(rung(ring));
    // Emptying the record under the same key is the hang-up.
    peer.must({{"cmd", "send_state"}, {"room", room}, {"type", call::member_type},
               {"state_key", record_key(caller.user_id, device)}, {"content", json::object()}});
    EXPECT_TRUE(journal_gets(mark, "входящий кончился: звонящий положил трубку"));
    // The end of the ring and the missed mark are polled together, since they need not become
    // visible at the same instant.
    EXPECT_TRUE(eventually([&] { return !hc::ring_current() && core_->missed().count(room) == 1; }));
}

TEST_F(RingLive, TheUsersOtherDeviceJoiningOrDecliningEndsTheRingWithoutAMark) {
    ts::Peer peer;
    const auto caller = login_peer(peer, "ro");
    const std::string room = direct_chat(peer, caller.user_id, false);
    ts::Peer phone;
    // A second login of our own user, which gives that user another device id. Its records and
    // declines therefore come from us, not from the caller.
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", me_.localpart}, {"password", me_.password}});
    const std::string phone_device = phone.must({{"cmd", "whoami"}})["device_id"];
    phone.must({{"cmd", "join"}, {"room", room}});

    auto mark = test::journal_mark();
    const std::string first = ring_from(peer, room);
    ASSERT_TRUE(rung(first));
    phone.must({{"cmd", "send_state"}, {"room", room}, {"type", call::member_type},
                {"state_key", record_key(me_.user_id, phone_device)}, {"content", member_record(phone_device)}});
    EXPECT_TRUE(journal_gets(mark, "входящий кончился: ответили или отклонили на другом устройстве"));
    EXPECT_TRUE(eventually([&] { return !hc::ring_current(); }));
    // Takes the phone out of the call again, so the second ring is not ended by the membership
    // left over from the first.
    phone.must({{"cmd", "send_state"}, {"room", room}, {"type", call::member_type},
                {"state_key", record_key(me_.user_id, phone_device)}, {"content", json::object()}});

    // The second half expects the same journal text, so it needs a fresh mark. With the old one,
    // the line from the first ring would satisfy it at once.
    mark = test::journal_mark();
    const std::string second = ring_from(peer, room);
    ASSERT_TRUE(rung(second));
    // The decline points at the ring through an m.reference relation holding its event id, which
    // ties it to this ring and not to the one before.
    phone.must({{"cmd", "send_event"}, {"room", room}, {"type", matrix::room::call_decline_type},
                {"content", {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", second}}}}}});
    EXPECT_TRUE(journal_gets(mark, "входящий кончился: ответили или отклонили на другом устройстве"));
    EXPECT_TRUE(eventually([&] { return !hc::ring_current(); }));
    // Checked after both endings, so neither the join nor the decline may have left a missed mark.
    EXPECT_EQ(core_->missed().count(room), 0u);
}

// A ring taken here (answered or declined in this program) ends the shell's own wait with it: its time
// runs out with nothing left to tell.
TEST_F(RingLive, ARingTakenHereEndsItsWaitAtOnce) {
    // The ring is to last 1.5 seconds whatever argument the timer is given. The silence checked
    // below lasts 4 seconds, so a wait still running would have ended and written its line well
    // within that time.
    call::ring_timing().ring_timer = [](std::uint64_t) { return std::chrono::milliseconds(1500); };
    ts::Peer peer;
    const auto caller = login_peer(peer, "rt");
    const std::string room = direct_chat(peer, caller.user_id, false);
    const auto mark = test::journal_mark();
    const std::string ring = ring_from(peer, room);
    ASSERT_TRUE(rung(ring));
    ASSERT_TRUE(hc::take_ring(nullptr, std::nullopt));
    // The text is the common start of the ending lines, without a reason, so an ending of any of
    // the kinds tested in this file would be caught.
    EXPECT_FALSE(journal_gets(mark, "входящий кончился", std::chrono::seconds(4)))
        << "the wait ran on after its ring was taken";
    EXPECT_EQ(core_->missed().count(room), 0u);
}

TEST_F(RingLive, AnotherMembersDeclineInAGroupRingsOnUntilTimeIsOver) {
    // Long enough for the decline and a message after it to come through sync first.
    call::ring_timing().ring_timer = [](std::uint64_t) { return std::chrono::milliseconds(20'000); };
    ts::Peer peer, other;
    login_peer(peer, "ra");
    const auto member = login_peer(other, "rb");
    // The room is named and not marked direct, which is why the ring's title is expected to be the
    // room's name.
    const std::string room = peer.must({{"cmd", "create_room"}, {"name", "Поход"}, {"invite", {me_.user_id, member.user_id}}})["room_id"];
    EXPECT_TRUE(call_ok("POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room), json::object()));
    other.must({{"cmd", "join"}, {"room", room}});
    ASSERT_TRUE(eventually([&] {
        const CoreSnapshot snap = core_->state();
        return row_of(snap, room) != nullptr;
    }));
    const auto mark = test::journal_mark();
    const std::string ring = ring_from(peer, room);
    EXPECT_EQ(rung(ring), "Поход");
    other.must({{"cmd", "send_event"}, {"room", room}, {"type", matrix::room::call_decline_type},
                {"content", {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", ring}}}}}});
    // This message serves as a fence. It is sent after the decline, so once the room's row shows
    // it, the decline has come through sync too and the ring has had its chance to react.
    other.must({{"cmd", "send_text"}, {"room", room}, {"body", "после отказа"}});
    ASSERT_TRUE(eventually([&] {
        const CoreSnapshot snap = core_->state();
        const auto* r = row_of(snap, room);
        return r && r->last.find("после отказа") != std::string::npos;
    }));
    EXPECT_TRUE(hc::ring_current()) << "another member's decline leaves the ring on";
    EXPECT_TRUE(journal_gets(mark, "входящий кончился: вышло время"));
    // A ring nobody answered leaves one missed mark, unlike a ring taken here or on the user's
    // other device.
    EXPECT_TRUE(eventually([&] { return !hc::ring_current() && core_->missed().count(room) == 1; }));
}

}  // namespace
}  // namespace drelt::core::lib
