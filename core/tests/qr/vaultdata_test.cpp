// The sealed box and its primitives: the RFC 7748, 8439, 5869 and 4231 vectors, and boxes sealed by an
// independent sealer (python3-cryptography) opened, refused when any part of them was changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "drelt/core/base/vaultdata.hpp"

namespace drelt::core {
namespace {

using vaultdata::Bytes;
using vaultdata::View;
using vaultdata::view;

// Two digits make one byte, so "0a" gives 10. The bound i + 1 < size drops an odd last character,
// and seal() relies on that: the newline ending the sealer's second line is left over and never
// reaches stoi, which would throw on a pair with no digit at its start.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
// Lower case, as the expected strings are: 0xb0 gives 'b' from the high four bits, then '0' from
// the low four.
std::string hex_of(View b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST(Vaultdata, X25519AgainstRfc7748) {
    const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto a = vaultdata::key_pair_of(alice);
    auto b = vaultdata::key_pair_of(bob);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex_of(a->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_of(b->public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto shared = vaultdata::x25519(alice, b->public_key);
    ASSERT_TRUE(shared);
    EXPECT_EQ(hex_of(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Both sides must reach the same secret, each from its own private key and the other's public
    // one. This compares the two optionals whole, so a refusal here also counts as unequal.
    EXPECT_EQ(vaultdata::x25519(bob, a->public_key), shared);
    // Low-order points give the all-zero result: refused.
    Bytes one(32, 0);
    // The coordinate is little-endian, so the value 1 has its 1 in the first byte, not the last.
    one[0] = 1;
    EXPECT_FALSE(vaultdata::x25519(alice, Bytes(32, 0)));
    EXPECT_FALSE(vaultdata::x25519(alice, one));
    // One byte short of a key: refused for its length, whatever point the bytes might stand for.
    EXPECT_FALSE(vaultdata::x25519(alice, Bytes(31, 9)));

    // Fresh pairs are random and have no vector to match. What can be checked is that two of them
    // differ and that the public half follows from the secret one.
    auto p = vaultdata::key_pair();
    auto q = vaultdata::key_pair();
    ASSERT_TRUE(p && q);
    EXPECT_NE(p->secret, q->secret);
    EXPECT_EQ(vaultdata::key_pair_of(p->secret)->public_key, p->public_key);
}

TEST(Vaultdata, KeyedHashAndDigestsByName) {
    const Bytes k1(20, 0x0b);
    // 131 bytes is longer than both block sizes, 64 for SHA-256 and 128 for SHA-512, so these rows
    // take the path where the key is hashed first. The 20-byte key above is only padded.
    const Bytes k6(131, 0xaa);
    const struct {
        const char* hash;
        Bytes key;
        std::string message;
        const char* mac;
    } rfc4231[] = {
        {"SHA256", k1, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"SHA512", k1, "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"SHA256", k6, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"SHA512", k6, "Test Using Larger Than Block-Size Key - Hash Key First",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const auto& c : rfc4231) EXPECT_EQ(hex_of(vaultdata::hmac(c.hash, c.key, view(c.message))), c.mac) << c.hash;

    const Bytes key65(65, 0x42);
    const auto m = view("message");
    // Names match exactly: lower case, an empty name and a hyphen all fall back to SHA-1 instead
    // of failing. The 20 bytes are SHA-1's size, against 32 for SHA-256.
    for (const char* other : {"sha256", "", "SHA-256", "SHA1"}) {
        EXPECT_EQ(vaultdata::hmac(other, key65, m).size(), 20u) << other;
        EXPECT_EQ(vaultdata::hmac(other, key65, m), vaultdata::hmac("SHA1", key65, m)) << other;
        EXPECT_EQ(vaultdata::digest(other, {m}), vaultdata::digest("SHA1", {m})) << other;
    }
    // A 65-byte key is longer than SHA-256's block and is hashed first; SHA-512's block holds it.
    EXPECT_EQ(vaultdata::hmac("SHA256", key65, m), vaultdata::hmac("SHA256", vaultdata::digest("SHA256", {View(key65)}), m));
    // The 65 bytes fit in SHA-512's 128-byte block and are used as they stand. Hashing them first
    // makes a different key, so the codes must differ. An implementation that took 64 as the block
    // for both hashes would fail here.
    EXPECT_NE(vaultdata::hmac("SHA512", key65, m), vaultdata::hmac("SHA512", vaultdata::digest("SHA512", {View(key65)}), m));
    EXPECT_EQ(vaultdata::hmac("SHA512", key65, m).size(), 64u);
    // The parts are hashed as one run of bytes with nothing between them, so where the input is
    // split does not change the digest.
    EXPECT_EQ(vaultdata::digest("SHA512", {view("a"), view("b")}), vaultdata::digest("SHA512", {view("ab")}));
    EXPECT_EQ(hex_of(vaultdata::digest("SHA256", {view("abc")})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Vaultdata, HkdfAndAeadAgainstRfc5869And8439) {
    // Arguments go salt, input key, info. The RFC's output for this case is 42 bytes long. The
    // expansion does not depend on the length asked for, so the 32 bytes returned must be its
    // beginning.
    auto okm = vaultdata::hkdf32(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b), hex("f0f1f2f3f4f5f6f7f8f9"));
    EXPECT_EQ(hex_of(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");

    Bytes key;
    // Gives the 32 bytes 0x80 to 0x9f, the key of the RFC's example.
    for (int i = 0x80; i < 0xa0; ++i) key.push_back(static_cast<std::uint8_t>(i));
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    // The last 16 bytes, on a line of their own, are the tag. What stands before them is the
    // ciphertext, as long as the plaintext.
    Bytes sealed = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
        "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
        "86cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    auto plain = vaultdata::aead_open(key, nonce, sealed, aad);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
    // Changes one bit of the tag in place, so it has to come after the successful open above. The
    // ciphertext is intact, and still no plaintext may come out.
    sealed.back() ^= 1;
    EXPECT_FALSE(vaultdata::aead_open(key, nonce, sealed, aad));
}

// --- boxes from the independent sealer ----------------------------------------------------------------------

struct Box {
    // The sealer's public key, 32 bytes when sealing worked. The receiver needs it to reach the
    // same shared secret.
    Bytes peer;
    // A 12-byte nonce, the ciphertext and a 16-byte tag in one run, so 28 bytes more than the
    // plaintext.
    Bytes sealed;
};

// Runs the sealer as a separate process, so the boxes do not come from the code under test. A
// start that fails or output without a newline gives an empty Box; the caller sees that by its
// sizes. The extra argument goes in unquoted, and when empty it adds none.
Box seal(const vaultdata::KeyPair& to, View info, View aad, View plain, const std::string& extra = "") {
    // Hex only, each quoted: an empty one stays an argument.
    const std::string cmd = std::string("/usr/bin/python3 ") + SEALER + " '" + hex_of(to.public_key) + "' '" + hex_of(info) +
                            "' '" + hex_of(aad) + "' '" + hex_of(plain) + "' " + extra;
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        // Reads to the end of the output, since a box may take more than one buffer. The loop
        // stops when fread returns 0.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    // The first line is the public key, the second the sealed bytes, both in hex.
    const auto nl = out.find('\n');
    if (nl == std::string::npos) return {};
    return {hex(out.substr(0, nl)), hex(out.substr(nl + 1))};
}

TEST(Vaultdata, BoxesOfAnIndependentSealerOpenOnlyWhole) {
    auto me = vaultdata::key_pair();
    ASSERT_TRUE(me);
    const auto info = view("drelt-link-1");
    const std::string aad_text = "drelt-link-1:AbCdEfGhIjKlMnOpQrStUv";
    const auto aad = view(aad_text);
    const std::string answer = R"({"token":"t","user":"@a:b"})";

    Box box = seal(*me, info, aad, view(answer));
    ASSERT_EQ(box.peer.size(), 32u) << "python3-cryptography must be installed";
    auto opened = vaultdata::seal_open(*me, box.peer, box.sealed, info, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), answer);

    // One byte of plaintext: 29 bytes in all, the shortest box.
    Box small = seal(*me, info, aad, view("x"));
    ASSERT_EQ(small.sealed.size(), 29u);
    auto one = vaultdata::seal_open(*me, small.peer, small.sealed, info, aad);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, Bytes{'x'});
    Box empty = seal(*me, info, aad, view(""));
    // 12 + 0 + 16: a well-formed box around nothing. It is refused for being empty, although none
    // of its parts was changed.
    ASSERT_EQ(empty.sealed.size(), 28u);
    EXPECT_FALSE(vaultdata::seal_open(*me, empty.peer, empty.sealed, info, aad)) << "an empty answer is no answer";

    // Takes the bytes by value, so the good box stays as it was for the other rows. Only the
    // lowest bit of one byte flips.
    auto changed = [&](Bytes bytes, std::size_t at) {
        bytes[at] ^= 1;
        return bytes;
    };
    Bytes peer31(box.peer.begin(), box.peer.end() - 1);
    Bytes peer33 = box.peer;
    peer33.push_back(0);
    // Index 3 turns "drelt-link-1" into "dremt-link-1". The length stays the same, so only the
    // content can cause the refusal. The associated data below ends in 'w' instead of 'v' in the
    // same way.
    const Bytes other_info = changed(Bytes(info.begin(), info.end()), 3);
    const Bytes other_aad = changed(Bytes(aad.begin(), aad.end()), aad.size() - 1);
    Box reversed = seal(*me, info, aad, view(answer), "--reversed-salt");
    // Each row departs from the box that opened above in one respect. With 27 bytes of plaintext,
    // bytes 0 to 11 are the nonce, 12 to 38 the ciphertext and 39 to 54 the tag, so index 5 hits
    // the nonce and index 20 the ciphertext.
    const struct {
        const char* why;
        Bytes peer, sealed, info, aad;
    } refused[] = {
        {"peer key of 31 bytes", peer31, box.sealed, Bytes(info.begin(), info.end()), Bytes(aad.begin(), aad.end())},
        {"peer key of 33 bytes", peer33, box.sealed, Bytes(info.begin(), info.end()), Bytes(aad.begin(), aad.end())},
        {"salt reversed", reversed.peer, reversed.sealed, Bytes(info.begin(), info.end()), Bytes(aad.begin(), aad.end())},
        {"info changed", box.peer, box.sealed, other_info, Bytes(aad.begin(), aad.end())},
        {"associated data changed", box.peer, box.sealed, Bytes(info.begin(), info.end()), other_aad},
        {"nonce changed", box.peer, changed(box.sealed, 5), Bytes(info.begin(), info.end()), Bytes(aad.begin(), aad.end())},
        {"ciphertext changed", box.peer, changed(box.sealed, 20), Bytes(info.begin(), info.end()), Bytes(aad.begin(), aad.end())},
        {"small-order key", Bytes(32, 0), box.sealed, Bytes(info.begin(), info.end()), Bytes(aad.begin(), aad.end())},
    };
    for (const auto& c : refused) EXPECT_FALSE(vaultdata::seal_open(*me, c.peer, c.sealed, c.info, c.aad)) << c.why;
}

}  // namespace
}  // namespace drelt::core
