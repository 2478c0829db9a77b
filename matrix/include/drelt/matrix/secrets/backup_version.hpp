#pragma once
// The server's key backup version and whether we may use it: its `auth_data` must carry a signature of a key
// we trust, and the backup key we hold must be its private half.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/secrets/cross_signing.hpp"

namespace drelt::matrix::secrets {

inline constexpr std::string_view backup_algorithm = "m.megolm_backup.v1.curve25519-aes-sha2";
inline constexpr std::string_view backup_secret = "m.megolm_backup.v1";

using BackupPrivateKey = X25519Private;

struct BackupVersion {
    std::string version;
    std::string algorithm;
    nlohmann::json auth_data;
    PublicKey32 public_key{};
    std::optional<std::uint64_t> count;
    std::string etag;
};

// From the answer of GET /room_keys/version. Other algorithms are refused as unsupported.
Outcome<BackupVersion> parse_backup_version(const nlohmann::json& answer);

// A key whose signature on `auth_data` we accept.
struct TrustedSigner {
    std::string user_id;
    std::string key_id;  // "ed25519:<device id>" or "ed25519:<master key>"
    PublicKey32 key{};
};

// Our master key when our identity is trusted, and the Ed25519 keys of our own devices that are verified
// (`own_devices` maps device id to the device keys of a keys query answer). This device's own key is added
// by the caller, who knows it without asking the server.
std::vector<TrustedSigner> trusted_backup_signers(const UserIdentity& own, bool own_trusted,
                                                  const nlohmann::json& own_devices);

// The first trusted signer whose signature on `auth_data` checks.
Outcome<TrustedSigner> check_backup_signature(const BackupVersion& backup,
                                              const std::vector<TrustedSigner>& trusted);

Done backup_key_matches(const BackupVersion& backup, const BackupPrivateKey& key);

// Reads the backup key from its secret storage form (Base64 of 32 bytes).
Outcome<BackupPrivateKey> backup_key_from_secret(const SecretBytes& secret);

// Used only when both hold: a trusted signature, and (when we hold one) the matching private key.
Done backup_usable(const BackupVersion& backup, const std::vector<TrustedSigner>& trusted,
                   const BackupPrivateKey* key);

}  // namespace drelt::matrix::secrets
