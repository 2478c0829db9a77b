#pragma once
// The primitives the encryption layer takes from OpenSSL: Base64 in Matrix's unpadded form, SHA-256,
// HMAC-SHA-256, Ed25519 signature checks, X25519 key checks, random bytes, canonical JSON.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drelt/matrix/crypto/secret.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::matrix::crypto {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Unpadded standard Base64, the form Matrix uses for keys and signatures.
std::string base64_encode(Bytes data);
// Unpadded URL-safe Base64, the form of a JWK's "k".
std::string base64url_encode(Bytes data);
// Accepts padded or unpadded input, standard or URL-safe alphabet; refuses anything else.
std::optional<SecretBytes> base64_decode(std::string_view text);

SecretBytes random_bytes(std::size_t n);

std::array<std::uint8_t, 32> sha256(Bytes data);
std::array<std::uint8_t, 32> hmac_sha256(Bytes key, Bytes data);
// Constant-time comparison of two equally long buffers; false when lengths differ.
bool equal_constant_time(Bytes a, Bytes b);

// True when `signature_b64` is a valid Ed25519 signature of `message` by `public_key_b64`.
bool ed25519_verify(std::string_view public_key_b64, Bytes message, std::string_view signature_b64);

// A Curve25519 public key is usable when X25519 with it gives a non-zero result: small-order points
// (which make every shared secret zero) and malformed keys are refused.
bool x25519_key_usable(std::string_view public_key_b64);

// Matrix canonical JSON of an object with "signatures" and "unsigned" left out: the bytes that are signed.
std::string canonical_json_for_signing(const nlohmann::json& object);
std::string canonical_json(const nlohmann::json& value);

// Checks that `object` carries a valid signature by `user_id`'s key "ed25519:<key_id>" = `public_key_b64`.
bool verify_json_signature(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                           std::string_view public_key_b64);

}  // namespace drelt::matrix::crypto
