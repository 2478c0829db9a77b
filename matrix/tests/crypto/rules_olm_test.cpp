// The rules for Olm traffic: room keys only inside Olm, payloads that name the right parties, and no
// Curve25519 key that makes an all-zero X25519 result.
#include <gtest/gtest.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "fake_server.hpp"
#include "olm_message_check.hpp"

namespace drelt::matrix::crypto::test {
namespace {

// Delivers hand-made to-device events to Bob and asks whether a room key came of them. In the
// Mallory tests a RawDevice builds a payload, olm_event encrypts it, deliver() puts it in Bob's
// inbox and syncs, and bob_has_key() looks up the session id. A change made before olm_event
// alters what the payload claims; a change made after it alters the envelope or the raw message
// bytes. The WeakKeys tests call the message check directly, or publish altered device and
// one-time keys and follow Bob's key query and claim.
const std::string kRoom = "!room:x";
// X25519 private keys are clamped to multiples of 8, so any of them times a point of order 8 gives
// the all-zero result. Whoever sends such a key knows the shared secret without knowing a private
// key.
const std::string kSmallOrderPoint = "4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA";  // order 8

struct Mallory : ::testing::Test {
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};
    RawDevice mallory{server, "@mallory:x", "EVIL"};
    OutboundGroupSession megolm = OutboundGroupSession::create();

    // Bob learns Mallory's device before any message arrives. The assertion makes sure that a key
    // dropped later was not dropped because the device was unknown.
    void SetUp() override {
        bob.machine->update_tracked_users({"@mallory:x"});
        bob.flush();
        ASSERT_TRUE(bob.machine->device("@mallory:x", "EVIL"));
    }
    // Reads `megolm` at the time of the call, as bob_has_key() does. A test that replaces the
    // session must do so before it builds the payload.
    json room_key(const std::string& room = kRoom) {
        return {{"algorithm", kMegolmAlgorithm},
                {"room_id", room},
                {"session_id", megolm.id()},
                {"session_key", megolm.session_key().str()}};
    }
    bool bob_has_key(const std::string& room = kRoom) {
        return bob.machine->room_key_first_index(room, megolm.id()).has_value();
    }
    void deliver(json event) {
        // The trip through text hands Bob a freshly parsed document, as a sync answer would.
        server.users["@bob:x"]["BOB"].inbox.push_back(json::parse(event.dump()));
        bob.sync();
    }
};

TEST_F(Mallory, AnOlmWrappedRoomKeyIsAccepted) {
    // The baseline the forgeries below differ from in one point each.
    deliver(mallory.olm_event("@bob:x", "BOB", mallory.payload("@bob:x", "BOB", "m.room_key", room_key())));
    EXPECT_TRUE(bob_has_key());
}

TEST_F(Mallory, ARoomKeyInTheClearIsIgnored) {
    deliver({{"type", "m.room_key"}, {"sender", "@mallory:x"}, {"content", room_key()}});
    // This one names Bob himself as sender, as a key forwarded by his own other device would.
    // Without Olm around it, that claim counts for nothing.
    deliver({{"type", "m.forwarded_room_key"}, {"sender", "@bob:x"}, {"content", room_key()}});
    EXPECT_FALSE(bob_has_key());
}

TEST_F(Mallory, ARoomKeyInsideMegolmIsIgnored) {
    // Mallory shares a genuine room key with Bob, then sends another room key encrypted with it.
    deliver(mallory.olm_event("@bob:x", "BOB", mallory.payload("@bob:x", "BOB", "m.room_key", room_key())));
    // Bob must really hold the outer key, or the message below would be ignored simply because it
    // cannot be decrypted.
    ASSERT_TRUE(bob_has_key());
    OutboundGroupSession second = OutboundGroupSession::create();
    // The inner key names another room and another session, so taking it in would show in a lookup
    // that the first key cannot satisfy.
    json inner{{"type", "m.room_key"},
               {"room_id", kRoom},
               {"content",
                {{"algorithm", kMegolmAlgorithm},
                 {"room_id", "!other:x"},
                 {"session_id", second.id()},
                 {"session_key", second.session_key().str()}}}};
    json content{{"algorithm", kMegolmAlgorithm},
                 {"sender_key", mallory.account.curve25519_key()},
                 {"session_id", megolm.id()},
                 {"device_id", "EVIL"},
                 {"ciphertext", megolm.encrypt(inner.dump())}};
    deliver({{"type", "m.room.encrypted"}, {"sender", "@mallory:x"}, {"content", content}});
    EXPECT_FALSE(bob.machine->room_key_first_index("!other:x", second.id()));
    // Read as a room event it is only an event; its content gives no key either.
    auto as_room_event = bob.machine->decrypt_room_event(
        kRoom,
        {{"type", "m.room.encrypted"}, {"sender", "@mallory:x"}, {"event_id", "$x"}, {"content", content}});
    ASSERT_TRUE(as_room_event);
    // The decrypted event keeps its type and goes to the caller as an ordinary room event. The
    // type alone does not turn it into a key.
    EXPECT_EQ(as_room_event->event["type"], "m.room_key");
    EXPECT_FALSE(bob.machine->room_key_first_index("!other:x", second.id()));
}

TEST_F(Mallory, APayloadThatNamesOtherPartiesIsDropped) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    const Case cases[] = {
        {"sender is someone else", [](json& p) { p["sender"] = "@alice:x"; }},
        {"recipient is someone else", [](json& p) { p["recipient"] = "@carol:x"; }},
        {"recipient key is another",
         [&](json& p) { p["recipient_keys"]["ed25519"] = mallory.account.ed25519_key(); }},
        {"no recipient key", [](json& p) { p.erase("recipient_keys"); }},
        {"signing key is not the device's",
         [](json& p) { p["keys"]["ed25519"] = Account::create().value().ed25519_key(); }},
        {"no signing key", [](json& p) { p.erase("keys"); }},
    };
    for (const auto& c : cases) {
        // A new session for each case gives a new id, so a key taken in one case cannot be
        // mistaken for a result of the next.
        megolm = OutboundGroupSession::create();
        auto payload = mallory.payload("@bob:x", "BOB", "m.room_key", room_key());
        // The change comes before encryption, so Bob gets a genuine Olm message that decrypts, and
        // only the claims inside it are wrong.
        c.change(payload);
        deliver(mallory.olm_event("@bob:x", "BOB", payload));
        EXPECT_FALSE(bob_has_key()) << c.what;
    }
}

TEST_F(Mallory, AToDeviceSenderTheServerRewroteIsDropped) {
    // Bob knows Alice's device; Mallory's Olm key is not one of Alice's.
    Client alice{server, "@alice:x", "ALICE"};
    // Alice's device has to be known to Bob, or he would have no key of hers to compare with the
    // Olm sender key.
    bob.machine->update_tracked_users({"@alice:x"});
    bob.flush();
    auto payload = mallory.payload("@bob:x", "BOB", "m.room_key", room_key());
    // Payload and envelope both name Alice and so agree with each other. What gives the message
    // away is the Olm sender key, which belongs to Mallory's device.
    payload["sender"] = "@alice:x";
    auto event = mallory.olm_event("@bob:x", "BOB", payload);
    event["sender"] = "@alice:x";
    deliver(event);
    EXPECT_FALSE(bob_has_key());
}

TEST_F(Mallory, ASmallOrderSenderKeyIsRefusedBeforeOlmSeesIt) {
    auto event =
        mallory.olm_event("@bob:x", "BOB", mallory.payload("@bob:x", "BOB", "m.room_key", room_key()));
    // The sender key stands in the envelope, outside the encrypted body, so it can be exchanged
    // without damaging the message.
    event["content"]["sender_key"] = kSmallOrderPoint;
    deliver(event);
    EXPECT_FALSE(bob_has_key());
}

// Puts the small-order point over the 32 key bytes at `offset` of an Olm message body.
std::string with_weak_key_at(const std::string& body, std::size_t offset) {
    // The bytes are overwritten in place, so tags and lengths still parse, and no MAC is computed
    // again. The caller must make sure that 32 bytes follow `offset`.
    auto raw = base64_decode(body);
    auto weak = base64_decode(kSmallOrderPoint);
    std::copy(weak->begin(), weak->end(), raw->begin() + static_cast<std::ptrdiff_t>(offset));
    return base64_encode(*raw);
}

TEST_F(Mallory, APreKeyMessageCarryingASmallOrderKeyIsRefused) {
    // Pre-key layout: version, one-time key (tag, length, 32 bytes), base key, identity key, then the
    // inner message (tag, varint length) whose ratchet key follows its version byte, tag and length.
    auto event =
        mallory.olm_event("@bob:x", "BOB", mallory.payload("@bob:x", "BOB", "m.room_key", room_key()));
    auto& cipher = event["content"]["ciphertext"].begin().value();
    ASSERT_EQ(cipher["type"], 0);
    auto raw = base64_decode(cipher["body"].get<std::string>());
    // The version is byte 0. The one-time key has its tag at 1, length at 2 and bytes at 3 to 34;
    // the base key has its tag at 35 and bytes at 37 to 68; the identity key has its tag at 69 and
    // bytes at 71 to 102. The inner message's tag is then at 103. These assertions stop the test
    // if the layout ever moves.
    ASSERT_EQ((*raw)[35], 0x12);
    ASSERT_EQ((*raw)[103], 0x22);
    // Starts at the first length byte. The loop passes each byte whose top bit says that another
    // follows.
    std::size_t inner = 104;
    while ((*raw)[inner] & 0x80) ++inner;
    // Steps over the last length byte onto the inner version byte. With a two-byte length this is
    // 106, and the ratchet key begins at 109.
    inner += 1;
    ASSERT_EQ((*raw)[inner + 1], 0x0A);
    // The base key and the inner ratchet key, each tried alone on a fresh copy of the event. Both
    // offsets need the same type for the braced list to compile.
    for (std::size_t offset : {std::size_t{37}, inner + 3}) {
        auto forged = event;
        forged["content"]["ciphertext"].begin().value()["body"] = with_weak_key_at(cipher["body"], offset);
        deliver(forged);
        EXPECT_FALSE(bob_has_key()) << offset;
    }
    // A one-time key serves a single session. That the original still opens shows the refused
    // copies did not use Bob's up.
    deliver(event);
    EXPECT_TRUE(bob_has_key()) << "the untouched message still works";
}

TEST(WeakKeys, TheMessageCheckFindsEveryKeyOfBothMessageKinds) {
    auto alice = Account::create().value();
    auto bob = Account::create().value();
    bob.generate_one_time_keys(1);
    auto otk = bob.unpublished_one_time_keys().begin().value().get<std::string>();
    auto out = Session::outbound(alice, bob.curve25519_key(), otk).value();
    auto pre = out.encrypt("first");
    ASSERT_EQ(pre.type, 0);
    auto in = Session::inbound(bob, alice.curve25519_key(), pre.body).value();
    // Bob has to decrypt before he replies: an Olm session goes on sending pre-key messages, type
    // 0, until it has received one.
    ASSERT_TRUE(in.decrypt(0, pre.body));
    auto reply = in.encrypt("reply");
    ASSERT_EQ(reply.type, 1);

    EXPECT_TRUE(olm_message_keys_usable(0, pre.body, alice.curve25519_key()));
    EXPECT_TRUE(olm_message_keys_usable(1, reply.body, bob.curve25519_key()));
    // A pre-key message carries its sender's identity key, and the check compares it with the key
    // given as third argument.
    EXPECT_FALSE(olm_message_keys_usable(0, pre.body, bob.curve25519_key()))
        << "identity key of someone else";
    EXPECT_FALSE(olm_message_keys_usable(0, with_weak_key_at(pre.body, 37), alice.curve25519_key()))
        << "base key";
    // An ordinary message has only a version, tag and length before its ratchet key, hence offset
    // 3.
    EXPECT_FALSE(olm_message_keys_usable(1, with_weak_key_at(reply.body, 3), bob.curve25519_key()))
        << "ratchet key";
    auto raw = base64_decode(pre.body);
    // Fifty bytes end inside the base key, which runs from 37 to 68, so its stated length reaches
    // past the data.
    raw->resize(50);
    EXPECT_FALSE(olm_message_keys_usable(0, base64_encode(*raw), alice.curve25519_key())) << "truncated";
    EXPECT_FALSE(olm_message_keys_usable(2, pre.body, alice.curve25519_key()));
    EXPECT_FALSE(olm_message_keys_usable(0, "not base64!", alice.curve25519_key()));
}

TEST(WeakKeys, ADeviceWithASmallOrderCurveKeyIsLeftOut) {
    ASSERT_FALSE(x25519_key_usable(kSmallOrderPoint));
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};
    RawDevice weak{server, "@mallory:x", "WEAK"};
    auto keys = weak.device_keys();
    // The old signatures go and the device signs the altered keys itself, so the signature is
    // valid and only the curve key can be the reason for leaving the device out.
    keys.erase("signatures");
    keys["keys"]["curve25519:WEAK"] = kSmallOrderPoint;
    server.users["@mallory:x"]["WEAK"].device_keys = weak.signed_object(keys);
    bob.machine->update_tracked_users({"@mallory:x"});
    bob.flush();
    EXPECT_FALSE(bob.machine->device("@mallory:x", "WEAK"));
}

TEST(WeakKeys, ASmallOrderOneTimeKeyMakesNoSession) {
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};
    RawDevice mallory{server, "@mallory:x", "EVIL"};
    // The device signs the one-time key properly, so a check of the signature alone would let it
    // through.
    server.users["@mallory:x"]["EVIL"].one_time_keys["signed_curve25519:AAAAAQ"] =
        mallory.signed_object({{"key", kSmallOrderPoint}});
    bob.machine->update_tracked_users({"@mallory:x"});
    bob.flush();
    auto claim = bob.machine->missing_sessions_request({"@mallory:x"});
    ASSERT_TRUE(claim);
    // The answer with the unusable key still counts as handled: it costs the session with that
    // device but does not fail the request.
    ASSERT_TRUE(bob.machine->mark_request_sent(claim->id, server.handle("@bob:x", "BOB", *claim)));
    auto shares = bob.machine->share_room_key(kRoom, joined({"@bob:x", "@mallory:x"}), {});
    ASSERT_TRUE(shares);
    // Requests of other types may be in the list; an encrypted one would mean that a session was
    // made from the key.
    for (const auto& r : *shares)
        EXPECT_NE(r.event_type, "m.room.encrypted") << "no key went to the weak device";
}

TEST(WeakKeys, AOneTimeKeyNotSignedByTheDeviceMakesNoSession) {
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};
    RawDevice mallory{server, "@mallory:x", "EVIL"};
    // The last argument keeps this device's keys from being published; it is here only to sign.
    RawDevice other{server, "@other:x", "OTHER", false};
    auto key = Account::create().value().curve25519_key();
    // The reverse of the test above: the key itself is good, but the signature on it comes from
    // another user's device.
    server.users["@mallory:x"]["EVIL"].one_time_keys["signed_curve25519:AAAAAQ"] =
        other.signed_object({{"key", key}});
    bob.machine->update_tracked_users({"@mallory:x"});
    bob.flush();
    auto claim = bob.machine->missing_sessions_request({"@mallory:x"});
    ASSERT_TRUE(bob.machine->mark_request_sent(claim->id, server.handle("@bob:x", "BOB", *claim)));
    auto shares = bob.machine->share_room_key(kRoom, joined({"@bob:x", "@mallory:x"}), {});
    for (const auto& r : *shares) EXPECT_NE(r.event_type, "m.room.encrypted");
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
