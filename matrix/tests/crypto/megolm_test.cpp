// Room messages between machines: sharing, decryption, rotation, late keys, restarts, withheld keys.
#include <gtest/gtest.h>

#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

const std::string kRoom = "!room:x";

// Both clients share one server and one clock, so advancing `time` ages the sessions of both. The
// clock and server are declared first because the clients use them while being constructed.
struct Room : ::testing::Test {
    ManualClock time;
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE", nullptr, time.clock()};
    Client bob{server, "@bob:x", "BOB", nullptr, time.clock()};
    std::vector<RoomMember> members = joined({"@alice:x", "@bob:x"});

    json text(const std::string& body) { return {{"msgtype", "m.text"}, {"body", body}}; }
    // Shares the key and encrypts in one go, but the key only waits in Bob's inbox: he can read
    // the event after his next sync.
    json send(const std::string& body, const RoomEncryptionSettings& s = {}) {
        return alice.send(kRoom, members, "m.room.message", text(body), s);
    }
    CryptoResult<DecryptedRoomEvent> read(Client& c, const json& event) {
        return c.machine->decrypt_room_event(kRoom, event);
    }
};

TEST_F(Room, BobReadsWhatAliceSends) {
    auto ev = send("hello");
    EXPECT_EQ(ev["content"]["algorithm"], kMegolmAlgorithm);
    // The body must not show up anywhere in the content the server sees.
    EXPECT_EQ(ev["content"].dump().find("hello"), std::string::npos);
    bob.sync();
    auto got = read(bob, ev);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->event["type"], "m.room.message");
    EXPECT_EQ(got->event["content"]["body"], "hello");
    EXPECT_EQ(got->event["sender"], "@alice:x");
    EXPECT_EQ(got->event["event_id"], ev["event_id"]);
    EXPECT_EQ(got->info.sender_user, "@alice:x");
    EXPECT_EQ(got->info.sender_curve_key, alice.machine->curve25519_key());
    EXPECT_EQ(got->info.sender_claimed_ed25519, alice.machine->ed25519_key());
    EXPECT_EQ(got->info.message_index, 0u);
    EXPECT_FALSE(got->info.forwarded);
    // Bob knows Alice's device from the query his sync made, but has not verified it; Alice has no
    // cross-signing, and it is the first device of hers Bob saw.
    EXPECT_EQ(got->info.sender_device, "ALICE");
    EXPECT_EQ(got->info.trust, SenderTrust::Signed);
    ASSERT_TRUE(bob.machine->set_local_trust("@alice:x", "ALICE", LocalTrust::Verified));
    // Trust is worked out at each read, so the new verification shows without another sync.
    // Reading the same event twice is allowed.
    EXPECT_EQ(read(bob, ev)->info.trust, SenderTrust::Verified);
}

TEST_F(Room, AliceReadsHerOwnMessages) {
    auto ev = send("mine");
    // No sync is needed: by sending, Alice's machine already holds what it takes to read the
    // session.
    auto got = read(alice, ev);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event["content"]["body"], "mine");
    EXPECT_EQ(got->info.trust, SenderTrust::Verified);
}

TEST_F(Room, KeepsRelationsReadableForEditsAndReactions) {
    json edit{{"msgtype", "m.text"},
              {"body", "* fixed"},
              {"m.new_content", {{"msgtype", "m.text"}, {"body", "fixed"}}},
              {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$orig"}}}};
    auto ev = alice.send(kRoom, members, "m.room.message", edit);
    // The relation stays in clear text beside the ciphertext, so it can be seen without the key.
    EXPECT_EQ(ev["content"]["m.relates_to"]["rel_type"], "m.replace");
    json reaction{{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$orig"}, {"key", "👍"}}}};
    auto re = alice.send(kRoom, members, "m.reaction", reaction);
    bob.sync();
    auto e = read(bob, ev);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event["content"]["m.new_content"]["body"], "fixed");
    auto r = read(bob, re);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->event["type"], "m.reaction");
    // The relation must also be in the decrypted event, where a client reads the reaction from.
    EXPECT_EQ(r->event["content"]["m.relates_to"]["key"], "👍");
}

TEST_F(Room, RotatesTheKeyByTheRoomsSettings) {
    RoomEncryptionSettings s;
    s.rotation_period_msgs = 3;
    s.rotation_period_ms = 60'000;
    std::vector<std::string> ids;
    std::vector<json> events;
    // The first three messages fill the session up to `rotation_period_msgs`, so the fourth has to
    // start a new one.
    for (int i = 0; i < 4; ++i) {
        events.push_back(send("m" + std::to_string(i), s));
        ids.push_back(events.back()["content"]["session_id"]);
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_NE(ids[2], ids[3]) << "a fourth message after rotation_period_msgs = 3";

    // The fourth message started its session at time zero. At 59 seconds it is still under the
    // limit of 60, and at 61 it is over. "later" would only be its third message, so time and not
    // the count causes this rotation.
    time.advance(59'000);
    EXPECT_EQ(send("same", s)["content"]["session_id"], ids[3]);
    time.advance(2'000);
    auto after_time = send("later", s)["content"]["session_id"].get<std::string>();
    EXPECT_NE(after_time, ids[3]);

    RoomEncryptionSettings changed = s;
    // The session of "later" holds one message and has no age, so only the changed settings can
    // explain a new one.
    changed.rotation_period_msgs = 50;
    events.push_back(send("new settings", changed));
    EXPECT_NE(events.back()["content"]["session_id"], after_time);

    // Bob reads across every rotation.
    bob.sync();
    // These five events span three sessions, whose keys all arrived in the one sync above.
    for (const auto& e : events) EXPECT_TRUE(read(bob, e)) << e["content"]["session_id"];
}

TEST_F(Room, RotatesWhenAMemberLeavesButNotWhenOneJoins) {
    Client carol{server, "@carol:x", "CAROL", nullptr, time.clock()};
    auto first = send("to two")["content"]["session_id"];
    members.push_back({"@carol:x", "join"});
    // A join keeps the session; Carol gets its key from the current index on.
    auto with_carol = send("to three");
    EXPECT_EQ(with_carol["content"]["session_id"], first);
    // Carol still holds the old session's key and could read on with it, so the next message must
    // use a new one that she is not given.
    members.pop_back();
    auto without = send("carol left");
    EXPECT_NE(without["content"]["session_id"], first);
    carol.sync();
    EXPECT_TRUE(read(carol, with_carol));
    EXPECT_FALSE(read(carol, without));
}

TEST_F(Room, ANewDeviceReadsWhatIsSentAfterItJoinedButNotBefore) {
    auto before = send("before");
    Client bob_laptop{server, "@bob:x", "LAPTOP", nullptr, time.clock()};
    alice.sync();  // device_lists.changed for Bob
    auto after = send("after");
    // The session goes on, and the laptop receives its key at index 1. The message at index 0
    // therefore fails with `UnknownIndex` and not with a missing session.
    EXPECT_EQ(after["content"]["session_id"], before["content"]["session_id"]);
    bob_laptop.sync();
    auto old = read(bob_laptop, before);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().code, ErrorCode::UnknownIndex);
    auto now = read(bob_laptop, after);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->event["content"]["body"], "after");
}

TEST_F(Room, SharesWithInvitedMembersOnlyWhereHistoryVisibilityAllows) {
    struct Case {
        std::string visibility;
        bool invited_reads;
    };
    for (const auto& c :
         {Case{"shared", true}, Case{"invited", true}, Case{"joined", false}, Case{"world_readable", true}}) {
        // A new server for each case keeps a key shared under one visibility from making the next
        // case readable.
        FakeServer srv;
        Client a{srv, "@alice:x", "A"};
        Client b{srv, "@bob:x", "B"};
        RoomEncryptionSettings s;
        s.history_visibility = c.visibility;
        auto ev =
            a.send(kRoom, {{"@alice:x", "join"}, {"@bob:x", "invite"}}, "m.room.message", text("hi"), s);
        b.sync();
        EXPECT_EQ(b.machine->decrypt_room_event(kRoom, ev).ok(), c.invited_reads) << c.visibility;
    }
}

TEST_F(Room, AMessageWhoseKeyArrivesLateBecomesReadable) {
    auto ev = send("late key");
    // This failed read is how Bob's machine learns of the event. It keeps the event and, once the
    // sync brings the key, returns it decrypted in `redecrypted` without being asked.
    auto early = read(bob, ev);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, ErrorCode::MissingSession);
    auto later = bob.sync();
    ASSERT_EQ(later.room_keys.size(), 1u);
    EXPECT_EQ(later.room_keys[0].room_id, kRoom);
    ASSERT_EQ(later.redecrypted.size(), 1u);
    EXPECT_EQ(later.redecrypted[0].event_id, ev["event_id"]);
    EXPECT_EQ(later.redecrypted[0].event["content"]["body"], "late key");
    EXPECT_TRUE(read(bob, ev));
}

TEST_F(Room, BothSidesRestartAndCarryOn) {
    auto first = send("before restart");
    bob.sync();
    ASSERT_TRUE(read(bob, first));
    // Both machines are rebuilt from their stores alone, so whatever is to survive must have been
    // saved by now.
    alice.reopen();
    bob.reopen();
    EXPECT_TRUE(read(bob, first)) << "the inbound key came back from the store";
    auto second = send("after restart");
    // Alice carries on with the stored outbound session instead of starting another.
    EXPECT_EQ(second["content"]["session_id"], first["content"]["session_id"]);
    bob.sync();
    auto got = read(bob, second);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->info.message_index, 1u) << "the stored ratchet moved on; no index is used twice";
}

TEST_F(Room, TellsDevicesWithoutOneTimeKeysThatTheKeyIsWithheld) {
    Client carol{server, "@carol:x", "CAROL", nullptr, time.clock()};
    // Both kinds must go, because a claim falls back to the fallback key when the one-time keys
    // run out. Carol then gets no Olm session, and the room key cannot be encrypted to her.
    server.users["@carol:x"]["CAROL"].one_time_keys.clear();
    server.users["@carol:x"]["CAROL"].fallback_keys.clear();
    members.push_back({"@carol:x", "join"});
    auto ev = send("not for carol");
    bob.sync();
    EXPECT_TRUE(read(bob, ev));
    auto& inbox = server.users["@carol:x"]["CAROL"].inbox;
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["type"], "m.room_key.withheld");
    EXPECT_EQ(inbox[0]["content"]["code"], "m.no_olm");
    // Carol cannot sync here (she would upload keys again); hand her the notice as sync would.
    SyncChanges c;
    c.to_device_events = inbox;
    ASSERT_TRUE(carol.machine->receive_sync_changes(c));
    auto r = read(carol, ev);
    ASSERT_FALSE(r);
    // With the notice, the read reports `Withheld` instead of the `MissingSession` of a key that
    // may still come.
    EXPECT_EQ(r.error().code, ErrorCode::Withheld);
    // Only once per device and key.
    inbox.clear();
    send("again");
    EXPECT_TRUE(inbox.empty());
}

TEST_F(Room, GivesABlockedDeviceNoKeyAndTellsItSo) {
    bob.machine->update_tracked_users({"@alice:x"});
    // Alice has to fetch Bob's device list before she can set trust on his device.
    alice.machine->update_tracked_users({"@bob:x"});
    alice.flush();
    ASSERT_TRUE(alice.machine->set_local_trust("@bob:x", "BOB", LocalTrust::Blacklisted));
    auto ev = send("not for a blocked device");
    auto& inbox = server.users["@bob:x"]["BOB"].inbox;
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["type"], "m.room_key.withheld");
    EXPECT_EQ(inbox[0]["content"]["code"], "m.blacklisted");
    bob.sync();
    auto r = read(bob, ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Withheld);
    // The code from the notice reaches the caller in the error message.
    EXPECT_NE(r.error().message.find("m.blacklisted"), std::string::npos);
}

TEST_F(Room, RefusesToEncryptBeforeTheKeyIsShared) {
    // Nothing was shared for this room, so there is no session to encrypt with; the call returns
    // an error and does not start one by itself.
    auto r = alice.machine->encrypt_room_event("!other:x", "m.room.message", text("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::NotShared);
}

TEST_F(Room, OffersTheKeyAgainWhenItsRequestFailed) {
    // Goes through the steps of `Client::share` by hand, because that method answers the key
    // requests at once and this test needs them left open.
    alice.machine->update_tracked_users({"@bob:x"});
    alice.flush();
    auto claim = alice.machine->missing_sessions_request({"@bob:x"});
    ASSERT_TRUE(alice.machine->mark_request_sent(claim->id, server.handle("@alice:x", "ALICE", *claim)));
    auto shares = alice.machine->share_room_key(kRoom, members, {});
    ASSERT_TRUE(shares);
    // One request is enough: Bob has a single device, and Alice's only device is the sender.
    ASSERT_EQ(shares->size(), 1u);
    alice.machine->mark_request_failed((*shares)[0].id);
    // The reported failure makes Bob's device due again. This second request is neither answered
    // nor failed, so the third call has nothing to offer.
    auto again = alice.machine->share_room_key(kRoom, members, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    auto none = alice.machine->share_room_key(kRoom, members, {});
    EXPECT_EQ(none->size(), 0u) << "a request still in flight is not sent twice";
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
