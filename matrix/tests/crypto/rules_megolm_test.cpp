// The rules for Megolm: a session is bound to its sender, its room and its first index; replays and
// worse copies of a key are refused.
#include <gtest/gtest.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "fake_server.hpp"
#include "inbound_group_sessions.hpp"

namespace drelt::matrix::crypto::test {
namespace {

// Checks which Megolm keys and events Bob accepts, at two levels. The Binding tests run complete
// clients against one FakeServer: Alice or Mallory puts a key in Bob's inbox, bob.sync() takes it
// in, and decrypt_room_event is judged by its result or error code. The Replacement tests leave
// the clients out and hand competing copies of one outbound session straight to
// InboundGroupSessions over a memory store. In the Binding tests order matters: Bob can read an
// event once he has synced its key, and the copy of a key that arrives first decides whom the
// session belongs to.
const std::string kRoom = "!room:x";

// The server comes first because members are built in declaration order and the three devices take
// it in their initialisers.
struct Binding : ::testing::Test {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};
    RawDevice mallory{server, "@mallory:x", "EVIL"};

    json text(const std::string& body) { return {{"msgtype", "m.text"}, {"body", body}}; }
    // Both users are named as joined, so sending also shares the room key with Bob's device. Bob
    // knows nothing of it until his next sync. What comes back is the encrypted event, whose outer
    // fields a test can then alter.
    json from_alice(const std::string& body) {
        auto ev = alice.send(kRoom, joined({"@alice:x", "@bob:x"}), "m.room.message", text(body));
        return ev;
    }
    // The room is passed apart from the event, so a test can present an event under a room it was
    // not sent in.
    CryptoResult<DecryptedRoomEvent> read(const json& ev, const std::string& room = kRoom) {
        return bob.machine->decrypt_room_event(room, ev);
    }
};

TEST_F(Binding, AnEventWhoseSenderTheServerChangedIsRefused) {
    auto ev = from_alice("hi");
    bob.sync();
    // Only the outer sender changes, and Megolm does not authenticate that field. The ciphertext
    // would still decrypt, so the refusal has to come from comparing the sender with the one the
    // session was bound to when its key arrived.
    ev["sender"] = "@mallory:x";
    auto r = read(ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::SenderMismatch);
}

TEST_F(Binding, AnEventNamingAnotherSenderKeyOrDeviceIsRefused) {
    auto ev = from_alice("hi");
    bob.sync();
    // Each change is made on its own copy, so that one field differs at a time and the original
    // stays fit for the last check.
    auto other_key = ev;
    other_key["content"]["sender_key"] = mallory.account.curve25519_key();
    EXPECT_EQ(read(other_key).error().code, ErrorCode::SenderMismatch);
    auto other_device = ev;
    other_device["content"]["device_id"] = "EVIL";
    EXPECT_EQ(read(other_device).error().code, ErrorCode::SenderMismatch);
    // The untouched event still reads, so the two refusals neither dropped the session nor used up
    // the message index.
    EXPECT_TRUE(read(ev));
}

// What any member who got Alice's room key holds: the signed session key, read here from Alice's store.
SecretString signed_room_key(Client& owner, const std::string& room) {
    // Pickles in the store are encrypted, so the pickle key is fetched first, from its base64
    // form. The outbound session is then found by room. Results are dereferenced unchecked: the
    // owner must already have made a session for this room.
    auto raw = owner.store->load("pickle_key", "own");
    auto k = base64_decode((*raw)->str());
    PickleKey pk(k->begin(), k->end());
    auto blob = owner.store->load("outbound_group", room);
    auto rec = json::parse((*blob)->str());
    auto session = OutboundGroupSession::unpickle(pk, SecretString(rec["pickle"].get<std::string>()));
    // The key is exported at the index the stored session has reached, so it reads nothing
    // encrypted before that point.
    return session->session_key();
}

TEST_F(Binding, AKeyResentByAnotherMemberDoesNotMakeAlicesMessagesTheirs) {
    alice.share(kRoom, joined({"@alice:x", "@bob:x"}));
    // Taken before the first message is encrypted, so the key starts at index 0 and does cover the
    // event sent next. The refusal below is therefore not about the index.
    auto key = signed_room_key(alice, kRoom);
    auto ev = alice.send(kRoom, joined({"@alice:x", "@bob:x"}), "m.room.message", text("from alice"));
    json resend{{"algorithm", kMegolmAlgorithm},
                {"room_id", kRoom},
                {"session_id", ev["content"]["session_id"]},
                {"session_key", key.str()}};
    // Mallory's copy reaches Bob before Alice's.
    auto& inbox = server.users["@bob:x"]["BOB"].inbox;
    // Inserting at the front makes Bob handle this copy first in the same sync; appending it would
    // give the case tested next.
    inbox.insert(inbox.begin(),
                 mallory.olm_event("@bob:x", "BOB", mallory.payload("@bob:x", "BOB", "m.room_key", resend)));
    bob.sync();
    auto r = read(ev);
    ASSERT_FALSE(r) << "shown as " << r->info.sender_user;
    // The first copy bound the session to Mallory, and Alice's later copy does not take it over.
    // Her event is refused rather than shown under Mallory's name.
    EXPECT_EQ(r.error().code, ErrorCode::SenderMismatch);
}

TEST_F(Binding, AKeyResentAfterTheOwnersCopyChangesNothing) {
    alice.share(kRoom, joined({"@alice:x", "@bob:x"}));
    auto key = signed_room_key(alice, kRoom);
    auto ev = alice.send(kRoom, joined({"@alice:x", "@bob:x"}), "m.room.message", text("from alice"));
    json resend{{"algorithm", kMegolmAlgorithm},
                {"room_id", kRoom},
                {"session_id", ev["content"]["session_id"]},
                {"session_key", key.str()}};
    // Appended this time, so Alice's own copy is handled first and the session is already hers
    // when the resent key comes.
    server.users["@bob:x"]["BOB"].inbox.push_back(
        mallory.olm_event("@bob:x", "BOB", mallory.payload("@bob:x", "BOB", "m.room_key", resend)));
    bob.sync();
    auto r = read(ev);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->info.sender_user, "@alice:x");
    EXPECT_EQ(r->info.sender_curve_key, alice.machine->curve25519_key());
}

TEST_F(Binding, AnEventFromAnotherRoomIsNotDecryptedWithThisRoomsKey) {
    auto ev = from_alice("room one");
    bob.sync();
    // Sessions are looked up by room and session id together, so under another room there is no
    // session at all. That is why the code is MissingSession and not a mismatch.
    auto r = read(ev, "!elsewhere:x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::MissingSession);
}

TEST_F(Binding, APlaintextNamingAnotherRoomIsRefused) {
    // Mallory's own session, shared honestly, but her plaintext claims a different room.
    auto megolm = OutboundGroupSession::create();
    // Exported before anything is encrypted, so Bob's copy starts at index 0 and can read the
    // message below.
    json key{{"algorithm", kMegolmAlgorithm},
             {"room_id", kRoom},
             {"session_id", megolm.id()},
             {"session_key", megolm.session_key().str()}};
    server.users["@bob:x"]["BOB"].inbox.push_back(
        mallory.olm_event("@bob:x", "BOB", mallory.payload("@bob:x", "BOB", "m.room_key", key)));
    bob.sync();
    json plain{{"type", "m.room.message"}, {"room_id", "!elsewhere:x"}, {"content", text("moved")}};
    // The sender, sender key, device and session all agree with the key Mallory shared, so those
    // checks pass. The false room stands inside the ciphertext and shows only after decryption.
    json ev{{"type", "m.room.encrypted"},
            {"sender", "@mallory:x"},
            {"event_id", "$m1"},
            {"content",
             {{"algorithm", kMegolmAlgorithm},
              {"sender_key", mallory.account.curve25519_key()},
              {"session_id", megolm.id()},
              {"device_id", "EVIL"},
              {"ciphertext", megolm.encrypt(plain.dump())}}}};
    auto r = read(ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::RoomMismatch);
}

TEST_F(Binding, AReplayedIndexIsRefusedButTheSameEventMayBeReadAgain) {
    auto ev = from_alice("once");
    bob.sync();
    // The first successful read records which event used this message index; the reads below are
    // compared with that record.
    ASSERT_TRUE(read(ev));
    EXPECT_TRUE(read(ev)) << "the same event again, from /messages say, is no replay";
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // Each case changes one of the two values that identify the first use. The ciphertext, and so
    // the index, stays the same, and either difference alone makes a replay.
    const Case cases[] = {
        {"another event id", [](json& e) { e["event_id"] = "$copy"; }},
        {"another time stamp", [](json& e) { e["origin_server_ts"] = 99; }},
    };
    for (const auto& c : cases) {
        auto copy = ev;
        c.change(copy);
        auto r = read(copy);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, ErrorCode::Replay) << c.what;
    }
}

TEST_F(Binding, AReplayIsCaughtAfterARestartToo) {
    auto ev = from_alice("once");
    bob.sync();
    ASSERT_TRUE(read(ev));
    // The event was read before reopening, so its index is already on record. The copy is still
    // refused afterwards, which shows that the record is stored and not just held in memory.
    bob.reopen();
    EXPECT_TRUE(read(ev));
    auto copy = ev;
    copy["event_id"] = "$copy";
    auto r = read(copy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Replay);
}

// The replacement rule, on the session store itself.
struct Replacement : ::testing::Test {
    MemoryCryptoStore store;
    PickleKey key = random_bytes(32);
    OutboundGroupSession out = OutboundGroupSession::create();
    // Taken while the session is new, so this key starts at index 0. It depends on `out`, which
    // must stay declared above it.
    SecretString at0 = out.session_key();
    SecretString at5;
    std::string sender = Account::create().value().curve25519_key();
    std::string ed = "ed";

    void SetUp() override {
        // Five encryptions move the ratchet on, so the second key starts at index 5. Both keys
        // carry the same session id and differ only in how far back they can read.
        for (int i = 0; i < 5; ++i) out.encrypt("x");
        at5 = out.session_key();
    }
    // With `exported` set, the session makes a trip through the export format, which carries no
    // signature, as a backed-up or forwarded copy would. The starting index is kept.
    InboundRecord record(const SecretString& session_key, KeyTrust trust, bool exported = false) {
        auto s = InboundGroupSession::from_session_key(session_key);
        EXPECT_TRUE(s);
        if (exported) {
            auto e = s->export_at(s->first_known_index());
            s = InboundGroupSession::import(*e);
        }
        return InboundRecord{std::move(*s), "!r:x", out.id(), sender, ed, "@a:x", "A", trust, {}};
    }
};

TEST_F(Replacement, TwoCopiesOfASessionKeepTheLowerIndexAndTheHigherTrust) {
    struct Case {
        const char* what;
        // True picks the key from index 0 and false the one from index 5; `first` and `trust` are
        // what must be held after both adds.
        bool old_at0;
        KeyTrust old_trust;
        bool new_at0;
        KeyTrust new_trust;
        AddOutcome expected;
        std::uint32_t first;
        KeyTrust trust;
    };
    // Index and trust are settled separately: the lower index and the higher trust win, even from
    // different copies. With Direct from 5 held and Forwarded from 0 added, the result is Direct
    // from 0. The outcome is Replaced when the new copy improves either value, otherwise
    // KeptExisting. Trust rises from Backup through Forwarded to Direct.
    const Case cases[] = {
        {"higher first index, same trust", true, KeyTrust::Direct, false, KeyTrust::Direct,
         AddOutcome::KeptExisting, 0, KeyTrust::Direct},
        {"lower first index, same trust", false, KeyTrust::Direct, true, KeyTrust::Direct, AddOutcome::Replaced, 0,
         KeyTrust::Direct},
        {"same index, lower trust", true, KeyTrust::Direct, true, KeyTrust::Forwarded, AddOutcome::KeptExisting, 0,
         KeyTrust::Direct},
        {"same index, higher trust", true, KeyTrust::Forwarded, true, KeyTrust::Direct, AddOutcome::Replaced, 0,
         KeyTrust::Direct},
        {"lower index, lower trust", false, KeyTrust::Direct, true, KeyTrust::Forwarded, AddOutcome::Replaced, 0,
         KeyTrust::Direct},
        {"higher index, higher trust", true, KeyTrust::Forwarded, false, KeyTrust::Direct, AddOutcome::Replaced, 0,
         KeyTrust::Direct},
        {"a backup copy, then the share at a higher index", true, KeyTrust::Backup, false, KeyTrust::Direct,
         AddOutcome::Replaced, 0, KeyTrust::Direct},
        {"the share, then a backup copy at a lower index", false, KeyTrust::Direct, true, KeyTrust::Backup,
         AddOutcome::Replaced, 0, KeyTrust::Direct},
        {"a backup copy at a higher index", true, KeyTrust::Direct, false, KeyTrust::Backup,
         AddOutcome::KeptExisting, 0, KeyTrust::Direct},
        {"both from index 5, higher trust", false, KeyTrust::Backup, false, KeyTrust::Forwarded,
         AddOutcome::Replaced, 5, KeyTrust::Forwarded},
        {"the same again", true, KeyTrust::Direct, true, KeyTrust::Direct, AddOutcome::KeptExisting, 0,
         KeyTrust::Direct},
    };
    for (const auto& c : cases) {
        // The store is shared by the cases, but a new object holds nothing until load() is called.
        // The first add therefore gives Added each time.
        InboundGroupSessions sessions(store, key);
        ASSERT_EQ(*sessions.add(record(c.old_at0 ? at0 : at5, c.old_trust, c.old_trust != KeyTrust::Direct)),
                  AddOutcome::Added);
        auto got = sessions.add(record(c.new_at0 ? at0 : at5, c.new_trust, c.new_trust != KeyTrust::Direct));
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.expected) << c.what;
        const InboundRecord* held = sessions.find("!r:x", out.id());
        EXPECT_EQ(held->session.first_known_index(), c.first) << c.what;
        EXPECT_EQ(held->trust, c.trust) << c.what;
        // What is kept survives a reload.
        InboundGroupSessions reloaded(store, key);
        ASSERT_TRUE(reloaded.load());
        EXPECT_EQ(reloaded.find("!r:x", out.id())->session.first_known_index(), c.first) << c.what;
        EXPECT_EQ(reloaded.find("!r:x", out.id())->trust, c.trust) << c.what;
    }
}

TEST_F(Replacement, RefusesASessionOfAnotherRatchetUnderTheSameId) {
    InboundGroupSessions sessions(store, key);
    ASSERT_EQ(*sessions.add(record(at5, KeyTrust::Forwarded, true)), AddOutcome::Added);
    // An export with the right id and index 0 but made-up ratchet bytes.
    auto genuine = InboundGroupSession::from_session_key(at0);
    // The export carries the session's public signing key, which is also its id, but no signature.
    // Changed ratchet bytes therefore leave the id as it was and still import.
    auto exported = genuine->export_at(0);
    auto raw = base64_decode(exported->str());
    (*raw)[10] ^= 0xff;  // inside the ratchet state (version byte, 4 index bytes, then 128 ratchet bytes)
    auto forged = InboundGroupSession::import(SecretString(base64_encode(*raw)));
    ASSERT_TRUE(forged);
    ASSERT_EQ(forged->id(), out.id());
    InboundRecord r{std::move(*forged), "!r:x", out.id(), sender, ed, "@a:x", "A", KeyTrust::Forwarded, {}};
    // Index 0 would normally beat the held 5. A genuine copy, advanced five steps, reaches the
    // held ratchet; byte 10 lies in the first 32-byte part, which five steps do not touch, so the
    // two still differ there.
    EXPECT_EQ(*sessions.add(std::move(r)), AddOutcome::KeptExisting);
    EXPECT_EQ(sessions.find("!r:x", out.id())->session.first_known_index(), 5u);
}

TEST_F(Replacement, RefusesTheSameSessionBoundToAnotherSender) {
    InboundGroupSessions sessions(store, key);
    ASSERT_EQ(*sessions.add(record(at5, KeyTrust::Direct)), AddOutcome::Added);
    // The rival copy has the better index and equal trust, so nothing but its different sender can
    // cause the refusal.
    auto other = record(at0, KeyTrust::Direct);
    other.sender_key = Account::create().value().curve25519_key();
    other.sender_user = "@mallory:x";
    EXPECT_EQ(*sessions.add(std::move(other)), AddOutcome::KeptExisting);
    EXPECT_EQ(sessions.find("!r:x", out.id())->sender_user, "@a:x");
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
