#pragma once
// The primitives secret storage and key backup are built from, all on OpenSSL.
#include <cstdint>
#include <string_view>

#include "drelt/matrix/secrets/bytes.hpp"

namespace drelt::matrix::secrets {

using Iv16 = FixedKey<16>;

// HKDF-SHA256 with the given salt and info, `length` bytes of output.
Outcome<SecretBytes> hkdf_sha256(const std::uint8_t* ikm, std::size_t ikm_len, const std::uint8_t* salt,
                                 std::size_t salt_len, std::string_view info, std::size_t length);

std::array<std::uint8_t, 32> hmac_sha256(const std::uint8_t* key, std::size_t key_len,
                                         const std::uint8_t* data, std::size_t data_len);

// AES-256-CTR is its own inverse.
Outcome<SecretBytes> aes256_ctr(const Key32& key, const Iv16& iv, const std::uint8_t* data, std::size_t len);
Outcome<SecretBytes> aes256_cbc_encrypt(const Key32& key, const Iv16& iv, const std::uint8_t* data,
                                        std::size_t len);
Outcome<SecretBytes> aes256_cbc_decrypt(const Key32& key, const Iv16& iv, const std::uint8_t* data,
                                        std::size_t len);

// PBKDF2 with HMAC-SHA512, for passphrase-derived secret storage keys.
Outcome<SecretBytes> pbkdf2_sha512(std::string_view passphrase, const std::uint8_t* salt,
                                   std::size_t salt_len, std::uint32_t iterations, std::size_t length);

// Curve25519 for key agreement. A result of all zeros (a small-order peer key) is refused.
using X25519Private = Key32;
using PublicKey32 = std::array<std::uint8_t, 32>;
Outcome<PublicKey32> x25519_public(const X25519Private& priv);
Outcome<Key32> x25519_shared(const X25519Private& priv, const PublicKey32& peer);

// Ed25519 over the 32-byte seed form of the private key.
using Ed25519Seed = Key32;
using Ed25519Signature = std::array<std::uint8_t, 64>;
Outcome<PublicKey32> ed25519_public(const Ed25519Seed& seed);
Outcome<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, std::string_view message);
bool ed25519_verify(const PublicKey32& pub, std::string_view message, const std::uint8_t* sig,
                    std::size_t sig_len);

// Reads an unpadded Base64 public key of 32 bytes.
Outcome<PublicKey32> decode_public_key(std::string_view base64, const char* what);

}  // namespace drelt::matrix::secrets
