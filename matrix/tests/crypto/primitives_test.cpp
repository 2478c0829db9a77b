/*
 * Pins down the small helpers that the rest of the crypto code builds on: base64, signature
 * checks, key checks, canonical JSON and wiping. The tests share no state and need no server;
 * where a real key or signature is needed, a fresh Olm account makes it. Most pair an accepted
 * input with near misses, so that a helper that accepts or refuses everything would fail.
 */
#include "drelt/matrix/crypto/primitives.hpp"

#include <gtest/gtest.h>

#include "olm_objects.hpp"

namespace drelt::matrix::crypto {
namespace {

std::string text(const SecretBytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(Base64, EncodesUnpaddedAndDecodesEveryForm) {
    struct Case {
        std::string plain, standard, url;
    };
    // The lengths cover every remainder modulo 3. The last case gives the 6-bit values 62, 63, 63,
    // 62, the two for which the standard and URL alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg", "Zg"},
        {"fo", "Zm8", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"\xfb\xff\xfe", "+//+", "-__-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.standard);
        EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
        // The third form adds padding up to a multiple of four: "Zg" gets two signs, "Zm8" one.
        // The outer modulo keeps "Zm9v" and the empty string at none.
        for (const auto& form :
             {c.standard, c.url, c.standard + std::string((4 - c.standard.size() % 4) % 4, '=')}) {
            auto back = base64_decode(form);
            ASSERT_TRUE(back) << form;
            EXPECT_EQ(text(*back), c.plain) << form;
        }
    }
}

TEST(Base64, RefusesWhatIsNotBase64) {
    // In order: a foreign character, a lone character with too few bits for a byte, an inner
    // space, a trailing newline, and padding before the end.
    for (const char* bad : {"Zm9v!", "Z", "Zm 9v", "Zm9v\n", "Zg=Z"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Ed25519, ChecksSignaturesMadeByAnOlmAccount) {
    auto account = Account::create();
    ASSERT_TRUE(account);
    std::string msg = "a message";
    auto sig = account->sign(msg);
    EXPECT_TRUE(ed25519_verify(account->ed25519_key(), as_bytes(msg), sig));
    EXPECT_FALSE(ed25519_verify(account->ed25519_key(), as_bytes("a massage"), sig));
    auto other = Account::create();
    EXPECT_FALSE(ed25519_verify(other->ed25519_key(), as_bytes(msg), sig));
    EXPECT_FALSE(ed25519_verify("short", as_bytes(msg), sig));
    // Valid base64, but only three bytes where a signature has 64.
    EXPECT_FALSE(ed25519_verify(account->ed25519_key(), as_bytes(msg), "AAAA"));
}

TEST(X25519, RefusesKeysThatGiveAnAllZeroSecret) {
    // Small-order points of Curve25519: with any of them every shared secret is zero.
    const char* small_order_hex[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* hex : small_order_hex) {
        std::vector<std::uint8_t> raw;
        // Turns two hex digits at a time into a byte, 64 digits into 32 bytes; "e0" gives 224.
        for (int i = 0; i < 64; i += 2)
            raw.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
        EXPECT_FALSE(x25519_key_usable(base64_encode(raw))) << hex;
    }
    auto account = Account::create();
    EXPECT_TRUE(x25519_key_usable(account->curve25519_key()));
    EXPECT_FALSE(x25519_key_usable("AAAA"));
    EXPECT_FALSE(x25519_key_usable("not base64!"));
}

TEST(CanonicalJson, SortsKeysAndLeavesOutSignaturesAndUnsigned) {
    auto j =
        nlohmann::json::parse(R"({"b":1,"a":{"d":"é","c":[2,1]},"signatures":{"x":1},"unsigned":{"y":2}})");
    // Keys are sorted at each level, while the array keeps its order and "é" stays unescaped.
    EXPECT_EQ(canonical_json_for_signing(j), R"({"a":{"c":[2,1],"d":"é"},"b":1})");
}

TEST(JsonSignature, BreaksWhenAnySignedFieldChanges) {
    auto account = Account::create();
    nlohmann::json obj{{"user_id", "@a:x"}, {"n", 1}};
    obj["signatures"]["@a:x"]["ed25519:DEV"] = account->sign(canonical_json_for_signing(obj));
    // Added after signing, yet the signature must hold, since `unsigned` and `signatures` are left
    // out of the signed text.
    obj["unsigned"] = {{"note", "not signed"}};
    EXPECT_TRUE(verify_json_signature(obj, "@a:x", "DEV", account->ed25519_key()));
    EXPECT_FALSE(verify_json_signature(obj, "@b:x", "DEV", account->ed25519_key()));
    EXPECT_FALSE(verify_json_signature(obj, "@a:x", "OTHER", account->ed25519_key()));
    auto changed = obj;
    changed["n"] = 2;
    EXPECT_FALSE(verify_json_signature(changed, "@a:x", "DEV", account->ed25519_key()));
}

TEST(Wipe, ClearsEveryStringInAJsonValue) {
    nlohmann::json j{{"pickle", "secret-pickle-text-long-enough"}, {"list", {"another secret value here"}}};
    wipe(j);
    EXPECT_EQ(j["pickle"], "");
    EXPECT_EQ(j["list"][0], "");
}

}  // namespace
}  // namespace drelt::matrix::crypto
