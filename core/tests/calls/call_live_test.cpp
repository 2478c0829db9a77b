// Call rights and this device's call-member records against the test homeserver and the peer.
#include "drelt/core/calls/call.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "../openchat/open_chat_fixture.hpp"

namespace drelt::core::lib {
namespace {

using call::member_type;

// The content is not empty, which is what makes the record count as live; a withdrawn one reads
// back as {}. The device_id lets a test see whose record is still standing under a key.
json live_record(const std::string& device) {
    return {{"application", "m.call"}, {"call_id", ""},      {"scope", "m.room"},
            {"device_id", device},     {"expires", 3600000}, {"foci_preferred", json::array()}};
}

// The tests compare two views that can differ for a while. connected(), room_info() and
// synced_record() look at what the core has stored from sync, while state_of() and put_state_as()
// talk to the server directly. A test that writes on the server waits for the stored view before
// it calls code that works from it, and reads the result back from the server.
class CallLive : public OpenChatLive {
protected:
    void SetUp() override {
        // The session's own pass stays out of the way unless a test asks for it.
        call::call_timing().cleanup_wait = std::chrono::minutes(30);
        // The long wait has to be set before this starts a session, or the session's own pass
        // could withdraw records that a test has just placed.
        sign_in();
        ASSERT_TRUE(core_);
    }

    // run() for results that have no empty state.
    template <typename T>
    T await(asio::awaitable<T> task) {
        // The optional supplies the empty state that run() needs before the coroutine has
        // finished. The task is passed as a parameter, so the coroutine's frame owns it and
        // nothing depends on a lambda capture.
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*run(wrapped(std::move(task))));
    }

    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value. The
    // exception also leaves any eventually() loop that called this, so a lost connection ends the
    // test at once and is not polled again.
    group::Connected connected(const std::shared_ptr<Core>& core) {
        auto c = await(group::connect(*core));
        if (!c) throw std::runtime_error(c.error());
        return *c;
    }
    // Polls until the stored room shows us as joined, since a room just created on the server
    // reaches the core only through sync. On a timeout the EXPECT is recorded and a default
    // RoomInfo is returned, so the test goes on and may fail again further down.
    matrix::room::RoomInfo room_info(const std::string& room, const std::shared_ptr<Core>& core) {
        matrix::room::RoomInfo out;
        EXPECT_TRUE(eventually([&] {
            auto c = connected(core);
            auto info = group::room_by_id(c, room);
            if (info && info->membership == matrix::room::Membership::join) out = *info;
            return info.ok() && info->membership == matrix::room::Membership::join;
        }));
        return out;
    }
    // Asks the server and not the core's store, so it shows what was really written. The default
    // empty key suits state such as the power levels, of which a room has one.
    json state_of(const std::string& room, const std::string& type, const std::string& key = "") {
        return ts::client_call(me_, "GET",
                               "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/state/" +
                                   matrix::api::encode_segment(type) + "/" + matrix::api::encode_segment(key));
    }
    std::string created_room(const json& body) {
        // An answer with no room_id yields null here, and its conversion to a string throws, which
        // ends the test before it uses an empty id.
        return ts::client_call(me_, "POST", "/_matrix/client/v3/createRoom", body)["room_id"];
    }
    void put_state_as(const ts::Account& who, const std::string& room, const std::string& key, const json& content) {
        auto put = ts::client_call(who, "PUT",
                                   "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/state/" +
                                       matrix::api::encode_segment(member_type) + "/" + matrix::api::encode_segment(key),
                                   content);
        // ASSERT returns from this helper alone. The calling test continues after a refused write
        // and usually stops at its next wait for the record.
        ASSERT_FALSE(put.contains("failed")) << put.dump();
    }
    // Until the core's sync has stored the room's call-member record under the key.
    bool synced_record(const std::shared_ptr<Core>& core, const std::string& room, const std::string& key) {
        // A room the store does not know yet counts as "not yet" rather than as an error. The wait
        // matters because clear_own_call_members() is handed the stored room, and a record that
        // has not arrived would not be withdrawn or counted.
        return eventually([&] {
            auto c = connected(core);
            auto info = group::room_by_id(c, room);
            if (!info) return false;
            for (const auto& m : info->call_members)
                if (m.state_key == key) return true;
            return false;
        });
    }
    // Counts lines and not occurrences: a line that holds the text twice adds one. Lines from
    // before the mark are not seen, so each step takes a mark of its own.
    std::size_t lines_with(std::size_t mark, const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : test::journal_lines_since(mark)) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string device() { return account_->mx()->session()->device_id; }
};

// Run for both versions because a creator's power has different sources: in version 10 it is a
// number in the users map, in version 12 it comes from having created the room.
TEST_F(CallLive, DirectChatWeCreateOpensCallsToAll) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "cp");
    for (const std::string version : {"10", "12"}) {
        const auto mark = test::journal_mark();
        const std::string room = created_room(
            {{"preset", "private_chat"}, {"is_direct", true}, {"invite", {partner.user_id}}, {"room_version", version}});
        auto info = room_info(room, core_);
        run(call::check_call_rights(connected(core_), info, true));
        const json levels = state_of(room, "m.room.power_levels");
        EXPECT_EQ(levels["events"][member_type], 0) << version << levels.dump();
        // The line carries the numbers of the decision: sending a call-member record needed 50 and
        // an ordinary member stands at 0, so the entry was lowered to 0.
        EXPECT_EQ(lines_with(mark, "права звонка: нужно было 50, по умолчанию 0 — открыл всем"), 1u) << version;
        // Opened once: a second check finds both sides may call.
        const auto again = test::journal_mark();
        run(call::check_call_rights(connected(core_), room_info(room, core_), true));
        EXPECT_EQ(lines_with(again, "права звонка"), 0u);
    }
}

// The peer made the room, so it holds the power and we stand at 0. The same room is taken through
// two entry points, which stop at different places.
TEST_F(CallLive, PeersDirectChatWhereWeStandAtZero) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "cz");
    const std::string room = direct_with_peer(peer, partner.user_id);
    auto info = room_info(room, core_);
    ASSERT_TRUE(info.is_direct());

    // The partner may send call-member records: the chat's check stops there, with no line.
    auto mark = test::journal_mark();
    run(call::check_call_rights(connected(core_), info, false));
    EXPECT_EQ(lines_with(mark, "права звонка"), 0u);

    mark = test::journal_mark();
    // Calling this directly goes past the check of the partner's right and reaches the comparison
    // of levels. We have 0, where 50 is needed to call and 100 to change the rights, so the answer
    // is a refusal and not an attempt the server would reject.
    auto opened = await(call::open_calls_to_all(connected(core_), info, me_.user_id, false));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), call::no_call_right);
    EXPECT_EQ(lines_with(mark, "права звонка: нужно 50, у меня 0, менять права — 100: открыть не могу"), 1u);
    // The server still has no entry for call members, so the refusal wrote nothing.
    EXPECT_FALSE(state_of(room, "m.room.power_levels")["events"].contains(member_type));
}

TEST_F(CallLive, OpeningADirectChatChecksItsRights) {
    // The peer's direct chat in which only we may change the rights, and the peer may not call.
    ts::Peer peer;
    const auto partner = login_peer(peer, "co");
    const std::string room = direct_with_peer(peer, partner.user_id);
    // This replaces the whole content. With no events map both the call-member record and the
    // power levels fall back to state_default 50, so our 100 may change them and the partner's 0
    // may not call. The peer can do it because it still holds its old level when it sends the
    // event.
    peer.must({{"cmd", "send_state"},
               {"room", room},
               {"type", "m.room.power_levels"},
               {"content", {{"users", {{me_.user_id, 100}, {partner.user_id, 0}}}, {"state_default", 50}}}});
    // Opening the chat before sync has brought the new levels would judge the rights with our old
    // level of 0.
    ASSERT_TRUE(eventually([&] { return room_info(room, core_).power().user_level(me_.user_id) == 100; }));
    const auto mark = test::journal_mark();
    ASSERT_FALSE(run_status(open_chat(core_, room)));
    // The line may come after open_chat() has returned, so it is polled for. The server is read
    // after the line has appeared.
    ASSERT_TRUE(eventually([&] { return lines_with(mark, "открыл всем") == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(state_of(room, "m.room.power_levels")["events"][member_type], 0);
}

TEST_F(CallLive, OwnRecordsWithdrawnAnotherDevicesKept) {
    ts::Peer peer;
    const std::string room = created_room({{"preset", "private_chat"}});
    const std::string mine = "_" + me_.user_id + "_" + device() + "_m.call";
    // The key form without the leading "_" is one Synapse refuses unless it is the sender's own id; the
    // rule tables cover it.
    const std::string older = "_" + me_.user_id + "_" + device();
    // Our device id plus "X": a search for our id inside the key would match this one too, so it
    // catches anything looser than a comparison of the whole id.
    const std::string other = "_" + me_.user_id + "_" + device() + "X_m.call";
    put_state_as(me_, room, mine, live_record(device()));
    put_state_as(me_, room, older, live_record(device()));
    // Our user on another device whose id holds ours.
    peer.must({{"cmd", "login"},
               {"homeserver", ts::homeserver()},
               {"user", me_.localpart},
               {"password", me_.password},
               {"device_id", device() + "X"},
               {"crypto", false}});
    peer.must({{"cmd", "send_state"}, {"room", room}, {"type", member_type}, {"state_key", other},
               {"content", live_record(device() + "X")}});
    // All three must be stored first. With one still on its way, the count of 2 below could fail
    // or the other device's record could go untested.
    ASSERT_TRUE(synced_record(core_, room, mine) && synced_record(core_, room, older) &&
                synced_record(core_, room, other));

    const auto mark = test::journal_mark();
    auto removed = await(call::clear_own_call_members(connected(core_), room_info(room, core_)));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(lines_with(mark, "свои записи звонка без выхода сняты: 2"), 1u);
    // Matrix room state cannot be deleted, so a record is withdrawn by writing an empty object
    // under the same key.
    EXPECT_EQ(state_of(room, member_type, mine), json::object());
    EXPECT_EQ(state_of(room, member_type, older), json::object());
    EXPECT_EQ(state_of(room, member_type, other)["device_id"], device() + "X");

    // Nothing of ours left: no count line.
    ASSERT_TRUE(eventually([&] { return room_info(room, core_).call_members.size() == 1; }));
    const auto again = test::journal_mark();
    EXPECT_EQ(*await(call::clear_own_call_members(connected(core_), room_info(room, core_))), 0u);
    EXPECT_EQ(lines_with(again, "свои записи звонка"), 0u);
}

TEST_F(CallLive, SessionStartWithdrawsTheRecordOfAKilledCall) {
    const std::string room = created_room({{"preset", "private_chat"}});
    const std::string mine = "_" + me_.user_id + "_" + device() + "_m.call";
    put_state_as(me_, room, mine, live_record(device()));
    ASSERT_TRUE(synced_record(core_, room, mine));

    // The program ends with the call's record still live, then starts again.
    call::call_timing().cleanup_wait = std::chrono::milliseconds(1500);
    account_.reset();  // the fixture's own hold on the store
    // The old core is stopped and released before the new one is made, so that two cores never
    // hold the same store.
    stop(core_);
    core_.reset();
    auto again = new_core();
    // Taken before the start, so the pass cannot write its line ahead of the mark.
    const auto mark = test::journal_mark();
    run(start(again));
    EXPECT_TRUE(eventually([&] { return lines_with(mark, "свои записи звонка без выхода сняты: 1") == 1; },
                           std::chrono::seconds(30)));
    EXPECT_EQ(state_of(room, member_type, mine), json::object());
}

TEST_F(CallLive, ALaunchedCallEndsTheStartUpPass) {
    const std::string room = created_room({{"preset", "private_chat"}});
    const std::string mine = "_" + me_.user_id + "_" + device() + "_m.call";
    put_state_as(me_, room, mine, live_record(device()));
    ASSERT_TRUE(synced_record(core_, room, mine));

    call::call_timing().cleanup_wait = std::chrono::milliseconds(300);
    // The flag is shared by the whole process and stands in for a call launched during the pass's
    // wait. It is raised before the pass is spawned, so there is no race over which comes first.
    call::call_active().store(true);
    const auto mark = test::journal_mark();
    call::spawn_member_cleanup(io_.get_executor(), core_, connected(core_));
    // A line that must not appear cannot be polled for. Two seconds are far beyond the 300 ms
    // wait, so a pass that ignored the flag would have acted by now.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    call::call_active().store(false);
    EXPECT_EQ(lines_with(mark, "свои записи звонка"), 0u);
    EXPECT_EQ(state_of(room, member_type, mine)["device_id"], device());

    // Released: the next pass withdraws it.
    call::spawn_member_cleanup(io_.get_executor(), core_, connected(core_));
    // Counted from the first mark, so exactly one line also shows that the earlier pass did not
    // wake up and do the work a second time.
    EXPECT_TRUE(eventually([&] { return lines_with(mark, "свои записи звонка без выхода сняты: 1") == 1; },
                           std::chrono::seconds(20)));
}

TEST_F(CallLive, TheBlockingFormFromTheWindowsThread) {
    const std::string room = created_room({{"preset", "private_chat"}});
    const std::string mine = "_" + me_.user_id + "_" + device() + "_m.call";
    put_state_as(me_, room, mine, live_record(device()));
    ASSERT_TRUE(synced_record(core_, room, mine));
    // Called from a thread of its own, as the call window's reader is; bad ids end silently.
    std::thread reader([&] {
        call::clear_own_call_members_blocking(io_.get_executor(), core_, "no room");
        call::clear_own_call_members_blocking(io_.get_executor(), core_, "!gone:" + ts::server_name());
        call::clear_own_call_members_blocking(io_.get_executor(), core_, room);
    });
    // The join holds this thread, so io_ has to be running on another one for the blocking calls
    // to finish. The state is then read without polling, because the blocking form must return
    // after the withdrawal and not before it.
    reader.join();
    EXPECT_EQ(state_of(room, member_type, mine), json::object());
}

}  // namespace
}  // namespace drelt::core::lib
