#pragma once
// Recovery with the recovery key (or the passphrase): open secret storage, take the cross-signing keys and
// the backup key that match what is published, then work out what follows (own device signature, trust,
// backup).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/secrets/backup_version.hpp"
#include "drelt/matrix/secrets/recovery_state.hpp"
#include "drelt/matrix/secrets/secret_storage.hpp"

namespace drelt::matrix::secrets {

struct RecoveryContext {
    const AccountData& account_data;
    const UserIdentity* own_identity = nullptr;  // from a keys query of the own user; none when unpublished
    const BackupVersion* backup = nullptr;       // the server's current backup, none when there is none
};

struct RecoveredSecrets {
    std::string key_id;
    CrossSigningSeeds seeds;
    std::optional<BackupPrivateKey> backup_key;

    HeldSecrets held() const;
};

// Fault::bad_key for a malformed key, Fault::missing when there is no secret storage, Fault::wrong_key when
// the key does not open it, Fault::mismatch when a stored cross-signing key is not the published one. A
// backup key for another backup than the current one is left out, not an error.
Outcome<RecoveredSecrets> recover_with_key(std::string_view recovery_key, const RecoveryContext& context);
Outcome<RecoveredSecrets> recover_with_passphrase(std::string_view passphrase,
                                                  const RecoveryContext& context);
Outcome<RecoveredSecrets> recover_with_storage_key(const SecretStorageKey& key,
                                                   const RecoveryContext& context);

// What the layer above does once recovered.
struct RecoveryFollowUp {
    bool own_identity_trusted = false;
    std::optional<nlohmann::json> device_signature_upload;  // body of /keys/signatures/upload
    std::vector<TrustedSigner> backup_signers;
    std::optional<Error> backup_refused;  // set when the backup is absent or may not be used
};

// `own_devices`: device id to device keys of the own user (keys query answer); `own_device_key`: this
// device's Ed25519 key, trusted without asking the server.
RecoveryFollowUp follow_up(const RecoveredSecrets& secrets, const UserIdentity& own,
                           const nlohmann::json& own_devices, std::string_view own_device_id,
                           const PublicKey32& own_device_key, const BackupVersion* backup);

}  // namespace drelt::matrix::secrets
