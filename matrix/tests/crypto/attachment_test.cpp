/*
 * Checks attachment encryption from both ends: round trips, the JSON file object, a published
 * AES-256-CTR vector, piecewise against one-shot use, and refusal of altered input. Ciphertext and
 * file object travel separately and decryption needs both, because the object carries the key, the
 * counter block and the hash. The streaming classes take pieces through update and then need
 * finish, which returns the file object when encrypting and the verdict when decrypting. The tests
 * share no state, only the two helpers that make bytes.
 */
#include "drelt/matrix/crypto/attachment.hpp"

#include <gtest/gtest.h>

namespace drelt::matrix::crypto {
namespace {

// Two digits make one byte, so "f0f1" gives {0xf0, 0xf1}. The bound i + 1 < size drops an odd last
// digit, and a pair such as "zz" makes std::stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return v;
}

TEST(Attachment, RoundTripsFilesOfEverySize) {
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 1u << 20}) {
        auto plain = pattern(n);
        auto enc = encrypt_attachment(plain);
        ASSERT_EQ(enc.ciphertext.size(), n);
        // Short ciphertexts may equal their plaintext by chance: always for 0 bytes, once in 256
        // keys for 1 byte. From 16 bytes on the chance is negligible.
        if (n >= 16) {
            EXPECT_NE(enc.ciphertext, plain);
        }
        auto back = decrypt_attachment(enc.ciphertext, enc.file);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, plain) << n;
    }
}

TEST(Attachment, WritesTheVersion2ObjectWithAFreshKey) {
    auto a = encrypt_attachment(pattern(10));
    auto b = encrypt_attachment(pattern(10));
    EXPECT_EQ(a.file["v"], "v2");
    EXPECT_EQ(a.file["key"]["alg"], "A256CTR");
    EXPECT_EQ(a.file["key"]["kty"], "oct");
    EXPECT_EQ(a.file["key"]["ext"], true);
    EXPECT_EQ(a.file["key"]["key_ops"], nlohmann::json({"encrypt", "decrypt"}));
    EXPECT_EQ(base64_decode(a.file["key"]["k"].get<std::string>())->size(), 32u);
    // A JSON Web Key holds its bytes in URL-safe base64 without padding, so the 32 key bytes
    // become 43 characters.
    EXPECT_EQ(a.file["key"]["k"].get<std::string>().find_first_of("+/="), std::string::npos);
    auto iv = base64_decode(a.file["iv"].get<std::string>());
    ASSERT_EQ(iv->size(), 16u);
    // The counter half starts at zero so it cannot run into the random half.
    for (int i = 8; i < 16; ++i) EXPECT_EQ((*iv)[i], 0);
    EXPECT_NE(a.file["key"]["k"], b.file["key"]["k"]);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    auto digest = sha256(a.ciphertext);
    EXPECT_EQ(a.file["hashes"]["sha256"], base64_encode(digest));
}

TEST(Attachment, DecryptsTheNistCtrVector) {
    // NIST SP 800-38A, F.5.5 (CTR-AES256), first block.
    auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    auto iv = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    auto cipher = from_hex("601ec313775789a5b7a7f504bbf3d228");
    // Built by hand so that the result rests on published numbers: a mistake shared by both
    // directions would survive a round trip.
    nlohmann::json file{
        {"v", "v2"},
        {"key", {{"kty", "oct"}, {"alg", "A256CTR"}, {"key_ops", {"decrypt"}}, {"k", base64url_encode(key)}}},
        {"iv", base64_encode(iv)},
        {"hashes", {{"sha256", base64_encode(sha256(cipher))}}}};
    auto plain = decrypt_attachment(cipher, file);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, from_hex("6bc1bee22e409f96e93d7e117393172a"));
}

TEST(Attachment, StreamingGivesTheSameBytesAsOneCall) {
    auto plain = pattern(100000);
    AttachmentEncryptor e;
    std::vector<std::uint8_t> cipher;
    // 777 is 48 blocks of 16 bytes plus 9, so pieces end inside a block and the encryptor must
    // carry its keystream position into the next call. The last of the 129 pieces has 544 bytes.
    for (std::size_t off = 0; off < plain.size(); off += 777) {
        auto part = e.update(Bytes(plain).subspan(off, std::min<std::size_t>(777, plain.size() - off)));
        cipher.insert(cipher.end(), part.begin(), part.end());
    }
    auto file = e.finish();
    auto d = AttachmentDecryptor::create(file);
    ASSERT_TRUE(d);
    std::vector<std::uint8_t> back;
    for (std::size_t off = 0; off < cipher.size(); off += 4096) {
        auto part =
            (*d)->update(Bytes(cipher).subspan(off, std::min<std::size_t>(4096, cipher.size() - off)));
        back.insert(back.end(), part.begin(), part.end());
    }
    // The plaintext has already come out of update by now; only finish tells whether the hash
    // matched.
    EXPECT_TRUE((*d)->finish());
    EXPECT_EQ(back, plain);
    EXPECT_EQ(*decrypt_attachment(cipher, file), plain);
}

TEST(Attachment, RefusesTamperedOrMalformedFiles) {
    auto enc = encrypt_attachment(pattern(64));
    auto flipped = enc.ciphertext;
    // In counter mode one flipped ciphertext bit flips just the same plaintext bit, so nothing but
    // the hash can reveal it.
    flipped[10] ^= 1;
    auto r = decrypt_attachment(flipped, enc.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::BadSignature);

    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
    };
    const Case cases[] = {
        {"version 1", [](auto& f) { f["v"] = "v1"; }},
        {"no version", [](auto& f) { f.erase("v"); }},
        {"other algorithm", [](auto& f) { f["key"]["alg"] = "A128CTR"; }},
        {"no decrypt op", [](auto& f) { f["key"]["key_ops"] = {"encrypt"}; }},
        {"short key", [](auto& f) { f["key"]["k"] = "AAAA"; }},
        {"short iv", [](auto& f) { f["iv"] = "AAAA"; }},
        {"no hash", [](auto& f) { f["hashes"] = nlohmann::json::object(); }},
        {"other hash", [](auto& f) { f["hashes"]["sha256"] = base64_encode(sha256(as_bytes("x"))); }},
    };
    for (const auto& c : cases) {
        // A new copy for each case keeps the changes from piling up, so every refusal has a single
        // cause.
        auto file = enc.file;
        c.change(file);
        EXPECT_FALSE(decrypt_attachment(enc.ciphertext, file)) << c.what;
    }
}

}  // namespace
}  // namespace drelt::matrix::crypto
