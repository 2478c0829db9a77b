// Rooms, names, unread counts and receipts as the peer acts, on the test homeserver.
#include <set>

#include "drelt/testsupport/http.hpp"
#include "live_fixture.hpp"

namespace drelt::matrix::sync::test {
namespace {

using room::Membership;

TEST_F(LiveSync, RoomsAppearChangeAndLeaveAsThePeerActs) {
    auto me = ts::register_user("me");
    auto bob_account = ts::register_user("bob");
    auto bob = peer(bob_account);
    auto s = start(me);

    const std::string room =
        bob->must({{"cmd", "create_room"}, {"name", "Room one"}, {"invite", {me.user_id}}})["room_id"];
    ASSERT_TRUE(eventually([&] {
        auto r = room_of(s, room);
        return r && r->membership == Membership::invite && r->display_name == "Room one";
    }));
    EXPECT_EQ(room_of(s, room)->inviter, bob_account.user_id);
    EXPECT_EQ(room_of(s, room)->latest->kind, room::LatestEvent::Kind::invite);

    must(*s.client, api::Join{room, {}, {}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->membership == Membership::join; }));

    bob->must({{"cmd", "set_name"}, {"room", room}, {"name", "Renamed"}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->display_name == "Renamed"; }));
    bob->must({{"cmd", "set_topic"}, {"room", room}, {"topic", "What we talk about"}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->topic == "What we talk about"; }));
    bob->must({{"cmd", "send_event"},
               {"room", room},
               {"type", "m.room.avatar"},
               {"state_key", ""},
               {"content", {{"url", "mxc://localhost/avatarone"}}}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->avatar_url == "mxc://localhost/avatarone"; }));

    bob->must({{"cmd", "kick"}, {"room", room}, {"user", me.user_id}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->membership == Membership::leave; }));

    const std::string second = bob->must({{"cmd", "create_room"}, {"invite", {me.user_id}}})["room_id"];
    ASSERT_TRUE(eventually([&] {
        auto r = room_of(s, second);
        return r && r->membership == Membership::invite;
    }));
    must(*s.client, api::Join{second, {}, {}});
    ASSERT_TRUE(eventually([&] { return room_of(s, second)->membership == Membership::join; }));
    must(*s.client, api::Leave{second, {}});
    ASSERT_TRUE(eventually([&] { return room_of(s, second)->membership == Membership::leave; }));
    stop(s);
}

TEST_F(LiveSync, UnnamedRoomIsNamedAfterItsHeroesAndThenEmpty) {
    auto me = ts::register_user("me");
    auto bob_account = ts::register_user("bob");
    auto carol = ts::register_user("carol");
    auto bob = peer(bob_account);
    auto s = start(me);

    const std::string room =
        bob->must({{"cmd", "create_room"}, {"invite", {me.user_id, carol.user_id}}})["room_id"];
    ASSERT_TRUE(eventually([&] { return room_of(s, room).has_value(); }));
    must(*s.client, api::Join{room, {}, {}});
    // Synapse names a new user by its localpart; the invited carol counts as a member.
    ASSERT_TRUE(eventually([&] {
        auto r = room_of(s, room);
        return r && r->membership == Membership::join && r->heroes.size() == 2;
    })) << room_of(s, room)->display_name;
    const std::string name = room_of(s, room)->display_name;
    EXPECT_NE(name.find(bob_account.localpart), std::string::npos) << name;
    EXPECT_NE(name.find(carol.localpart), std::string::npos) << name;
    EXPECT_NE(name.find(" and "), std::string::npos) << name;

    bob->must({{"cmd", "kick"}, {"room", room}, {"user", carol.user_id}});
    bob->must({{"cmd", "leave"}, {"room", room}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->display_name.starts_with("Empty Room (was "); }))
        << room_of(s, room)->display_name;
    EXPECT_NE(room_of(s, room)->display_name.find(bob_account.localpart), std::string::npos);
    stop(s);
}

TEST_F(LiveSync, UnreadCountsAndReceiptsFollowReads) {
    auto me = ts::register_user("me");
    auto bob_account = ts::register_user("bob");
    auto bob = peer(bob_account);
    auto s = start(me);

    const std::string room = bob->must({{"cmd", "create_room"}, {"invite", {me.user_id}}})["room_id"];
    ASSERT_TRUE(eventually([&] { return room_of(s, room).has_value(); }));
    must(*s.client, api::Join{room, {}, {}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->membership == Membership::join; }));

    std::vector<std::string> ids;
    for (const char* body : {"one", "two", "three"})
        ids.push_back(bob->must({{"cmd", "send_text"}, {"room", room}, {"body", body}})["event_id"]);
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->unread == 3; })) << room_of(s, room)->unread;
    EXPECT_EQ(room_of(s, room)->latest->content.value("body", ""), "three");

    must(*s.client, api::SendReceipt{room, "m.read", ids[1], {}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->unread == 1; })) << room_of(s, room)->unread;
    must(*s.client, api::SendReceipt{room, "m.read.private", ids[2], {}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->unread == 0; })) << room_of(s, room)->unread;

    const std::string mine =
        must(*s.client,
             api::SendMessage{
                 room, "m.room.message", api::make_txn_id(), {{"msgtype", "m.text"}, {"body", "read it?"}}})
            .event_id;
    bob->must({{"cmd", "read_receipt"}, {"room", room}, {"event_id", mine}});
    ASSERT_TRUE(eventually([&] {
        auto r = room::load_receipts(s.store->state(), room);
        if (!r) return false;
        for (const auto& rec : r->for_event(mine))
            if (rec.user_id == bob_account.user_id && rec.type == "m.read") return true;
        return false;
    }));
    EXPECT_EQ(room_of(s, room)->unread, 0u);
    stop(s);
}

TEST_F(LiveSync, MessageSentWhileStoppedAppearsAfterRestartOnce) {
    auto me = ts::register_user("me");
    auto bob_account = ts::register_user("bob");
    auto bob = peer(bob_account);
    auto s = start(me);
    const std::string room =
        bob->must({{"cmd", "create_room"}, {"name", "Kept"}, {"invite", {me.user_id}}})["room_id"];
    ASSERT_TRUE(eventually([&] { return room_of(s, room).has_value(); }));
    must(*s.client, api::Join{room, {}, {}});
    bob->must({{"cmd", "send_text"}, {"room", room}, {"body", "before"}});
    ASSERT_TRUE(eventually([&] {
        auto r = room_of(s, room);
        return r && r->latest && r->latest->content.value("body", "") == "before";
    }));
    stop(s);

    bob->must({{"cmd", "send_text"}, {"room", room}, {"body", "while away"}});

    auto again = open(me);
    // The list is there from the store before any request.
    auto stored = room_of(again, room);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->display_name, "Kept");
    EXPECT_EQ(stored->latest->content.value("body", ""), "before");

    again.service->start();
    ASSERT_TRUE(
        eventually([&] { return room_of(again, room)->latest->content.value("body", "") == "while away"; }));
    EXPECT_EQ(cached_bodies(*again.store, room), (std::vector<std::string>{"before", "while away"}));
    stop(again);
}

TEST_F(LiveSync, MembersListIsReadOnceAndStored) {
    auto me = ts::register_user("me");
    auto bob_account = ts::register_user("bob");
    auto carol = ts::register_user("carol");
    auto dave = ts::register_user("dave");
    auto bob = peer(bob_account);
    const std::string room = bob->must({{"cmd", "create_room"},
                                        {"name", "Crowd"},
                                        {"invite", {me.user_id, carol.user_id, dave.user_id}}})["room_id"];
    for (const auto* a : {&carol, &dave}) {
        auto joined = ts::http(ts::homeserver() + "/_matrix/client/v3/join/" + room,
                               {.method = "POST", .body = "{}", .token = a->access_token});
        ASSERT_EQ(joined.status, 200) << joined.body;
    }
    // Their joins fall out of the timeline window, so lazy loading leaves them out.
    for (int i = 0; i < 25; ++i)
        bob->must({{"cmd", "send_text"}, {"room", room}, {"body", "x" + std::to_string(i)}});

    auto s = start(me);
    ASSERT_TRUE(eventually([&] { return room_of(s, room).has_value(); }));
    must(*s.client, api::Join{room, {}, {}});
    ASSERT_TRUE(eventually([&] { return room_of(s, room)->membership == Membership::join; }));

    auto loaded = rt_.run(s.service->load_members(room));
    ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
    auto members = room::stored_members(s.store->state(), room);
    ASSERT_TRUE(members.ok());
    std::set<std::string> joined;
    for (const auto& m : *members)
        if (m.membership == Membership::join) joined.insert(m.user_id);
    EXPECT_EQ(joined, (std::set<std::string>{me.user_id, bob_account.user_id, carol.user_id, dave.user_id}));
    EXPECT_TRUE(rt_.run(s.service->load_members(room)).ok());
    stop(s);
}

}  // namespace
}  // namespace drelt::matrix::sync::test
