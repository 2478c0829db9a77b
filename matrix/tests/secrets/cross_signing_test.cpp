/*
 * Follows the chain of cross-signing from published keys to a trust verdict. An identity is read
 * from a keys query, with sub-keys accepted when the master key signed them; private seeds are
 * then matched to the public keys and used to sign a device or another user. The trust tests
 * combine those signatures with whether our own identity is trusted. Helpers return copies of the
 * fixture parts that the tests edit.
 */
#include "drelt/matrix/secrets/cross_signing.hpp"

#include <gtest/gtest.h>

#include "drelt/matrix/secrets/signed_json.hpp"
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
Ed25519Seed seed(const char* which) {
    return key_from_hex(peer()["seeds"][which]);
}
json query() {
    return peer()["keys_query"];
}
json my_device(const char* id) {
    return query()["device_keys"][me()][id];
}

UserIdentity own_identity() {
    return *identity_from_keys_query(query(), me());
}

TEST(CrossSigning, ReadsThePeersPublishedIdentity) {
    auto id = identity_from_keys_query(query(), me());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->master.usage, std::vector<std::string>{"master"});
    ASSERT_TRUE(id->self_signing);
    ASSERT_TRUE(id->user_signing);
    EXPECT_TRUE(seed_matches(seed("master"), id->master));
    EXPECT_TRUE(seed_matches(seed("self_signing"), *id->self_signing));
    EXPECT_TRUE(seed_matches(seed("user_signing"), *id->user_signing));
    // A valid seed in the wrong role is reported as a mismatch, since its public key differs from
    // the published master key.
    auto r = seed_matches(seed("self_signing"), id->master);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, Fault::mismatch);
}

TEST(CrossSigning, SameIdentityFromStoredKeyObjects) {
    json q = query();
    // Sub-keys are passed as pointers, and null stands for a key that was not stored. That role is
    // then absent from the result, and the identity is still valid.
    auto id = identity_from_keys(me(), q["master_keys"][me()], &q["self_signing_keys"][me()], nullptr);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->master.public_key, own_identity().master.public_key);
    ASSERT_TRUE(id->self_signing);
    EXPECT_EQ(id->self_signing->public_key, own_identity().self_signing->public_key);
    EXPECT_FALSE(id->user_signing);
    // The master key object names its own user, so it cannot be loaded as someone else's.
    EXPECT_FALSE(identity_from_keys("@olga:drelt.test", q["master_keys"][me()], nullptr, nullptr));
}

TEST(CrossSigning, DropsSubKeysTheMasterDidNotSign) {
    json q = query();
    // 86 characters is the unpadded base64 length of a 64-byte signature, so this one has the
    // right form and fails on verification. The next line removes the signatures altogether. In
    // both cases the sub-key is dropped and the master key stays usable.
    q["self_signing_keys"][me()]["signatures"][me()].begin().value() = std::string(86, 'A');
    q["user_signing_keys"][me()]["signatures"] = json::object();
    auto id = identity_from_keys_query(q, me());
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->self_signing);
    EXPECT_FALSE(id->user_signing);

    json other_user = query();
    other_user["self_signing_keys"][me()]["user_id"] = "@mallory:drelt.test";
    EXPECT_FALSE(identity_from_keys_query(other_user, me())->self_signing);
}

TEST(CrossSigning, RefusesMalformedKeys) {
    json master = query()["master_keys"][me()];
    std::string pub = master["keys"].begin().value();
    json two_keys = master;
    // A cross-signing key object must hold exactly one key.
    two_keys["keys"]["ed25519:other"] = "other";
    json id_mismatch = master;
    // The part of the key id after "ed25519:" must equal the public key itself. In the next case
    // the two agree, but the value decodes to 3 bytes instead of 32.
    id_mismatch["keys"] = {{"ed25519:AAAA", pub}};
    json short_key = master;
    short_key["keys"] = {{"ed25519:AAAA", "AAAA"}};
    json no_usage = master;
    no_usage.erase("usage");
    for (const auto& bad : {two_keys, id_mismatch, short_key, no_usage}) {
        EXPECT_FALSE(parse_cross_signing_key(bad, "master")) << bad.dump();
    }
    // The usage list must contain the role asked for, so a master key cannot stand in as a
    // self-signing key.
    EXPECT_FALSE(parse_cross_signing_key(master, "self_signing"));
    EXPECT_FALSE(identity_from_keys_query(query(), "@nobody:drelt.test"));
}

TEST(CrossSigning, SignsTheOwnDeviceForUpload) {
    UserIdentity own = own_identity();
    // The upload body is keyed by user id and then device id. The new signature is added to a
    // copy, so the fixture's device still counts as not cross-signed at the end of the test.
    auto body = sign_own_device(my_device("DRELTDEV"), own, seed("self_signing"));
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->contains(me()));
    json signed_device = (*body)[me()]["DRELTDEV"];
    EXPECT_FALSE(signed_device.contains("unsigned"));
    EXPECT_TRUE(verify_json_signature(signed_device, me(), own.self_signing->key_id, own.self_signing->key));
    EXPECT_TRUE(device_cross_signed(signed_device, own));
    EXPECT_FALSE(device_cross_signed(my_device("DRELTDEV"), own));
}

TEST(CrossSigning, WillNotSignWhatItShouldNot) {
    UserIdentity own = own_identity();
    json tampered = my_device("DRELTDEV");
    // The device signed its own keys, so a swapped key breaks that signature. Checking it before
    // cross-signing keeps our signature off keys the device never vouched for.
    tampered["keys"]["curve25519:DRELTDEV"] = "c3dhcHBlZCBieSB0aGUgc2VydmVyIHRvIGEgbmV3IGtleQ";
    json other_user = my_device("DRELTDEV");
    other_user["user_id"] = "@olga:drelt.test";
    struct Case {
        json device;
        Ed25519Seed seed;
        const char* why;
    } cases[] = {
        {tampered, seed("self_signing"), "keys changed after the device signed them"},
        {other_user, seed("self_signing"), "another user's device"},
        {my_device("DRELTDEV"), seed("user_signing"), "not the self-signing key"},
    };
    for (const auto& c : cases) EXPECT_FALSE(sign_own_device(c.device, own, c.seed)) << c.why;
}

TEST(Trust, FollowsTheCrossSigningChain) {
    UserIdentity own = own_identity();
    CrossSigningSeeds held{seed("master"), seed("self_signing"), seed("user_signing")};
    // The self-signing seed sits in the master slot, so it does not derive the published master
    // key. Trust in our own identity needs proof that we hold the master seed, which is why an
    // empty set fails as well.
    CrossSigningSeeds wrong{seed("self_signing"), std::nullopt, std::nullopt};
    EXPECT_TRUE(own_identity_trusted(own, held));
    EXPECT_FALSE(own_identity_trusted(own, wrong));
    EXPECT_FALSE(own_identity_trusted(own, {}));

    EXPECT_EQ(user_trust(own, own, true), UserTrust::verified);
    EXPECT_EQ(user_trust(own, own, false), UserTrust::unverified);
    EXPECT_EQ(user_trust(std::nullopt, own, true), UserTrust::no_identity);

    struct Case {
        const char* device;
        bool own_trusted;
        DeviceTrust expected;
    } cases[] = {
        {"PHONE", true, DeviceTrust::verified},
        {"PHONE", false, DeviceTrust::cross_signed_unverified_owner},
        {"DRELTDEV", true, DeviceTrust::unverified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_trust(my_device(c.device), own, user_trust(own, own, c.own_trusted)), c.expected)
            << c.device;
    }
    // Without an identity there is no self-signing key to check the device's signature against.
    EXPECT_EQ(device_trust(my_device("PHONE"), std::nullopt, UserTrust::no_identity),
              DeviceTrust::unverified);
}

TEST(Trust, AnotherUserIsVerifiedOnceOurUserSigningKeySignedThem) {
    UserIdentity own = own_identity();
    std::string other_id = peer()["other_user_id"];
    auto other = identity_from_keys_query(query(), other_id);
    ASSERT_TRUE(other);
    EXPECT_EQ(user_trust(*other, own, true), UserTrust::unverified);

    auto body = sign_user(*other, own, seed("user_signing"));
    ASSERT_TRUE(body);
    json q = query();
    // Puts the signed master key back into the query as a server would publish it, then parses it
    // again. The body is keyed by user id and then by the master public key.
    q["master_keys"][other_id] = (*body)[other_id][other->master.public_key];
    auto signed_other = identity_from_keys_query(q, other_id);
    ASSERT_TRUE(signed_other);
    EXPECT_EQ(user_trust(*signed_other, own, true), UserTrust::verified);
    // Our signature on another user counts for nothing while our own identity is untrusted.
    EXPECT_EQ(user_trust(*signed_other, own, false), UserTrust::unverified);
    EXPECT_FALSE(sign_user(*other, own, seed("self_signing")));
}

}  // namespace
}  // namespace drelt::matrix::secrets
