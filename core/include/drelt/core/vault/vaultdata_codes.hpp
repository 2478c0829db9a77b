#pragma once
// The vault's one-time codes (TOTP, HOTP, Steam), the entries of its snapshot, the strict Base64 of its
// messages, and the phone's sealed give and codes opened. Pure functions.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/base/vaultdata.hpp"
#include "drelt/core/state/vault_state.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::vaultdata {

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
