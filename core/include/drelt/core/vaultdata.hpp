#pragma once
// The sealed box the phone answers with: X25519 between the computer's fresh key pair and the phone's key,
// HKDF-SHA256 to a content key, ChaCha20-Poly1305 over the answer. The computer only opens boxes. Also the
// keyed hash and the named digests the box and the vault's one-time codes are built from. Pure functions.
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

// --- the vault's codes and messages (vaultdata_codes.cpp) ------------------------------------------------

using matrix::crypto::SecretBytes;
using matrix::crypto::SecretString;

// One two-factor entry as the phone writes it. The secret is Base32 text and is wiped with the record.
struct Code {
    std::string id;
    std::string issuer;
    std::string name;
    SecretString secret;
    std::string algo = "SHA1";
    std::uint32_t digits = 6;
    std::uint64_t period = 30;
    std::string kind = "totp";
    std::uint64_t counter = 0;
    std::uint64_t c = 0;
};

// RFC 4648 Base32 as authenticator apps write it: blanks, "-" and "=" skipped, any case; none for any
// other character. Left-over bits are dropped.
std::optional<SecretBytes> base32_decode(std::string_view text);
// The code for the moment (milliseconds since the Unix epoch): TOTP, HOTP ("hotp") or Steam ("steam");
// empty when the secret is no Base32.
std::string otp(const Code& code, std::uint64_t now_ms);
// One row of the view: {code, id, issuer, kind, left?, name, period?}.
nlohmann::json code_row(const Code& code, std::uint64_t now_ms);
// The decrypted snapshot {"v": 1, "items": [...]} as codes ordered by `c` (stable); failure otherwise.
Result<std::vector<Code>, std::string> parse_snap(View plaintext);

// Standard Base64 with padding; decoding refuses missing padding and non-canonical trailing bits.
std::string base64_encode(View data);
std::optional<SecretBytes> base64_decode(std::string_view text);

// The vault key out of the phone's "give", sealed for the request's pair and this computer's `dev`:
// exactly 32 bytes, or none.
std::optional<SecretBytes> open_give(const KeyPair& request, View phone_pub, View sealed, std::string_view dev);
// The codes snapshot: nonce ‖ ciphertext ‖ tag under the 32-byte vault key; none when it does not open.
std::optional<SecretBytes> open_codes(View key, View sealed);
// The first 4 bytes of SHA-256 over the key as 8 lowercase hexadecimal digits.
std::string key_id(View key);

// The phone's side, for tests that play it: ChaCha20-Poly1305 sealing (nonce in front), and a box sealed
// from `own` to `peer` that `peer` opens with seal_open.
std::optional<Bytes> aead_seal(View key, View nonce, View plain, View associated);
std::optional<Bytes> seal_box(const KeyPair& own, View peer, View nonce, View plain, View info, View associated);

}  // namespace drelt::core::vaultdata
