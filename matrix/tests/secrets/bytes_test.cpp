/*
 * Tests the byte-level helpers beneath the other secrets code: base64 in both directions and
 * X25519 key agreement. Base64 is written without padding but read with or without it, and input
 * outside the standard alphabet is refused. Key agreement must match from both sides and reject
 * degenerate peer keys.
 */
#include "drelt/matrix/secrets/bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "drelt/matrix/secrets/primitives.hpp"

namespace drelt::matrix::secrets {
namespace {

TEST(Base64, EncodesUnpaddedAndReadsBothForms) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
                 {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xff\xfe", "//4"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        auto back = base64_decode(c.encoded);
        ASSERT_TRUE(back) << c.encoded;
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
        // Pads to a multiple of four: "Zg" has length 2 and gets two signs, while "Zm9v" has
        // length 4 and the outer modulo turns 4 into 0.
        std::string padded = c.encoded + std::string((4 - c.encoded.size() % 4) % 4, '=');
        auto back_padded = base64_decode(padded);
        ASSERT_TRUE(back_padded) << padded;
        EXPECT_EQ(std::string(back_padded->begin(), back_padded->end()), c.plain);
    }
}

TEST(Base64, RefusesWhatIsNotStandardBase64) {
    // "Z" and "Zm9vY" leave a lone final character, whose 6 bits cannot fill a byte; "Zm-_" uses
    // the URL alphabet.
    for (const char* bad : {"Zm9v!", "Zm 9v", "Z", "Zm9vY", "Zm-_", "Zm9v\n"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(X25519, RefusesSmallOrderPeerKeys) {
    Key32 priv;
    priv.data()[0] = 7;
    PublicKey32 zero{};
    PublicKey32 one{};
    one[0] = 1;
    EXPECT_FALSE(x25519_shared(priv, zero));
    EXPECT_FALSE(x25519_shared(priv, one));
}

TEST(X25519, BothSidesAgree) {
    Key32 a, b;
    ASSERT_TRUE(random_bytes(a.data(), 32));
    ASSERT_TRUE(random_bytes(b.data(), 32));
    auto pa = x25519_public(a);
    auto pb = x25519_public(b);
    auto ab = x25519_shared(a, *pb);
    auto ba = x25519_shared(b, *pa);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(0, std::memcmp(ab->data(), ba->data(), 32));
}

}  // namespace
}  // namespace drelt::matrix::secrets
