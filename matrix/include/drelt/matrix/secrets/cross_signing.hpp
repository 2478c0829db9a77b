#pragma once
// Cross-signing keys as published in a keys query answer, the private seeds from secret storage, and signing
// the own device with the self-signing key.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/secrets/primitives.hpp"

namespace drelt::matrix::secrets {

inline constexpr std::string_view master_secret = "m.cross_signing.master";
inline constexpr std::string_view self_signing_secret = "m.cross_signing.self_signing";
inline constexpr std::string_view user_signing_secret = "m.cross_signing.user_signing";

struct CrossSigningKey {
    std::string user_id;
    std::vector<std::string> usage;
    std::string key_id;      // "ed25519:" + public_key
    std::string public_key;  // unpadded Base64
    PublicKey32 key{};
    nlohmann::json raw;  // as published, for signature checks
};

// A published key with exactly one Ed25519 key and the given usage.
Outcome<CrossSigningKey> parse_cross_signing_key(const nlohmann::json& object, std::string_view usage);

// A user's cross-signing identity. The self-signing and user-signing keys are kept only when the master key
// signed them; other users' user-signing keys are not published to us.
struct UserIdentity {
    std::string user_id;
    CrossSigningKey master;
    std::optional<CrossSigningKey> self_signing;
    std::optional<CrossSigningKey> user_signing;
};

// From a `/keys/query` answer (`master_keys`, `self_signing_keys`, `user_signing_keys`).
Outcome<UserIdentity> identity_from_keys_query(const nlohmann::json& answer, std::string_view user_id);
// From the published key objects themselves (as a store keeps them); sub-keys may be null.
Outcome<UserIdentity> identity_from_keys(std::string_view user_id, const nlohmann::json& master,
                                         const nlohmann::json* self_signing,
                                         const nlohmann::json* user_signing);

// The private halves, each kept only once it matched the published key.
struct CrossSigningSeeds {
    std::optional<Ed25519Seed> master;
    std::optional<Ed25519Seed> self_signing;
    std::optional<Ed25519Seed> user_signing;

    bool complete() const { return master && self_signing && user_signing; }
};

// Reads a seed from its secret storage form (Base64 of 32 bytes).
Outcome<Ed25519Seed> seed_from_secret(const SecretBytes& secret);

// Whether a seed is the private half of a published key.
Done seed_matches(const Ed25519Seed& seed, const CrossSigningKey& published);

// Signs the own device's published keys (`device_keys` as in a keys query answer) with the self-signing key.
// The device must be the own user's and carry a valid self-signature, so a key the server swapped in is not
// vouched for. Answers the body of `/keys/signatures/upload`.
Outcome<nlohmann::json> sign_own_device(const nlohmann::json& device_keys, const UserIdentity& own,
                                        const Ed25519Seed& self_signing_seed);

// Signs another user's master key with our user-signing key, for the same upload.
Outcome<nlohmann::json> sign_user(const UserIdentity& other, const UserIdentity& own,
                                  const Ed25519Seed& user_signing_seed);

// The device's own Ed25519 key, checked against the self-signature of its published keys.
Outcome<PublicKey32> self_signed_device_key(const nlohmann::json& device_keys, std::string_view user_id,
                                            std::string_view device_id);

}  // namespace drelt::matrix::secrets
