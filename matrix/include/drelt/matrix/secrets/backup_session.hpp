#pragma once
// Room keys in the key backup (`m.megolm_backup.v1.curve25519-aes-sha2`): X25519 with an ephemeral key,
// HKDF-SHA256 to an AES-256-CBC key, MAC key and IV, and the 8-byte MAC every client writes (over an empty
// input, the historical form all implementations share).
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drelt/matrix/secrets/backup_version.hpp"

namespace drelt::matrix::secrets {

// One Megolm inbound session as the backup carries it; what the crypto machine imports or exports.
struct BackedUpRoomKey {
    std::string room_id;
    std::string session_id;
    std::string algorithm = "m.megolm.v1.aes-sha2";
    std::string sender_key;
    std::map<std::string, std::string> sender_claimed_keys;
    std::vector<std::string> forwarding_curve25519_key_chain;
    SecureString session_key;  // exported session, unpadded Base64
    std::uint64_t first_message_index = 0;
    std::uint64_t forwarded_count = 0;
    bool is_verified = false;
};

// A `KeyBackupData` object for upload.
Outcome<nlohmann::json> encrypt_room_key(const PublicKey32& backup_public_key, const BackedUpRoomKey& key);

// One `KeyBackupData` object back to its room key. The caller still checks, when importing, that the session
// key really is the session `session_id` names.
Outcome<BackedUpRoomKey> decrypt_room_key(const BackupPrivateKey& key, std::string_view room_id,
                                          std::string_view session_id, const nlohmann::json& key_backup_data);

struct FailedRoomKey {
    std::string room_id;
    std::string session_id;
    Error error;
};

struct DecryptedBackup {
    std::vector<BackedUpRoomKey> keys;
    std::vector<FailedRoomKey> failures;
};

// The answer of GET /room_keys/keys ({"rooms": {...}}) and of GET /room_keys/keys/{room} ({"sessions": ...}).
// One bad session does not spoil the rest.
DecryptedBackup decrypt_backup(const BackupPrivateKey& key, const nlohmann::json& answer);
DecryptedBackup decrypt_room_backup(const BackupPrivateKey& key, std::string_view room_id,
                                    const nlohmann::json& answer);

// The body of PUT /room_keys/keys?version=...
Outcome<nlohmann::json> backup_upload_body(const PublicKey32& backup_public_key,
                                           const std::vector<BackedUpRoomKey>& keys);

namespace detail {
// With a given ephemeral key, so known-answer tests can pin the output.
Outcome<nlohmann::json> encrypt_room_key_with(const PublicKey32& backup_public_key,
                                              const BackedUpRoomKey& key, const X25519Private& ephemeral);
}  // namespace detail

}  // namespace drelt::matrix::secrets
