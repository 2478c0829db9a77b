// The checks that keep a forged sender, a forged Olm message or a hostile server from costing keys: each test
// here fails when its check is taken out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

// Puts false or damaged input before Bob's machine and checks what it keeps and how far it vouches
// for it. HandOlm builds complete pre-key messages from the small crypto helpers, and ForgedOlm
// delivers them. Wedged breaks a session and counts the claims for a new one, and the DeviceLists
// tests publish malformed keys. BackupThenShare and DeviceBinding follow one room key while a
// better copy or the sender's device keys arrive. Tests plant data in server.users, and Bob meets
// it at his next sync or flush.
const std::string kRoom = "!room:x";
const std::string kSmallOrderPoint = "4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA";  // order 8

using Raw = std::vector<std::uint8_t>;

// Text that does not decode marks the test as failed and gives an empty result, so that the caller
// goes on without dereferencing nothing.
Raw raw_of(std::string_view b64) {
    auto d = base64_decode(b64);
    EXPECT_TRUE(d);
    return d ? Raw(d->begin(), d->end()) : Raw{};
}

Raw hmac(const Raw& key, const Raw& data) {
    // An empty vector may give a null data pointer, and OpenSSL's HMAC calls can take a null key
    // to mean the key set before. An empty key is therefore passed as a real address with length
    // 0.
    static const unsigned char none = 0;
    unsigned char out[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
         out, &n);
    return Raw(out, out + n);
}

// HKDF-SHA-256 with an empty salt, as Olm derives its keys.
Raw hkdf(const Raw& ikm, std::string_view info, std::size_t length) {
    // The extract step. HMAC pads its key with zeros, so an empty salt equals a salt of 32 zero
    // bytes.
    const Raw prk = hmac(Raw{}, ikm);
    Raw out, block;
    // The expand step: each block is the HMAC of the previous block, the info text and a counter
    // that starts at 1. For 80 bytes, three rounds give 96, and the resize below cuts the rest.
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        Raw input = block;
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(i);
        block = hmac(prk, input);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

struct X25519Pair {
    Raw priv, pub;
    static X25519Pair make() {
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        X25519Pair p{Raw(32), Raw(32)};
        // `n` is read as the buffer size and written as the length, so it is set again before the
        // second call.
        std::size_t n = 32;
        EVP_PKEY_get_raw_private_key(key, p.priv.data(), &n);
        n = 32;
        EVP_PKEY_get_raw_public_key(key, p.pub.data(), &n);
        EVP_PKEY_free(key);
        return p;
    }
};

// X25519 as libolm computes it: no check of the peer's key.
Raw x25519(const Raw& priv, const Raw& peer) {
    // Both keys must be 32 raw bytes. The OpenSSL objects built from them live only for this call.
    EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
    EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    Raw out(32);
    std::size_t n = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, theirs);
    // OpenSSL refuses the all-zero result of a small-order point, which is exactly what it would be.
    if (EVP_PKEY_derive(ctx, out.data(), &n) != 1) out.assign(32, 0);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(theirs);
    EVP_PKEY_free(mine);
    return out;
}

Raw aes_cbc(const Raw& key, const Raw& iv, std::string_view plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, so one extra block is always enough. For 20 bytes of text the
    // update writes 16, the final call another 16 behind them, and the result is 32 long.
    Raw out(plain.size() + 16);
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. 300
// becomes 0xAC, 0x02: the cast keeps the low byte of 300 | 0x80, and 300 >> 7 is 2.
void varint(Raw& out, std::size_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// The tags are protobuf style: the field number shifted left by three, plus 2 for a value with a
// length. So 0x0A is field 1, 0x12 field 2, 0x1A field 3 and 0x22 field 4.
void field(Raw& out, std::uint8_t tag, const Raw& bytes) {
    out.push_back(tag);
    varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// An Olm pre-key message written by hand, correctly keyed and MACed for the recipient, whatever public keys
// it carries: the sender knows every shared secret a small-order key makes (they are all zero).
struct HandOlm {
    // Fresh keys for each object, all valid by default. A test puts in a small-order key by
    // setting `ratchet_key`, or by passing another `base_pub`.
    X25519Pair identity = X25519Pair::make();
    X25519Pair base = X25519Pair::make();
    Raw ratchet_key = X25519Pair::make().pub;

    std::string pre_key_message(const Raw& their_identity, const Raw& their_one_time, const Raw& base_pub,
                                const Raw* base_priv, std::string_view plain) const {
        // 3DH: ECDH(I_A, E_B) | ECDH(E_A, I_B) | ECDH(E_A, E_B).
        Raw secret = x25519(identity.priv, their_one_time);
        Raw zero(32, 0);
        // A null `base_priv` goes with a small-order `base_pub`. No private key belongs to that
        // point here, but none is needed: both secrets it takes part in are 32 zero bytes.
        Raw second = base_priv ? x25519(*base_priv, their_identity) : zero;
        Raw third = base_priv ? x25519(*base_priv, their_one_time) : zero;
        secret.insert(secret.end(), second.begin(), second.end());
        secret.insert(secret.end(), third.begin(), third.end());
        // The first 32 bytes are the root key and the last 32 the chain key. Only the chain key is
        // needed for a first message.
        Raw root_chain = hkdf(secret, "OLM_ROOT", 64);
        Raw chain(root_chain.begin() + 32, root_chain.end());
        Raw message_key = hmac(chain, Raw{0x01});
        // Eighty bytes make a 32-byte AES key, a 32-byte MAC key and a 16-byte IV.
        Raw keys = hkdf(message_key, "OLM_KEYS", 80);
        Raw aes(keys.begin(), keys.begin() + 32), mac(keys.begin() + 32, keys.begin() + 64),
            iv(keys.begin() + 64, keys.end());

        // The inner message is a version byte, the ratchet key, the chain index and the
        // ciphertext. Tag 0x10 is field 2 as a plain number, and index 0 matches the message key
        // derived above from the unadvanced chain.
        Raw inner{0x03};
        field(inner, 0x0A, ratchet_key);
        inner.push_back(0x10);
        varint(inner, 0);
        field(inner, 0x22, aes_cbc(aes, iv, plain));
        // The MAC covers the whole inner message from its version byte on, and only its first 8
        // bytes are sent. It must be added before the inner message is wrapped, because the outer
        // length counts it.
        Raw tag = hmac(mac, inner);
        inner.insert(inner.end(), tag.begin(), tag.begin() + 8);

        // The outer part has no MAC of its own. It tells the recipient which one-time key to use
        // and gives him the two public keys for his side of the agreement.
        Raw outer{0x03};
        field(outer, 0x0A, their_one_time);
        field(outer, 0x12, base_pub);
        field(outer, 0x1A, identity.pub);
        field(outer, 0x22, inner);
        return base64_encode(outer);
    }
};

struct ForgedOlm : ::testing::Test {
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};
    OutboundGroupSession megolm = OutboundGroupSession::create();
    HandOlm mallory;

    // Bob has never seen a device of Mallory's here, so there is no published key to hold "forged"
    // against. The recipient fields must be right, because they are checked against Bob himself.
    json payload() {
        auto& keys = server.users["@bob:x"]["BOB"].device_keys;
        return {{"type", "m.room_key"},
                {"content",
                 {{"algorithm", kMegolmAlgorithm},
                  {"room_id", kRoom},
                  {"session_id", megolm.id()},
                  {"session_key", megolm.session_key().str()}}},
                {"sender", "@mallory:x"},
                {"sender_device", "EVIL"},
                {"keys", {{"ed25519", "forged"}}},
                {"recipient", "@bob:x"},
                {"recipient_keys", {{"ed25519", keys["keys"]["ed25519:BOB"]}}}};
    }
    // Bob's published one-time key, taken as a claim would.
    Raw claim_one_time_key() {
        // Erasing the key gives each message a different one, which matters because Bob's machine
        // gives up a one-time key once a session is made from it.
        auto& otks = server.users["@bob:x"]["BOB"].one_time_keys;
        EXPECT_FALSE(otks.empty());
        auto key = raw_of(otks.begin()->second["key"].get<std::string>());
        otks.erase(otks.begin());
        return key;
    }
    void deliver(const std::string& body, const std::string& sender_key) {
        // The ciphertext is filed under the recipient's own curve key, which is how Bob finds his
        // part. Type 0 marks a pre-key message.
        json event{{"type", "m.room.encrypted"},
                   {"sender", "@mallory:x"},
                   {"content",
                    {{"algorithm", kOlmAlgorithm},
                     {"sender_key", sender_key},
                     {"ciphertext", {{bob.machine->curve25519_key(), {{"type", 0}, {"body", body}}}}}}}};
        server.users["@bob:x"]["BOB"].inbox.push_back(event);
        bob.sync();
    }
    bool bob_has_key() { return bob.machine->room_key_first_index(kRoom, megolm.id()).has_value(); }
};

TEST_F(ForgedOlm, ACorrectlyKeyedPreKeyMessageWithASmallOrderKeyIsRefused) {
    const Raw bob_identity = raw_of(bob.machine->curve25519_key());
    const Raw small = raw_of(kSmallOrderPoint);
    struct Case {
        const char* what;
        bool small_base, small_ratchet;
    };
    for (const Case& c : {Case{"base key", true, false}, Case{"ratchet key", false, true}}) {
        megolm = OutboundGroupSession::create();
        HandOlm forged;
        // One key is exchanged per case. The chain key does not depend on the ratchet key, so the
        // message stays correctly encrypted and MACed with either.
        if (c.small_ratchet) forged.ratchet_key = small;
        const Raw base_pub = c.small_base ? small : forged.base.pub;
        const Raw* base_priv = c.small_base ? nullptr : &forged.base.priv;
        deliver(forged.pre_key_message(bob_identity, claim_one_time_key(), base_pub, base_priv, payload().dump()),
                base64_encode(forged.identity.pub));
        EXPECT_FALSE(bob_has_key()) << c.what;
    }
    // The same hand-made message with good keys is taken: the refusals above are the key check's.
    megolm = OutboundGroupSession::create();
    deliver(mallory.pre_key_message(bob_identity, claim_one_time_key(), mallory.base.pub, &mallory.base.priv,
                                    payload().dump()),
            base64_encode(mallory.identity.pub));
    EXPECT_TRUE(bob_has_key());
}

// Alice's session with Bob breaks (Bob lost it); every message she sends over it is then unreadable.
struct Wedged : ::testing::Test {
    FakeServer server;
    // The clock is declared before Bob because his initialiser takes it. It stands still until a
    // test advances it.
    ManualClock time;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB", nullptr, time.clock()};
    RawDevice mallory{server, "@mallory:x", "EVIL"};

    void SetUp() override {
        alice.machine->update_tracked_users({"@bob:x"});
        bob.machine->update_tracked_users({"@alice:x", "@mallory:x"});
        alice.sync();
        bob.sync();
        // The first message creates the Olm session on both sides, once each knows the other's
        // device.
        send_to_bob();
        bob.sync();
        // Bob's answer is what makes the break lasting. Until Alice has received something, she
        // sends pre-key messages, from which Bob could simply build the session again; afterwards
        // she sends ordinary ones, which need the session he loses.
        auto back = bob.machine->encrypt_to_devices("org.example.pong", {}, {{"@alice:x", "ALICE"}});
        ASSERT_TRUE(back);
        ASSERT_TRUE(bob.machine->mark_request_sent(back->id, server.handle("@bob:x", "BOB", *back)));
        alice.sync();
        // Removing the stored session is not enough while the running machine still holds it, so
        // Bob is reopened from the store.
        ASSERT_TRUE(bob.store->remove("olm_sessions", alice.machine->curve25519_key()));
        bob.reopen();
    }
    json send_to_bob() {
        // A claim is due only when Alice has no session with Bob, as on the first call. Later
        // calls write over the session she has, broken or not.
        auto claim = alice.machine->missing_sessions_request({"@bob:x"});
        if (claim) {
            EXPECT_TRUE(alice.machine->mark_request_sent(claim->id, server.handle("@alice:x", "ALICE", *claim)));
        }
        auto r = alice.machine->encrypt_to_devices("org.example.ping", {}, {{"@bob:x", "BOB"}});
        EXPECT_TRUE(r);
        EXPECT_TRUE(alice.machine->mark_request_sent(r->id, server.handle("@alice:x", "ALICE", *r)));
        return server.users["@bob:x"]["BOB"].inbox.back();
    }
    // The keys/claim Bob makes now, sent; the devices it asked for.
    std::vector<std::string> claims() {
        // No users are named, so what is claimed here comes from sessions the machine itself found
        // broken and not from a wish to send.
        auto claim = bob.machine->missing_sessions_request({});
        if (!claim) return {};
        std::vector<std::string> out;
        for (auto& [user, devices] : claim->body["one_time_keys"].items())
            for (auto& [device, _] : devices.items()) out.push_back(user + "|" + device);
        // The answer is handed in before the flush, which then sends what the machine has queued
        // as a result.
        EXPECT_TRUE(bob.machine->mark_request_sent(claim->id, server.handle("@bob:x", "BOB", *claim)));
        bob.flush();
        return out;
    }
};

TEST_F(Wedged, ADeviceGetsANewSessionAtMostOnceAnHour) {
    std::size_t claimed = 0;
    // Five unreadable messages arrive while the clock stands still, and together they may cost one
    // claim. Otherwise each broken message would use up another of Alice's one-time keys.
    for (int i = 0; i < 5; ++i) {
        send_to_bob();
        bob.sync();
        claimed += claims().size();
        // Alice never syncs, so she keeps writing over the broken session.
    }
    EXPECT_EQ(claimed, 1u);
    // 61 minutes, or 3,660,000 ms, is just past the hour, so the next unreadable message may claim
    // again.
    time.advance(61 * 60 * 1000);
    send_to_bob();
    bob.sync();
    EXPECT_EQ(claims(), std::vector<std::string>{"@alice:x|ALICE"});
}

TEST_F(Wedged, BrokenMessagesUnderAnotherDevicesKeyClaimNothing) {
    // Alice's unreadable message, passed on by the server as hers but under Mallory's device key.
    json junk = send_to_bob();
    // Clearing the inbox removes Alice's original, which would itself justify a claim. Bob sees
    // only the altered copy.
    server.users["@bob:x"]["BOB"].inbox.clear();
    junk["content"]["sender_key"] = mallory.account.curve25519_key();
    server.users["@bob:x"]["BOB"].inbox.push_back(junk);
    bob.sync();
    // The sender is Alice and the key is Mallory's, so the pair fits no device, and neither of the
    // two is asked for a new session.
    EXPECT_TRUE(claims().empty());
}

// The device's keys with one member changed, signed again by the device: only that member is wrong.
json resigned(const RawDevice& d, const std::function<void(json&)>& change) {
    // The signatures are dropped before the change and made again after it, so that they match the
    // altered content. The case that turns the whole value into a text has nothing to sign and is
    // returned as it is.
    json k = d.device_keys();
    k.erase("signatures");
    change(k);
    return k.is_object() ? d.signed_object(k) : k;
}

TEST(DeviceLists, AMalformedDeviceIsLeftOutAndTheOthersAreLearned) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        bool learned;
    };
    // A wrong type in a member the machine relies on drops the device. The display name stands in
    // `unsigned`, which the signature does not cover, and is only for show, so a bad one costs
    // nothing else.
    const Case cases[] = {
        {"a user id that is a number", [](json& k) { k["user_id"] = 5; }, false},
        {"a device id that is an object", [](json& k) { k["device_id"] = json::object(); }, false},
        {"algorithms that are a text", [](json& k) { k["algorithms"] = "x"; }, false},
        {"keys that are a list", [](json& k) { k["keys"] = json::array(); }, false},
        {"a key that is a number", [](json& k) { k["keys"]["ed25519:BAD"] = 7; }, false},
        {"a display name that is a number", [](json& k) { k["unsigned"] = {{"device_display_name", 1}}; }, true},
        {"a text instead of an object", [](json& k) { k = "device"; }, false},
    };
    for (const auto& c : cases) {
        FakeServer server;
        Client bob{server, "@bob:x", "BOB"};
        RawDevice good{server, "@m:x", "GOOD"};
        RawDevice bad{server, "@m:x", "BAD"};
        server.users["@m:x"]["BAD"].device_keys = resigned(bad, c.change);
        bob.machine->update_tracked_users({"@m:x"});
        bob.flush();
        // Both devices come in the same answer, so this shows that one malformed entry does not
        // stop the rest from being read.
        EXPECT_TRUE(bob.machine->device("@m:x", "GOOD")) << c.what;
        EXPECT_EQ(bob.machine->device("@m:x", "BAD").has_value(), c.learned) << c.what;
    }
}

TEST(DeviceLists, AMalformedCrossSigningKeyLeavesTheDevicesUsable) {
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};
    RawDevice good{server, "@m:x", "GOOD"};
    // Each of the three members has the wrong type. The devices must not depend on this key, so
    // the user has a usable device but no identity.
    server.master_keys["@m:x"] = {{"user_id", 5}, {"usage", "master"}, {"keys", 1}};
    bob.machine->update_tracked_users({"@m:x"});
    bob.flush();
    EXPECT_TRUE(bob.machine->device("@m:x", "GOOD"));
    EXPECT_FALSE(bob.machine->identity("@m:x"));
}

// A key Bob holds from Alice's backup, then Alice shares the same session directly at a later index.
struct BackupThenShare : ::testing::Test {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};

    void SetUp() override {
        bob.machine->update_tracked_users({"@alice:x"});
        bob.flush();
    }
};

TEST_F(BackupThenShare, TheEarlierHistoryStaysAndTheTrustRises) {
    // Only Alice is in the room, so Bob gets no share of this session. The message uses index 0.
    json first = alice.send(kRoom, joined({"@alice:x"}), "m.room.message", {{"msgtype", "m.text"}, {"body", "1"}});
    secrets::BackedUpRoomKey entry;
    // Picks the session that encrypted the first message. If none matched, the entry would stay
    // empty and the import count below would catch it.
    for (auto& k : alice.machine->keys_to_back_up(100))
        if (k.session_id == first["content"]["session_id"]) entry = std::move(k);
    ASSERT_EQ(bob.machine->import_backed_up_keys({entry}).imported, 1u);
    auto before = bob.machine->decrypt_room_event(kRoom, first);
    ASSERT_TRUE(before);
    // A backed-up key can decrypt, but the verdict says where it came from; this is the state the
    // direct share has to improve.
    EXPECT_EQ(before->info.verdict().key, Decryption::Key::backup);

    // With Bob joined, the same session is shared with him as it stands after one message, so his
    // direct copy starts at 1 and could not read the first event.
    json second = alice.send(kRoom, joined({"@alice:x", "@bob:x"}), "m.room.message",
                             {{"msgtype", "m.text"}, {"body", "2"}});
    ASSERT_EQ(second["content"]["session_id"], first["content"]["session_id"]);
    bob.sync();
    EXPECT_EQ(bob.machine->room_key_first_index(kRoom, entry.session_id), 0u) << "the direct copy starts at 1";
    // Both events are judged direct, including the first, which only the backup's index can reach.
    // Trust belongs to the session held and not to a range of indexes.
    for (const json* ev : {&first, &second}) {
        auto d = bob.machine->decrypt_room_event(kRoom, *ev);
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_EQ(d->info.verdict(), (Decryption{Decryption::Sender::signed_device, Decryption::Key::direct}));
    }
}

TEST_F(BackupThenShare, TheOtherOrderKeepsTheHistoryToo) {
    json first = alice.send(kRoom, joined({"@alice:x"}), "m.room.message", {{"msgtype", "m.text"}, {"body", "1"}});
    secrets::BackedUpRoomKey entry;
    for (auto& k : alice.machine->keys_to_back_up(100))
        if (k.session_id == first["content"]["session_id"]) entry = std::move(k);
    json second = alice.send(kRoom, joined({"@alice:x", "@bob:x"}), "m.room.message",
                             {{"msgtype", "m.text"}, {"body", "2"}});
    bob.sync();
    // The direct copy alone cannot read index 0. The import that follows must lower the first
    // index without lowering the trust.
    ASSERT_EQ(bob.machine->room_key_first_index(kRoom, entry.session_id), 1u);
    bob.machine->import_backed_up_keys({entry});
    auto d = bob.machine->decrypt_room_event(kRoom, first);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->info.verdict().key, Decryption::Key::direct) << "the direct share still vouches";
}

// Keys whose Olm sender names one device, or none that is known yet.
struct DeviceBinding : ::testing::Test {
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};
    OutboundGroupSession megolm = OutboundGroupSession::create();

    // Call this before event(): each event moves the ratchet on, and a key exported later could
    // not read the earlier ones.
    json room_key() {
        return {{"algorithm", kMegolmAlgorithm},
                {"room_id", kRoom},
                {"session_id", megolm.id()},
                {"session_key", megolm.session_key().str()}};
    }
    json event(const std::string& sender, const std::string& curve, const std::string& device) {
        json payload{{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}, {"body", "hi"}}}, {"room_id", kRoom}};
        return {{"type", "m.room.encrypted"},
                {"sender", sender},
                {"event_id", "$e" + std::to_string(++n)},
                {"origin_server_ts", n},
                {"content",
                 {{"algorithm", kMegolmAlgorithm},
                  {"sender_key", curve},
                  {"ciphertext", megolm.encrypt(payload.dump())},
                  {"session_id", megolm.id()},
                  {"device_id", device}}}};
    }
    void deliver(json e) {
        // Copied through text, so that Bob gets a parsed document of his own.
        server.users["@bob:x"]["BOB"].inbox.push_back(json::parse(e.dump()));
        bob.sync();
    }
    int n = 0;
};

TEST_F(DeviceBinding, APayloadNamingAnotherDeviceThanTheOlmKeysOwnerIsDropped) {
    RawDevice alice{server, "@alice:x", "ALICE"};
    bob.machine->update_tracked_users({"@alice:x"});
    bob.flush();
    auto p = alice.payload("@bob:x", "BOB", "m.room_key", room_key());
    // The device that owns the Olm key is already known to be ALICE, so this claim can be
    // disproved at once and the key is dropped rather than held with doubts.
    p["sender_device"] = "OTHER";
    deliver(alice.olm_event("@bob:x", "BOB", p));
    EXPECT_FALSE(bob.machine->room_key_first_index(kRoom, megolm.id()));
}

TEST_F(DeviceBinding, AKeyOfAnUnknownDeviceIsCheckedAgainWhenTheDeviceListArrives) {
    // Alice's new device sends its key before Bob has its keys; the server then publishes them.
    RawDevice alice{server, "@alice:x", "NEW", false};
    deliver(alice.olm_event("@bob:x", "BOB", alice.payload("@bob:x", "BOB", "m.room_key", room_key())));
    auto ev = event("@alice:x", alice.account.curve25519_key(), "NEW");
    // The key is used before its device is known, but the verdict says so and does not vouch for
    // the sender.
    auto early = bob.machine->decrypt_room_event(kRoom, ev);
    ASSERT_TRUE(early) << early.error().message;
    EXPECT_EQ(early->info.verdict().sender, Decryption::Sender::unknown_device);
    EXPECT_FALSE(early->info.verdict().vouches());

    server.users["@alice:x"]["NEW"].device_keys = alice.device_keys();
    server.announce_change("@alice:x");
    // One sync brings the change and fetches the device keys. The held key is then checked again,
    // and events already read with it come back, because a caller may have shown them with the old
    // verdict.
    auto later = bob.sync();
    ASSERT_EQ(later.redecrypted.size(), 1u) << "the event comes back with its new verdict";
    EXPECT_EQ(later.redecrypted[0].event_id, ev["event_id"]);
    EXPECT_EQ(later.redecrypted[0].info.sender_device, "NEW");
    EXPECT_TRUE(later.redecrypted[0].info.verdict().vouches()) << "the first device Bob saw of Alice";
}

TEST_F(DeviceBinding, AKeyWhoseOwnerTurnsOutToBeAnotherDeviceStaysUnbound) {
    RawDevice alice{server, "@alice:x", "REAL", false};
    auto p = alice.payload("@bob:x", "BOB", "m.room_key", room_key());
    // Unlike the known device above, nothing contradicts this claim when the key arrives, so it is
    // accepted unbound. The published keys later show that the Olm key belongs to REAL.
    p["sender_device"] = "CLAIMED";
    deliver(alice.olm_event("@bob:x", "BOB", p));
    server.users["@alice:x"]["REAL"].device_keys = alice.device_keys();
    server.announce_change("@alice:x");
    bob.machine->update_tracked_users({"@alice:x"});
    bob.sync();
    // The event names no device, so there is nothing to compare and it can be read, but its sender
    // device stays empty.
    auto d = bob.machine->decrypt_room_event(kRoom, event("@alice:x", alice.account.curve25519_key(), ""));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->info.sender_device, "");
    EXPECT_FALSE(d->info.verdict().vouches());
    // REAL does own the Olm key, yet the room key was sent in the name of CLAIMED. An event that
    // names REAL contradicts that, so it is refused and not merely marked.
    auto other = bob.machine->decrypt_room_event(kRoom, event("@alice:x", alice.account.curve25519_key(), "REAL"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, ErrorCode::SenderMismatch) << "the event names another device than the key";
}

// The twin of the case above: the payload names the right device but another signing key than the one the
// device then publishes, so no device owns the key.
TEST_F(DeviceBinding, AKeyClaimingAnotherSigningKeyThanItsDevicePublishesStaysUnbound) {
    RawDevice alice{server, "@alice:x", "REAL", false};
    RawDevice elsewhere{server, "@mallory:x", "M", false};
    auto p = alice.payload("@bob:x", "BOB", "m.room_key", room_key());
    // The device name is right this time and only the signing key is false. It comes from a real
    // account, so its form gives no hint.
    p["keys"]["ed25519"] = elsewhere.account.ed25519_key();
    deliver(alice.olm_event("@bob:x", "BOB", p));
    server.users["@alice:x"]["REAL"].device_keys = alice.device_keys();
    server.announce_change("@alice:x");
    bob.machine->update_tracked_users({"@alice:x"});
    bob.sync();
    // The event and the key's payload both name REAL, so this one is readable, unlike in the test
    // above. The signing key still differs from the published one, so no device is bound to the
    // key and the verdict stays at unknown_device.
    auto d =
        bob.machine->decrypt_room_event(kRoom, event("@alice:x", alice.account.curve25519_key(), "REAL"));
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->info.sender_device, "");
    EXPECT_EQ(d->info.verdict().sender, Decryption::Sender::unknown_device);
    EXPECT_FALSE(d->info.verdict().vouches());
    EXPECT_FALSE(d->info.verdict().bound());
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
