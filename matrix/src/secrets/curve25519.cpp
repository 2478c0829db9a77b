// X25519 and Ed25519 through OpenSSL's raw-key interface.
#include <openssl/evp.h>

#include <memory>

#include "drelt/matrix/secrets/primitives.hpp"

namespace drelt::matrix::secrets {
namespace {

struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free>;

Pkey private_key(int type, const Key32& k) {
    return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, k.data(), Key32::size));
}

Pkey public_key(int type, const PublicKey32& k) {
    return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, k.data(), k.size()));
}

Outcome<PublicKey32> public_of(int type, const Key32& k) {
    Pkey key = private_key(type, k);
    PublicKey32 pub{};
    std::size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
        return failure(Fault::crypto, "public key derivation failed");
    return pub;
}

}  // namespace

Outcome<PublicKey32> x25519_public(const X25519Private& priv) {
    return public_of(EVP_PKEY_X25519, priv);
}

Outcome<Key32> x25519_shared(const X25519Private& priv, const PublicKey32& peer) {
    Pkey mine = private_key(EVP_PKEY_X25519, priv);
    Pkey theirs = public_key(EVP_PKEY_X25519, peer);
    if (!mine || !theirs) return failure(Fault::crypto, "X25519 key set-up failed");
    std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    Key32 shared;
    std::size_t len = Key32::size;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != Key32::size)
        return failure(Fault::bad_key, "X25519 agreement refused");
    // OpenSSL already refuses this; a small-order peer key must never yield a usable secret.
    static const std::uint8_t zeros[32] = {};
    if (CRYPTO_memcmp(shared.data(), zeros, sizeof zeros) == 0)
        return failure(Fault::bad_key, "X25519 agreement refused");
    return shared;
}

Outcome<PublicKey32> ed25519_public(const Ed25519Seed& seed) {
    return public_of(EVP_PKEY_ED25519, seed);
}

Outcome<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
    Pkey key = private_key(EVP_PKEY_ED25519, seed);
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != sig.size())
        return failure(Fault::crypto, "signing failed");
    return sig;
}

bool ed25519_verify(const PublicKey32& pub, std::string_view message, const std::uint8_t* sig,
                    std::size_t sig_len) {
    if (sig_len != 64) return false;
    Pkey key = public_key(EVP_PKEY_ED25519, pub);
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), sig, sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

Outcome<PublicKey32> decode_public_key(std::string_view base64, const char* what) {
    auto raw = base64_decode(base64);
    if (!raw || raw->size() != 32)
        return failure(Fault::malformed, std::string(what) + " is not a 32-byte key");
    PublicKey32 pub{};
    std::copy(raw->begin(), raw->end(), pub.begin());
    return pub;
}

}  // namespace drelt::matrix::secrets
