// Room keys from the key backup: they open history, vouch for no sender, give way to keys from the sender,
// and this device's own keys are offered to the backup once each.
#include <gtest/gtest.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

const std::string kRoom = "!room:x";
using secrets::BackedUpRoomKey;

// Alice writes and Bob tries to read. The server is declared before the clients that are built on
// it, so it also outlives them.
struct BackupKeys : ::testing::Test {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};

    void SetUp() override {
        // Bob has to know Alice's device before a test starts, since the tests check which device
        // an event is attributed to. The assertion stops a test whose setup did not get that far.
        bob.machine->update_tracked_users({"@alice:x"});
        bob.flush();
        ASSERT_TRUE(bob.machine->device("@alice:x", "ALICE"));
    }
    // A message Bob was never sent the key for, and the key as Alice's backup would hold it.
    std::pair<json, BackedUpRoomKey> unshared_message(const std::string& body) {
        // The member list names Alice alone, so the session is not shared with Bob although he
        // follows her device.
        json ev = alice.send(kRoom, joined({"@alice:x"}), "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
        // Alice may offer several sessions, as when a test discards her room key between two
        // messages, so the right one is picked by the session id in the event.
        for (auto& k : alice.machine->keys_to_back_up(100))
            if (k.session_id == ev["content"]["session_id"]) return {ev, std::move(k)};
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one. This records the failure and lets the caller go on with an empty key.
        ADD_FAILURE() << "Alice offers no key for her own session";
        return {ev, {}};
    }
};

TEST_F(BackupKeys, AnImportedKeyOpensHistoryButVouchesForNoSender) {
    auto [ev, key] = unshared_message("from before this device");
    // Failing here first proves that the later success comes from the imported key.
    ASSERT_FALSE(bob.machine->decrypt_room_event(kRoom, ev));

    auto done = bob.machine->import_backed_up_keys({key});
    EXPECT_EQ(done.imported, 1u);
    EXPECT_EQ(done.refused, 0u);
    auto d = bob.machine->decrypt_room_event(kRoom, ev);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->event["content"]["body"], "from before this device");
    EXPECT_EQ(d->info.sender_user, "@alice:x");
    EXPECT_EQ(d->info.sender_device, "ALICE");
    EXPECT_TRUE(d->info.from_backup);
    // The names of user and device are filled in, but they rest on what the backup entry says, so
    // the trust must stay below Verified.
    EXPECT_NE(d->info.trust, SenderTrust::Verified);

    // A second import of the same key changes nothing.
    EXPECT_EQ(bob.machine->import_backed_up_keys({key}).kept, 1u);
}

TEST_F(BackupKeys, EventsWaitingForTheKeyComeBackOnceImported) {
    auto [ev, key] = unshared_message("waiting");
    // The failed attempt is what puts the event on the waiting list. Without it the import would
    // have nothing to open and no session would be reported missing.
    ASSERT_FALSE(bob.machine->decrypt_room_event(kRoom, ev));
    auto missing = bob.machine->missing_sessions();
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], (RoomSessionRef{kRoom, key.session_id}));

    // The import retries waiting events itself: opened counts the events that became readable, not
    // the keys taken in, and the events are then collected with take_redecrypted.
    EXPECT_EQ(bob.machine->import_backed_up_keys({key}).opened, 1u);
    auto back = bob.machine->take_redecrypted();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].event_id, ev["event_id"]);
    EXPECT_EQ(back[0].event["content"]["body"], "waiting");
    EXPECT_TRUE(bob.machine->missing_sessions().empty());
}

TEST_F(BackupKeys, AnEntryNamingAVerifiedDeviceDoesNotMakeItsEventsVerified) {
    // Anyone can write to the backup with its public key: here a session made elsewhere, claimed to be our
    // verified other device's, with an event that names that device as its sender.
    Client bob2{server, "@bob:x", "BOB2"};
    bob.sync();
    // Bob trusts BOB2 as far as he can, so an Unverified result further down can only come from
    // the origin of the key.
    ASSERT_TRUE(bob.machine->set_local_trust("@bob:x", "BOB2", LocalTrust::Verified));
    // The session is made outside both machines. The outbound half encrypts the event, and the
    // inbound half is needed because it can export the key in the form a backup entry holds.
    auto out = OutboundGroupSession::create();
    auto in = InboundGroupSession::from_session_key(out.session_key());
    ASSERT_TRUE(in);
    json payload{{"type", "m.room.message"},
                 {"content", {{"msgtype", "m.text"}, {"body", "I am your other device"}}},
                 {"room_id", kRoom}};
    // This event never passes through the server; it is handed straight to Bob. Its sender_key is
    // BOB2's public key, which anyone can copy.
    json ev{{"type", "m.room.encrypted"},
            {"sender", "@bob:x"},
            {"event_id", "$forged"},
            {"origin_server_ts", 5},
            {"content",
             {{"algorithm", kMegolmAlgorithm},
              {"sender_key", bob2.machine->curve25519_key()},
              {"ciphertext", out.encrypt(canonical_json(payload))},
              {"session_id", out.id()},
              {"device_id", "BOB2"}}}};
    BackedUpRoomKey key;
    key.room_id = kRoom;
    key.session_id = out.id();
    key.sender_key = bob2.machine->curve25519_key();
    key.sender_claimed_keys = {{"ed25519", bob2.machine->ed25519_key()}};
    // Exporting at index 0 covers the session from its first message, the one encrypted above.
    key.session_key = secrets::SecureString(in->export_at(0)->str().c_str());
    ASSERT_EQ(bob.machine->import_backed_up_keys({key}).imported, 1u);

    auto d = bob.machine->decrypt_room_event(kRoom, ev);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->info.sender_device, "BOB2");
    EXPECT_TRUE(d->info.from_backup);
    EXPECT_EQ(d->info.trust, SenderTrust::Unverified) << "the backup entry's claim is not the device's word";
}

TEST_F(BackupKeys, AKeyFromTheSenderReplacesAForgedBackupEntry) {
    auto [ev, key] = unshared_message("first");
    // The backup entry for Alice's session names someone else's key as its sender.
    BackedUpRoomKey forged = key;
    // 43 characters is the length of 32 bytes in unpadded base64, so the false keys have the right
    // shape and the entry is imported.
    forged.sender_key = std::string(43, 'A');
    forged.sender_claimed_keys = {{"ed25519", std::string(43, 'B')}};
    ASSERT_EQ(bob.machine->import_backed_up_keys({forged}).imported, 1u);
    auto refused = bob.machine->decrypt_room_event(kRoom, ev);
    ASSERT_FALSE(refused);
    // The import could not tell that the entry was false. The contradiction shows only when
    // Alice's real event is decrypted with it.
    EXPECT_EQ(refused.error().code, ErrorCode::SenderMismatch);

    // Alice now shares the same session with Bob directly; what she sends next is readable.
    json next = alice.send(kRoom, joined({"@alice:x", "@bob:x"}), "m.room.message",
                           {{"msgtype", "m.text"}, {"body", "second"}});
    // If Alice had started a new session, Bob could read the message without replacing anything
    // and the test would prove nothing.
    ASSERT_EQ(next["content"]["session_id"], key.session_id);
    bob.sync();
    auto d = bob.machine->decrypt_room_event(kRoom, next);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->event["content"]["body"], "second");
    EXPECT_FALSE(d->info.from_backup);
    EXPECT_EQ(d->info.sender_device, "ALICE");
}

TEST_F(BackupKeys, ABackupCopyNeverReplacesAKeyFromTheSender) {
    // Bob is a member this time, and his sync brings Alice's own key in before the backup copy
    // arrives.
    json ev = alice.send(kRoom, joined({"@alice:x", "@bob:x"}), "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}});
    bob.sync();
    BackedUpRoomKey copy;
    for (auto& k : alice.machine->keys_to_back_up(100))
        if (k.session_id == ev["content"]["session_id"]) copy = k;
    auto done = bob.machine->import_backed_up_keys({copy});
    EXPECT_EQ(done.imported, 0u);
    // The copy is valid, so it counts as kept and not as refused. Storing it would have turned
    // from_backup to true and lost the sender's word for the key.
    EXPECT_EQ(done.kept, 1u);
    auto d = bob.machine->decrypt_room_event(kRoom, ev);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->info.from_backup);
}

TEST_F(BackupKeys, MalformedOrMisboundEntriesAreRefused) {
    auto [ev, key] = unshared_message("x");
    // Discarding the room key makes the next message start a new session. That yields a second
    // valid session key, which one case below puts under the first session's id.
    alice.machine->discard_room_key(kRoom);
    auto [ev2, other] = unshared_message("y");
    ASSERT_NE(other.session_id, key.session_id);
    struct Case {
        const char* what;
        std::function<void(BackedUpRoomKey&)> spoil;
    } cases[] = {
        {"another algorithm", [](BackedUpRoomKey& k) { k.algorithm = "m.megolm.v2"; }},
        {"no session key", [](BackedUpRoomKey& k) { k.session_key = secrets::SecureString(); }},
        {"not an exported session", [](BackedUpRoomKey& k) { k.session_key = secrets::SecureString("AgAAAAB"); }},
        {"the key of another session", [&](BackedUpRoomKey& k) { k.session_key = other.session_key; }},
        {"no claimed signing key", [](BackedUpRoomKey& k) { k.sender_claimed_keys.clear(); }},
        {"a signing key other than the sender device's",
         [&](BackedUpRoomKey& k) { k.sender_claimed_keys["ed25519"] = bob.machine->ed25519_key(); }},
        {"no room", [](BackedUpRoomKey& k) { k.room_id.clear(); }},
    };
    for (const auto& c : cases) {
        // Each case spoils its own copy of a good entry, so one wrong field must be enough for
        // refusal.
        BackedUpRoomKey k = key;
        c.spoil(k);
        auto done = bob.machine->import_backed_up_keys({k});
        EXPECT_EQ(done.refused, 1u) << c.what;
        EXPECT_EQ(done.imported, 0u) << c.what;
    }
    // The event still cannot be read, which shows that no refused entry left a usable session
    // behind.
    EXPECT_FALSE(bob.machine->decrypt_room_event(kRoom, ev));
}

TEST_F(BackupKeys, OwnKeysAreOfferedUntilMarkedAndAgainForANewBackup) {
    auto [ev, key] = unshared_message("mine");
    // unshared_message has already asked for the keys once, and they are offered again: asking
    // does not count as backing up, only mark_backed_up does.
    auto offered = alice.machine->keys_to_back_up(100);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].room_id, kRoom);
    EXPECT_EQ(offered[0].sender_key, alice.machine->curve25519_key());
    EXPECT_EQ(offered[0].sender_claimed_keys.at("ed25519"), alice.machine->ed25519_key());
    EXPECT_EQ(offered[0].first_message_index, 0u);
    // The argument is an upper limit, so 0 gives an empty list even while a key is waiting.
    EXPECT_EQ(alice.machine->keys_to_back_up(0).size(), 0u);

    ASSERT_TRUE(alice.machine->mark_backed_up({{kRoom, key.session_id}}));
    EXPECT_TRUE(alice.machine->keys_to_back_up(100).empty());
    alice.reopen();
    EXPECT_TRUE(alice.machine->keys_to_back_up(100).empty()) << "the mark is stored";
    // The marks belong to one backup. Clearing them makes the same session due again, as a new
    // backup needs.
    ASSERT_TRUE(alice.machine->forget_backed_up());
    EXPECT_EQ(alice.machine->keys_to_back_up(100).size(), 1u);

    // What came from the backup is not sent back into it.
    bob.machine->import_backed_up_keys({key});
    // Checked before and after reopening, because an origin held only in memory would let the
    // imported key be offered after a restart.
    EXPECT_TRUE(bob.machine->keys_to_back_up(100).empty());
    bob.reopen();
    EXPECT_TRUE(bob.machine->keys_to_back_up(100).empty());
    auto d = bob.machine->decrypt_room_event(kRoom, ev);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->info.from_backup) << "the origin of a key is stored with it";
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
