#pragma once
// The sealed box the phone answers with: X25519 between the computer's fresh key pair and the phone's key,
// HKDF-SHA256 to a content key, ChaCha20-Poly1305 over the answer. The computer only opens boxes. Also the
// keyed hash and the named digests the box and the vault's one-time codes are built from. Pure functions.
// The QR sign-in and the vault both answer through it; the vault's codes are vault/vaultdata_codes.hpp.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/crypto/secret.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::vaultdata {

using Bytes = std::vector<std::uint8_t>;
using matrix::crypto::SecretBytes;
using matrix::crypto::SecretString;
using View = std::span<const std::uint8_t>;

// The secret as drawn (clamped inside X25519 at each use) and its public key. Wiped when dropped.
struct KeyPair {
    std::array<std::uint8_t, 32> secret{};
    std::array<std::uint8_t, 32> public_key{};
    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
    ~KeyPair();
};

// A fresh pair from the system's random source; nothing when it gives no bytes.
std::optional<KeyPair> key_pair();
// The pair of a given secret (tests, and the check that a pair belongs together).
std::optional<KeyPair> key_pair_of(View secret);

// X25519 of a secret and a peer key; nothing for a key that is not 32 bytes or a low-order key (all-zero
// result).
std::optional<std::array<std::uint8_t, 32>> x25519(View secret, View peer);

// The box opened: nothing for a peer key that is not 32 bytes, a low-order peer key, a text under 29 bytes
// or a failed tag. The salt is the own public key followed by the peer's.
std::optional<Bytes> seal_open(const KeyPair& own, View peer, View sealed, View info, View associated);

// ChaCha20-Poly1305: the ciphertext with its 16-byte tag opened, or nothing when the tag fails.
std::optional<Bytes> aead_open(View key, View nonce, View text_and_tag, View associated);

// HKDF-SHA256 with one expansion block: 32 bytes.
std::array<std::uint8_t, 32> hkdf32(View salt, View secret, View info);

// "SHA256" and "SHA512" select those; any other name, "sha256" and "" too, selects SHA-1.
Bytes hmac(std::string_view hash, View key, View message);
Bytes digest(std::string_view hash, std::initializer_list<View> parts);

inline View view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace drelt::core::vaultdata
