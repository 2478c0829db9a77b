/*
 * Checks the text form of a 32-byte recovery key in both directions. Fixed vectors made elsewhere
 * pin the encoder and decoder, so a mistake the two share would still show. Further tests scatter
 * white space through the text, spoil it in different ways, and send random keys there and back. A
 * refusal must carry Fault::bad_key and must not repeat the typed key in its message. The last
 * test covers normalise_key_text, which tidies typed text before it is decoded.
 */
#include "drelt/matrix/secrets/recovery_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vectors.hpp"

namespace drelt::matrix::secrets {
namespace {

using test::key_from_hex;
using test::vectors;

TEST(RecoveryKey, MatchesIndependentEncodings) {
    for (const auto& v : vectors()["primitives"]["recovery_keys"]) {
        Key32 key = key_from_hex(v["key"]);
        std::string text = v["text"];
        EXPECT_EQ(encode_recovery_key(key).view(), text);
        auto back = decode_recovery_key(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(0, std::memcmp(back->data(), key.data(), 32));
    }
}

TEST(RecoveryKey, DisregardsWhiteSpaceOfAnyKind) {
    const auto& v = vectors()["primitives"]["recovery_keys"][0];
    Key32 key = key_from_hex(v["key"]);
    std::string compact = v["text"];
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    // The third form breaks the compact text with multi-byte spaces: U+00A0 after 5 characters,
    // U+3000 after 14 and U+2028 at the end. A decoder that skips ASCII blanks alone would fail
    // it.
    std::string forms[] = {
        compact,
        "\n\t " + std::string(v["text"]) + " \r\n",
        compact.substr(0, 5) + "\xC2\xA0" + compact.substr(5, 9) + "\xE3\x80\x80" + compact.substr(14) +
            "\xE2\x80\xA8",
    };
    for (const auto& f : forms) {
        auto back = decode_recovery_key(f);
        ASSERT_TRUE(back) << f;
        EXPECT_EQ(0, std::memcmp(back->data(), key.data(), 32));
    }
}

TEST(RecoveryKey, RefusesMalformedKeys) {
    std::string good = vectors()["primitives"]["recovery_keys"][1]["text"];
    std::string parity_off = good;
    // The new last character must differ from the old one, or the text would stay valid.
    parity_off.back() = parity_off.back() == 'a' ? 'b' : 'a';
    std::string foreign = good;
    foreign[0] = '0';  // not in the Base58 alphabet
    // 32 bytes behind another prefix, with a parity that checks.
    std::string wrong_prefix = vectors()["primitives"]["recovery_key_wrong_prefix"];
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"   \n", "only white space"},
        {parity_off, "parity"},
        {foreign, "alphabet"},
        {good.substr(0, good.size() - 5), "too short"},
        {good + "EsTg", "too long"},
        {wrong_prefix, "prefix"},
        {"EsTg dwJZ MPzX 58h8 GXKu HS1q hD5X yzC1 97Lx cRhX A2EZ WNt7 \xC3\xA9", "non-white-space letter"},
    };
    for (const auto& c : cases) {
        auto r = decode_recovery_key(c.text);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().fault, Fault::bad_key) << c.why;
        // Searching for an empty string finds it at 0, not npos, so the empty case would fail this
        // check.
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().what.find(c.text), std::string::npos) << "key in the error";
        }
    }
}

TEST(RecoveryKey, RoundTripsRandomKeys) {
    for (int i = 0; i < 50; ++i) {
        Key32 key;
        ASSERT_TRUE(random_bytes(key.data(), 32));
        // Random bytes would practically never give an all-zero key, so the first round sets one.
        if (i == 0) std::fill(key.data(), key.data() + 32, 0);
        auto back = decode_recovery_key(encode_recovery_key(key).view());
        ASSERT_TRUE(back);
        EXPECT_EQ(0, std::memcmp(back->data(), key.data(), 32));
    }
}

TEST(RecoveryKey, NormalisesTypedText) {
    struct Case {
        const char* typed;
        const char* normalised;
    } cases[] = {
        {"  EsTg  dwJZ\n\tMPzX \r\n", "EsTg dwJZ MPzX"},
        {"EsTg", "EsTg"},
        {"", ""},
        {" \n\t ", ""},
        {"a\xC2\xA0"
         "b",
         "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_key_text(c.typed).view(), c.normalised) << c.typed;
}

}  // namespace
}  // namespace drelt::matrix::secrets
