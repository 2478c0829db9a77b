/*
 * Checks the encryption of secrets in account data and the key descriptions that go with it. The
 * vectors of an independent implementation pin the ciphertext, the key check and the passphrase
 * derivation. A description lets check_key tell the right key from another before a secret is
 * read. secret_content and read_secret work per key id, so one secret can be looked up for the key
 * that opens it. The refusals tell a wrong key from malformed, missing and unsupported content.
 */
#include "drelt/matrix/secrets/secret_storage.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "vectors.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;
using test::key_from_hex;
using test::text_of;
using test::vectors;

const json& storage() {
    return vectors()["primitives"]["secret_storage"];
}

Iv16 iv_of(const std::string& b64) {
    return *Iv16::from(*base64_decode(b64), "iv");
}

TEST(SecretStorage, EncryptsAsAnIndependentImplementation) {
    Key32 key = key_from_hex(storage()["key"]);
    for (const auto& s : storage()["secrets"]) {
        std::string plain = s["plaintext"];
        // Passing the vector's IV is what makes the result comparable with the vector as a whole.
        // secret_content takes no IV, so its output could not be checked this way.
        auto enc = detail::encrypt_secret_with_iv(key, s["name"].get<std::string>(),
                                                  reinterpret_cast<const std::uint8_t*>(plain.data()),
                                                  plain.size(), iv_of(s["iv"]));
        ASSERT_TRUE(enc) << s["name"];
        EXPECT_EQ(*enc, s["encrypted"]) << s["name"];
        auto back = decrypt_secret(key, s["name"].get<std::string>(), s["encrypted"]);
        ASSERT_TRUE(back) << s["name"];
        EXPECT_EQ(text_of(*back), plain);
    }
}

TEST(SecretStorage, RefusesAnotherKeyNameOrTamperedCiphertext) {
    Key32 key = key_from_hex(storage()["key"]);
    const json& s = storage()["secrets"][0];
    Key32 other = key;
    // One flipped bit in the last byte is enough to make it another key.
    other.data()[31] ^= 1;
    json tampered = s["encrypted"];
    auto ct = *base64_decode(tampered["ciphertext"].get<std::string>());
    // Flips one bit and keeps the length, so the content stays well-formed and the MAC has to
    // catch it.
    ct[0] ^= 0x80;
    tampered["ciphertext"] = base64_encode(ct);
    json tampered_iv = s["encrypted"];
    // Sixteen bytes are the right length for an IV, so it is accepted as one.
    tampered_iv["iv"] = base64_encode(std::string(16, 'x'));
    // The secret's name goes into the derivation of the keys, so the right key under another name
    // fails just like a wrong key. Content without ciphertext and MAC, or content that is no
    // object, is malformed instead.
    struct Case {
        const Key32& key;
        std::string name;
        json encrypted;
        Fault fault;
    } cases[] = {
        {other, s["name"], s["encrypted"], Fault::wrong_key},
        {key, "m.cross_signing.self_signing", s["encrypted"], Fault::wrong_key},
        {key, s["name"], tampered, Fault::wrong_key},
        {key, s["name"], json{{"iv", s["encrypted"]["iv"]}}, Fault::malformed},
        {key, s["name"], json::array(), Fault::malformed},
    };
    for (const auto& c : cases) {
        auto r = decrypt_secret(c.key, c.name, c.encrypted);
        ASSERT_FALSE(r) << c.encrypted.dump();
        EXPECT_EQ(r.error().fault, c.fault) << c.encrypted.dump();
    }
    // A changed IV still passes the MAC, which covers the ciphertext only; the secret comes out garbled.
    auto garbled = decrypt_secret(key, s["name"].get<std::string>(), tampered_iv);
    ASSERT_TRUE(garbled);
    EXPECT_NE(text_of(*garbled), s["plaintext"].get<std::string>());
}

TEST(SecretStorage, KeyCheckMatchesIndependentMac) {
    Key32 key = key_from_hex(storage()["key"]);
    // Filled by position: id, name, algorithm, no passphrase, then the IV and MAC that check_key
    // works with.
    KeyDescription d{"id",
                     "",
                     std::string(secret_storage_algorithm),
                     std::nullopt,
                     storage()["check"]["iv"].get<std::string>(),
                     storage()["check"]["mac"].get<std::string>()};
    EXPECT_TRUE(check_key(key, d));
    Key32 other = key;
    other.data()[0] ^= 1;
    auto r = check_key(other, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, Fault::wrong_key);
}

TEST(SecretStorage, NewDescriptionChecksItsKeyOnly) {
    Key32 key, other;
    ASSERT_TRUE(random_bytes(key.data(), 32));
    ASSERT_TRUE(random_bytes(other.data(), 32));
    auto content = make_key_description(key, "Recovery key");
    ASSERT_TRUE(content);
    auto d = parse_key_description("abc", *content);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "Recovery key");
    EXPECT_TRUE(check_key(key, *d));
    EXPECT_FALSE(check_key(other, *d));
    // The check's IV keeps bit 63 clear.
    auto iv = *base64_decode(d->iv.value());
    // The 16 bytes count as one big-endian number, so byte 8 holds bits 63 to 56 and the mask 0x80
    // picks bit 63.
    EXPECT_EQ(iv[8] & 0x80, 0);
}

TEST(SecretStorage, SecretContentRoundTripsPerKeyId) {
    Key32 key;
    ASSERT_TRUE(random_bytes(key.data(), 32));
    const std::string secret = "c2VjcmV0IHNlZWQ";
    auto content = secret_content(key, "k1", "m.cross_signing.master",
                                  reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    ASSERT_TRUE(content);
    EXPECT_TRUE(secret_stored_for(*content, "k1"));
    EXPECT_FALSE(secret_stored_for(*content, "k2"));
    auto back = read_secret(key, "k1", "m.cross_signing.master", *content);
    ASSERT_TRUE(back);
    EXPECT_EQ(text_of(*back), secret);
    // The key itself would fit, but nothing is stored under "k2". The fault is missing, so a
    // caller can tell this from a wrong key.
    auto missing = read_secret(key, "k2", "m.cross_signing.master", *content);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fault, Fault::missing);
}

TEST(SecretStorage, ReadsDefaultKeyAndDescriptions) {
    // An empty object, an empty id, a number and null all mean that there is no default key.
    struct Case {
        json content;
        bool has_key;
    } defaults[] = {
        {{{"key", "abc"}}, true}, {json::object(), false}, {{{"key", ""}}, false},
        {{{"key", 5}}, false},    {json(nullptr), false},
    };
    for (const auto& c : defaults) EXPECT_EQ(default_key_id(c.content).ok(), c.has_key) << c.content.dump();
    EXPECT_EQ(*default_key_id(default_key_content("xyz")), "xyz");
    EXPECT_EQ(key_description_type("xyz"), "m.secret_storage.key.xyz");

    auto unsupported = parse_key_description("a", {{"algorithm", "m.secret_storage.v2.other"}});
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().fault, Fault::unsupported);
    // A check with a three-byte IV and no MAC makes the description invalid, whereas the one below
    // has no check at all and still parses.
    EXPECT_FALSE(
        parse_key_description("a", {{"algorithm", std::string(secret_storage_algorithm)}, {"iv", "AAAA"}}));
    auto pp = parse_key_description(
        "a", {{"algorithm", std::string(secret_storage_algorithm)},
              {"passphrase", {{"algorithm", "m.pbkdf2"}, {"salt", "s"}, {"iterations", 500000}}}});
    ASSERT_TRUE(pp);
    ASSERT_TRUE(pp->passphrase);
    EXPECT_EQ(pp->passphrase->iterations, 500000u);
    // The entry gives no bits, so the default of 256 applies, the size of a Key32.
    EXPECT_EQ(pp->passphrase->bits, 256u);
}

TEST(SecretStorage, PassphraseDerivesTheIndependentKey) {
    const json& v = vectors()["primitives"]["passphrase"];
    PassphraseInfo info{"m.pbkdf2", v["salt"], v["iterations"], 256};
    auto key = key_from_passphrase(v["passphrase"].get<std::string>(), info);
    ASSERT_TRUE(key);
    Key32 expected = key_from_hex(v["key"]);
    EXPECT_EQ(0, std::memcmp(key->data(), expected.data(), 32));
    PassphraseInfo other = info;
    other.algorithm = "m.scrypt";
    EXPECT_FALSE(key_from_passphrase("x", other));
    other = info;
    // 128 bits would fill half of a Key32, so the request is refused.
    other.bits = 128;
    EXPECT_FALSE(key_from_passphrase("x", other));
}

}  // namespace
}  // namespace drelt::matrix::secrets
