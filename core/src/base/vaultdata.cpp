// The sealed box on OpenSSL's primitives; the keyed hash is written out so the hash-name rule and the
// block sizes stay exactly as the phone's side computes them.
#include "drelt/core/base/vaultdata.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <memory>

namespace drelt::core::vaultdata {

namespace {

// Opens boxes sealed to an X25519 key and supplies the primitives that takes. Control runs from
// seal_open through x25519 for the shared secret and hkdf32 for the key to open_aead for the text,
// while hkdf32 rests on hmac, hmac on digest, and digest on the name lookup here. A hash name
// other than SHA256 or SHA512 means SHA-1, and hmac picks its block size by the same names, so the
// two must change together. The opening and key functions report failure as an empty optional
// without telling which step refused.
const EVP_MD* md_of(std::string_view hash) {
    if (hash == "SHA256") return EVP_sha256();
    if (hash == "SHA512") return EVP_sha512();
    return EVP_sha1();
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// ChaCha20-Poly1305 with the 16-byte tag at the end of the input. An input of exactly 16 bytes is
// a valid empty text, which comes back as an empty Bytes and not as nullopt.
std::optional<Bytes> open_aead(View key, View nonce, View text_and_tag, View associated) {
    constexpr std::size_t tag = 16;
    if (key.size() != 32 || nonce.size() != 12 || text_and_tag.size() < tag) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const std::size_t n = text_and_tag.size() - tag;
    Bytes out(n);
    int len = 0, fin = 0;
    // The order is fixed: cipher, nonce length, then key and nonce; associated data before the
    // ciphertext; the tag before the final call, which is the one that verifies it. The chain
    // stops at the first failure. A null output pointer is what marks the associated data as
    // authenticated only.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        (associated.empty() ||
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated.data(), static_cast<int>(associated.size())) == 1) &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, text_and_tag.data(), static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag),
                            const_cast<std::uint8_t*>(text_and_tag.data() + n)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
    // The text was decrypted before the tag was checked, so on failure the buffer may hold
    // unauthenticated plaintext; it is wiped and never handed out.
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<Bytes> aead_open(View key, View nonce, View text_and_tag, View associated) {
    return open_aead(key, nonce, text_and_tag, associated);
}

KeyPair::~KeyPair() {
    OPENSSL_cleanse(secret.data(), secret.size());
}

// Derives the public half from the secret, so the two halves of a returned pair always belong
// together.
std::optional<KeyPair> key_pair_of(View secret) {
    if (secret.size() != 32) return std::nullopt;
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32), &EVP_PKEY_free);
    if (!key) return std::nullopt;
    KeyPair pair;
    std::copy(secret.begin(), secret.end(), pair.secret.begin());
    // In and out: the room in the buffer before the call, the bytes written after it.
    std::size_t n = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &n) != 1 || n != 32) return std::nullopt;
    return pair;
}

std::optional<KeyPair> key_pair() {
    std::array<std::uint8_t, 32> drawn{};
    // A short read counts as failure just like an error, so a key is never built from partly zero
    // bytes.
    if (::getrandom(drawn.data(), drawn.size(), 0) != static_cast<ssize_t>(drawn.size())) return std::nullopt;
    auto pair = key_pair_of(drawn);
    // The pair holds its own copy by now and wipes that in its destructor; this stack copy has to
    // be wiped by hand.
    OPENSSL_cleanse(drawn.data(), drawn.size());
    return pair;
}

// Gives the raw shared secret, which is key material and not yet a key: seal_open passes it
// through hkdf32 first and wipes it afterwards.
std::optional<std::array<std::uint8_t, 32>> x25519(View secret, View peer) {
    if (secret.size() != 32 || peer.size() != 32) return std::nullopt;
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32), &EVP_PKEY_free);
    Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32), &EVP_PKEY_free);
    if (!own || !other) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr), &EVP_PKEY_CTX_free);
    std::array<std::uint8_t, 32> shared{};
    std::size_t n = shared.size();
    // OpenSSL refuses the all-zero result of a low-order peer key here.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != 32)
        return std::nullopt;
    // Holds the same rule without relying on the library: an all-zero secret does not depend on
    // our key, so anyone could compute it.
    if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    return shared;
}

// Hashes the parts back to back with no separator or length between them, so {pad, message} equals
// the hash of the two joined. That lets hmac skip building the joined buffer.
Bytes digest(std::string_view hash, std::initializer_list<View> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md_of(hash))));
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx.get(), md_of(hash), nullptr);
    for (const auto& p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return out;
}

Bytes hmac(std::string_view hash, View key, View message) {
    // This is the hash's input block, not its output size: 64 bytes for SHA-256 and for the SHA-1
    // fallback, 128 for SHA-512.
    const std::size_t block = hash == "SHA512" ? 128 : 64;
    Bytes k(key.begin(), key.end());
    // Only a key longer than the block is hashed. With SHA256 a 100-byte key shrinks to 32 bytes
    // and gains 32 zeros, while a 64-byte key is used as it stands.
    if (k.size() > block) k = digest(hash, {View(k)});
    k.resize(block, 0);
    Bytes ipad(block), opad(block);
    for (std::size_t i = 0; i < block; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5C;
    }
    Bytes inner = digest(hash, {View(ipad), message});
    Bytes out = digest(hash, {View(opad), View(inner)});
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(ipad.data(), ipad.size());
    OPENSSL_cleanse(opad.data(), opad.size());
    return out;
}

// HKDF over SHA-256: the salt keys the extract step, then one expand round runs over info followed
// by the counter byte 1. One round yields exactly the 32 bytes needed; a longer output would need
// further rounds chained on this one.
std::array<std::uint8_t, 32> hkdf32(View salt, View secret, View info) {
    Bytes prk = hmac("SHA256", salt, secret);
    Bytes t_in(info.begin(), info.end());
    t_in.push_back(0x01);
    Bytes t = hmac("SHA256", prk, t_in);
    std::array<std::uint8_t, 32> out{};
    std::copy_n(t.begin(), 32, out.begin());
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(t.data(), t.size());
    return out;
}

// The box is laid out as a 12-byte nonce, the text, then the 16-byte tag.
std::optional<Bytes> seal_open(const KeyPair& own, View peer, View sealed, View info, View associated) {
    if (peer.size() != 32) return std::nullopt;
    auto shared = x25519(own.secret, peer);
    if (!shared) return std::nullopt;
    // The salt is 64 bytes, our public key first and the peer's second. The sealing side has to
    // use this same order, or the derived key differs and the tag check fails.
    Bytes salt(own.public_key.begin(), own.public_key.end());
    salt.insert(salt.end(), peer.begin(), peer.end());
    auto key = hkdf32(salt, *shared, info);
    OPENSSL_cleanse(shared->data(), shared->size());
    std::optional<Bytes> plain;
    // 29 is nonce 12, tag 16 and at least one byte of text, so an empty text is refused here
    // although open_aead would take it. A 40-byte box opens to 12 bytes.
    if (sealed.size() >= 29) plain = open_aead(key, sealed.first(12), sealed.subspan(12), associated);
    OPENSSL_cleanse(key.data(), key.size());
    return plain;
}

}  // namespace drelt::core::vaultdata
