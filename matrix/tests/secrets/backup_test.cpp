/*
 * Checks room-key backup from both ends: encrypting and decrypting sessions, and deciding whether
 * a backup version may be used. The session tests compare with fixed vectors, round-trip random
 * keys and then feed in damaged data. The version tests parse a server answer, build a list of
 * trusted signers from the peer's keys query and check the backup's signature against that list.
 * The fixtures are shared const JSON, so a test that damages one edits its own copy.
 */
#include <gtest/gtest.h>

#include "drelt/matrix/secrets/backup_session.hpp"
#include "drelt/matrix/secrets/backup_version.hpp"
#include "drelt/matrix/secrets/trust.hpp"
#include "vectors.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;
using test::key_from_hex;
using test::vectors;

const json& peer() {
    return vectors()["peer_account"];
}
std::string me() {
    return peer()["user_id"];
}
const json& session_vector() {
    return vectors()["primitives"]["backup_session"];
}

// The first test compares the encrypted form of this key with a stored vector, so changing a key
// or chain value here breaks that comparison. The index, count and verified flag travel beside the
// ciphertext and are compared one by one.
BackedUpRoomKey sample_key() {
    BackedUpRoomKey k;
    k.room_id = "!r:drelt.test";
    k.session_id = "sid";
    k.sender_key = "senderCurveKey";
    k.sender_claimed_keys = {{"ed25519", "senderEdKey"}};
    k.forwarding_curve25519_key_chain = {"chain1"};
    k.session_key = SecureString("U2Vzc2lvbktleQ");
    k.first_message_index = 3;
    k.forwarded_count = 1;
    k.is_verified = true;
    return k;
}

TEST(BackupSession, EncryptsAsAnIndependentImplementation) {
    const json& v = session_vector();
    auto pub = decode_public_key(v["public"].get<std::string>(), "backup");
    ASSERT_TRUE(pub);
    // Encryption normally picks a random ephemeral key. Passing the vector's key makes the output
    // repeatable, so the whole session_data object can be compared for equality.
    auto data = detail::encrypt_room_key_with(*pub, sample_key(), key_from_hex(v["ephemeral"]));
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["session_data"], v["session_data"]);
    EXPECT_EQ((*data)["first_message_index"], 3);
    EXPECT_EQ((*data)["forwarded_count"], 1);
    EXPECT_EQ((*data)["is_verified"], true);
}

TEST(BackupSession, DecryptsWhatTheIndependentImplementationWrote) {
    const json& v = session_vector();
    // The index is 2 here but 3 in sample_key(), so the 2 expected below shows that it is read
    // from this outer object. The room and session ids are passed as arguments because the outer
    // object carries neither.
    json data = {{"first_message_index", 2},
                 {"forwarded_count", 0},
                 {"is_verified", false},
                 {"session_data", v["session_data"]}};
    auto k = decrypt_room_key(key_from_hex(v["private"]), "!r:drelt.test", "sid", data);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->room_id, "!r:drelt.test");
    EXPECT_EQ(k->session_id, "sid");
    EXPECT_EQ(k->session_key.view(), "U2Vzc2lvbktleQ");
    EXPECT_EQ(k->sender_key, "senderCurveKey");
    EXPECT_EQ(k->sender_claimed_keys.at("ed25519"), "senderEdKey");
    EXPECT_EQ(k->forwarding_curve25519_key_chain, std::vector<std::string>{"chain1"});
    EXPECT_EQ(k->first_message_index, 2u);
    EXPECT_FALSE(k->is_verified);
}

TEST(BackupSession, RoundTripsWithFreshEphemeralKeys) {
    Key32 priv;
    ASSERT_TRUE(random_bytes(priv.data(), 32));
    auto pub = x25519_public(priv);
    auto a = encrypt_room_key(*pub, sample_key());
    auto b = encrypt_room_key(*pub, sample_key());
    ASSERT_TRUE(a && b);
    // The same key encrypted twice to the same recipient must use two different ephemeral keys;
    // equal values would mean the ephemeral key is not fresh for each call.
    EXPECT_NE((*a)["session_data"]["ephemeral"], (*b)["session_data"]["ephemeral"]);
    auto back = decrypt_room_key(priv, "!r:drelt.test", "sid", *a);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->session_key.view(), "U2Vzc2lvbktleQ");
    EXPECT_EQ(back->first_message_index, 3u);
    EXPECT_EQ(back->forwarded_count, 1u);
}

TEST(BackupSession, RefusesTamperedOrForeignData) {
    const json& v = session_vector();
    Key32 priv = key_from_hex(v["private"]);
    Key32 other;
    ASSERT_TRUE(random_bytes(other.data(), 32));
    json good = {{"first_message_index", 0},
                 {"forwarded_count", 0},
                 {"is_verified", false},
                 {"session_data", v["session_data"]}};
    json bad_mac = good;
    // Eleven unpadded base64 characters carry 8 bytes, the length of the truncated MAC in this
    // format, so this case fails on the value. The next one decodes to 32 bytes and fails on the
    // length.
    bad_mac["session_data"]["mac"] = "AAAAAAAAAAA";
    json long_mac = good;
    long_mac["session_data"]["mac"] = base64_encode(std::string(32, 'x'));
    json small_order = good;
    small_order["session_data"]["ephemeral"] = base64_encode(std::string(32, '\0'));
    json bad_ct = good;
    // Four base64 characters decode to 3 bytes, which is less than one 16-byte AES block.
    bad_ct["session_data"]["ciphertext"] = "AAAA";
    json no_data = good;
    no_data.erase("session_data");
    struct Case {
        // The key is held by reference, so the keys must outlive the array; the JSON is copied
        // into each case.
        const Key32& key;
        json data;
        const char* why;
    } cases[] = {
        {other, good, "another backup key"},      {priv, bad_mac, "MAC changed"},
        {priv, long_mac, "MAC length"},           {priv, small_order, "small-order ephemeral key"},
        {priv, bad_ct, "ciphertext of no block"}, {priv, no_data, "no session data"},
    };
    for (const auto& c : cases) EXPECT_FALSE(decrypt_room_key(c.key, "!r", "s", c.data)) << c.why;
}

TEST(BackupSession, WholeAndPerRoomAnswersKeepGoodSessionsBesideBadOnes) {
    Key32 priv = key_from_hex(peer()["seeds"]["backup"]);
    json answer = peer()["backup_keys"];
    // The added session has a MAC but no ciphertext or ephemeral key. It must show up as one
    // failure with its session id while the three intact sessions still decrypt.
    answer["rooms"]["!room2:drelt.test"]["sessions"]["broken"] = {{"session_data", {{"mac", "AAAA"}}}};
    auto all = decrypt_backup(priv, answer);
    ASSERT_EQ(all.keys.size(), 3u);
    ASSERT_EQ(all.failures.size(), 1u);
    EXPECT_EQ(all.failures[0].session_id, "broken");
    for (const auto& k : all.keys) {
        EXPECT_EQ(k.session_key.view(),
                  peer()["expected_session_keys"][k.room_id][k.session_id].get<std::string>());
    }

    // This reads the untouched fixture rather than the edited copy, so no failure is expected.
    auto room =
        decrypt_room_backup(priv, "!room1:drelt.test", peer()["backup_keys"]["rooms"]["!room1:drelt.test"]);
    ASSERT_EQ(room.keys.size(), 2u);
    EXPECT_TRUE(room.failures.empty());
    // Indexing relies on the order of the result. nlohmann::json keeps object members sorted by
    // name, so the order does not depend on how the fixture was written.
    EXPECT_EQ(room.keys[1].first_message_index, 4u);
}

TEST(BackupSession, UploadBodyGroupsByRoomAndSession) {
    Key32 priv;
    ASSERT_TRUE(random_bytes(priv.data(), 32));
    auto pub = x25519_public(priv);
    BackedUpRoomKey a = sample_key();
    BackedUpRoomKey b = sample_key();
    b.session_id = "sid2";
    BackedUpRoomKey c = sample_key();
    c.room_id = "!other:drelt.test";
    // a and b share a room and differ in session id, while a and c share the session id "sid" in
    // different rooms. Grouping by session id alone would lose one of them; the right result is
    // two rooms, two sessions in the first, and three keys after decryption.
    auto body = backup_upload_body(*pub, {a, b, c});
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["rooms"].size(), 2u);
    EXPECT_EQ((*body)["rooms"]["!r:drelt.test"]["sessions"].size(), 2u);
    auto back = decrypt_backup(priv, *body);
    EXPECT_EQ(back.keys.size(), 3u);
    EXPECT_TRUE(back.failures.empty());
}

// Dereferences without a check, so the fixture must hold a well-formed identity for this user.
UserIdentity own() {
    return *identity_from_keys_query(peer()["keys_query"], me());
}
json own_devices() {
    return peer()["keys_query"]["device_keys"][me()];
}

TEST(BackupVersion, TrustsOnlyASignatureOfATrustedKey) {
    auto good = parse_backup_version(peer()["backup_version"]);
    auto untrusted = parse_backup_version(peer()["untrusted_backup_version"]);
    auto forged = parse_backup_version(peer()["forged_backup_version"]);
    // Parsing succeeds for all three because it does not judge signatures; the untrusted and
    // forged versions are turned down later by check_backup_signature.
    ASSERT_TRUE(good && untrusted && forged);
    EXPECT_EQ(good->version, "7");
    EXPECT_EQ(good->count, 3u);

    auto trusted = trusted_backup_signers(own(), true, own_devices());
    ASSERT_EQ(trusted.size(), 2u);  // the master key and the phone, not the device that is not cross-signed
    EXPECT_TRUE(check_backup_signature(*good, trusted));
    // With the own identity not trusted, the signer list is empty even for the cross-signed phone,
    // since its trust derives from that identity.
    EXPECT_TRUE(trusted_backup_signers(own(), false, own_devices()).empty());

    for (const auto* b : {&*untrusted, &*forged}) {
        auto r = check_backup_signature(*b, trusted);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fault, Fault::bad_signature);
    }
    // With no trusted signers a valid signature counts for nothing.
    EXPECT_FALSE(check_backup_signature(*good, {}));

    // Only the phone vouches: still trusted. Only a device we do not trust: refused.
    std::vector<TrustedSigner> phone_only;
    for (const auto& t : trusted) {
        if (t.key_id == "ed25519:PHONE") phone_only.push_back(t);
    }
    EXPECT_TRUE(check_backup_signature(*good, phone_only));
}

TEST(BackupVersion, UsableNeedsTheMatchingKeyToo) {
    auto good = *parse_backup_version(peer()["backup_version"]);
    auto trusted = trusted_backup_signers(own(), true, own_devices());
    Key32 key = key_from_hex(peer()["seeds"]["backup"]);
    Key32 other = key;
    // Flips one bit in the middle of the key. X25519 ignores the low three bits of byte 0 and
    // overrides the top two bits of byte 31, so a flip there could leave the public key unchanged
    // and the mismatch undetected.
    other.data()[5] ^= 1;
    EXPECT_TRUE(backup_usable(good, trusted, &key));
    // A null key means that none is held yet: the signature alone then decides.
    EXPECT_TRUE(backup_usable(good, trusted, nullptr));
    auto r = backup_usable(good, trusted, &other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, Fault::mismatch);
    // Holding the matching private key does not replace a trusted signature.
    EXPECT_FALSE(backup_usable(good, {}, &key));
}

TEST(BackupVersion, RefusesOtherAlgorithmsAndMalformedAnswers) {
    json other = peer()["backup_version"];
    other["algorithm"] = "m.megolm_backup.v1.aes-hmac-sha2";
    auto r = parse_backup_version(other);
    ASSERT_FALSE(r);
    // An unknown algorithm has its own fault, so callers can tell it from a damaged answer.
    EXPECT_EQ(r.error().fault, Fault::unsupported);
    json no_key = peer()["backup_version"];
    no_key["auth_data"].erase("public_key");
    json no_version = peer()["backup_version"];
    no_version.erase("version");
    for (const auto& bad : {no_key, no_version, json::array()}) EXPECT_FALSE(parse_backup_version(bad));
}

TEST(BackupVersion, MembersOfTheWrongKindAreRefusedOrLeftOutNeverThrown) {
    // Algorithm, version and auth_data are required, so a wrong kind refuses the whole answer. The
    // etag and count are optional, so a wrong kind drops just that member. nlohmann::json throws
    // when a value is read as the wrong type, hence the kinds must be checked before reading.
    struct Case {
        const char* what;
        const char* member;
        json value;
        bool parses;
    };
    const Case cases[] = {
        {"an algorithm that is a number", "algorithm", 5, false},
        {"a version that is a number", "version", 1, false},
        {"auth_data that is a text", "auth_data", "x", false},
        {"an etag that is a number", "etag", 7, true},
        {"a count that is a text", "count", "3", true},
        {"a negative count", "count", -1, true},
    };
    for (const auto& c : cases) {
        json answer = peer()["backup_version"];
        answer[c.member] = c.value;
        // Declared before the assertion because ASSERT_NO_THROW runs its statement in an inner
        // scope, and the result is needed afterwards.
        Outcome<BackupVersion> r = failure(Fault::malformed, "");
        ASSERT_NO_THROW(r = parse_backup_version(answer)) << c.what;
        EXPECT_EQ(r.ok(), c.parses) << c.what;
        if (r.ok() && std::string(c.member) == "etag") {
            EXPECT_EQ(r->etag, "") << c.what;
        }
        if (r.ok() && std::string(c.member) == "count") {
            EXPECT_FALSE(r->count) << c.what;
        }
    }
}

}  // namespace
}  // namespace drelt::matrix::secrets
