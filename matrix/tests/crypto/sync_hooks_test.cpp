// The machine behind the sync service's hooks.
#include "drelt/matrix/crypto/sync_hooks.hpp"

#include <gtest/gtest.h>

#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

// Drives Bob's machine through make_sync_hooks alone, the way a sync service would. Tracking comes
// first, so that Alice's device is known; her event is then tried before its key and fails; the
// sync answer brings the key. That one call hands other to-device events back to the caller and
// sends the newly readable event through the callback.
TEST(SyncHooks, RoomKeysFromTheAnswerDecryptItsTimelineAndLateOnesComeBack) {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};
    std::vector<DecryptedRoomEvent> later;
    auto hooks = make_sync_hooks(*bob.machine, [&](std::vector<DecryptedRoomEvent> e) {
        for (auto& d : e) later.push_back(std::move(d));
    });
    hooks.room_members_changed("!r:x", {"@alice:x"});
    bob.flush();
    ASSERT_TRUE(bob.machine->device("@alice:x", "ALICE")) << "members of encrypted rooms are tracked";

    auto ev = alice.send("!r:x", joined({"@alice:x", "@bob:x"}), "m.room.message", {{"body", "via hooks"}});
    // The failed attempt matters: it is how the machine learns of the event it later passes to the
    // callback.
    EXPECT_FALSE(hooks.decrypt_room_event("!r:x", ev)) << "no key yet: the encrypted event is kept";

    sync::E2eeSyncChanges changes;
    changes.to_device = server.users["@bob:x"]["BOB"].inbox;
    changes.to_device.push_back({{"type", "m.custom"}, {"sender", "@alice:x"}, {"content", {{"x", 1}}}});
    changes.one_time_key_counts = {{"signed_curve25519", 49}};
    auto handed_on = hooks.receive_sync_changes(changes);
    ASSERT_TRUE(handed_on);
    ASSERT_EQ(handed_on->size(), 1u) << "room keys stay inside; other events are handed on";
    EXPECT_EQ((*handed_on)[0]["type"], "m.custom");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].event["content"]["body"], "via hooks");
    // The callback has already delivered this event, and asking for it again still succeeds, with
    // the same id.
    auto now = hooks.decrypt_room_event("!r:x", ev);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->event["type"], "m.room.message");
    EXPECT_EQ(now->event["event_id"], ev["event_id"]);
    EXPECT_EQ(now->decryption, (Decryption{Decryption::Sender::signed_device, Decryption::Key::direct}))
        << "the verdict travels with the event";
}

// An empty map must become "no count given", since reading it as zero keys left would be a
// different statement. A count of 0 that is really present has to come through as 0.
TEST(SyncHooks, AnEmptyCountMapIsNoCount) {
    sync::E2eeSyncChanges none;
    EXPECT_FALSE(to_sync_changes(none).one_time_key_counts);
    sync::E2eeSyncChanges some;
    some.one_time_key_counts = {{"signed_curve25519", 0}};
    ASSERT_TRUE(to_sync_changes(some).one_time_key_counts);
    EXPECT_EQ(to_sync_changes(some).one_time_key_counts->at("signed_curve25519"), 0u);
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
