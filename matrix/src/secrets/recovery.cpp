#include "drelt/matrix/secrets/recovery.hpp"

#include "drelt/matrix/secrets/recovery_key.hpp"
#include "drelt/matrix/secrets/trust.hpp"

namespace drelt::matrix::secrets {
namespace {

struct OpenStorage {
    std::string key_id;
    KeyDescription description;
};

Outcome<OpenStorage> default_storage(const AccountData& account_data) {
    auto id = usable_default_key(account_data);
    if (!id) return failure(Fault::missing, "secret storage is not set up");
    auto description = parse_key_description(*id, account_data.find(key_description_type(*id))->second);
    if (!description) return drelt::fail(description.error());
    return OpenStorage{*id, std::move(*description)};
}

// A stored secret, or none when it is not stored under this key.
Outcome<std::optional<SecretBytes>> stored_secret(const SecretStorageKey& key, const std::string& key_id,
                                                  std::string_view name, const AccountData& account_data) {
    auto content = account_data.find(name);
    if (content == account_data.end() || !secret_stored_for(content->second, key_id))
        return std::optional<SecretBytes>{};
    auto secret = read_secret(key, key_id, name, content->second);
    if (!secret) return drelt::fail(secret.error());
    return std::optional<SecretBytes>(std::move(*secret));
}

Outcome<std::optional<Ed25519Seed>> cross_signing_seed(const SecretStorageKey& key, const std::string& key_id,
                                                       std::string_view name,
                                                       const CrossSigningKey* published,
                                                       const AccountData& account_data) {
    auto secret = stored_secret(key, key_id, name, account_data);
    if (!secret) return drelt::fail(secret.error());
    if (!*secret || !published) return std::optional<Ed25519Seed>{};
    auto seed = seed_from_secret(**secret);
    if (!seed) return drelt::fail(seed.error());
    if (auto r = seed_matches(*seed, *published); !r) return drelt::fail(r.error());
    return std::optional<Ed25519Seed>(*seed);
}

}  // namespace

HeldSecrets RecoveredSecrets::held() const {
    return {seeds.master.has_value(), seeds.self_signing.has_value(), seeds.user_signing.has_value(),
            backup_key.has_value()};
}

Outcome<RecoveredSecrets> recover_with_storage_key(const SecretStorageKey& key,
                                                   const RecoveryContext& context) {
    auto storage = default_storage(context.account_data);
    if (!storage) return drelt::fail(storage.error());
    if (auto r = check_key(key, storage->description); !r) return drelt::fail(r.error());

    RecoveredSecrets out;
    out.key_id = storage->key_id;
    const UserIdentity* own = context.own_identity;
    struct Slot {
        std::string_view name;
        const CrossSigningKey* published;
        std::optional<Ed25519Seed>* seed;
    } slots[] = {
        {master_secret, own ? &own->master : nullptr, &out.seeds.master},
        {self_signing_secret, own && own->self_signing ? &*own->self_signing : nullptr,
         &out.seeds.self_signing},
        {user_signing_secret, own && own->user_signing ? &*own->user_signing : nullptr,
         &out.seeds.user_signing},
    };
    for (auto& slot : slots) {
        auto seed = cross_signing_seed(key, out.key_id, slot.name, slot.published, context.account_data);
        if (!seed) return drelt::fail(seed.error());
        *slot.seed = std::move(*seed);
    }

    auto backup_secret_value = stored_secret(key, out.key_id, backup_secret, context.account_data);
    if (!backup_secret_value) return drelt::fail(backup_secret_value.error());
    if (*backup_secret_value && context.backup) {
        auto backup_key = backup_key_from_secret(**backup_secret_value);
        if (!backup_key) return drelt::fail(backup_key.error());
        // A key left over from an earlier backup opens nothing in the current one.
        if (backup_key_matches(*context.backup, *backup_key)) out.backup_key = *backup_key;
    }
    return out;
}

Outcome<RecoveredSecrets> recover_with_key(std::string_view recovery_key, const RecoveryContext& context) {
    auto key = decode_recovery_key(recovery_key);
    if (!key) return drelt::fail(key.error());
    return recover_with_storage_key(*key, context);
}

Outcome<RecoveredSecrets> recover_with_passphrase(std::string_view passphrase,
                                                  const RecoveryContext& context) {
    auto storage = default_storage(context.account_data);
    if (!storage) return drelt::fail(storage.error());
    if (!storage->description.passphrase) return failure(Fault::missing, "secret storage has no passphrase");
    auto key = key_from_passphrase(passphrase, *storage->description.passphrase);
    if (!key) return drelt::fail(key.error());
    return recover_with_storage_key(*key, context);
}

RecoveryFollowUp follow_up(const RecoveredSecrets& secrets, const UserIdentity& own,
                           const nlohmann::json& own_devices, std::string_view own_device_id,
                           const PublicKey32& own_device_key, const BackupVersion* backup) {
    RecoveryFollowUp out;
    out.own_identity_trusted = own_identity_trusted(own, secrets.seeds);

    const nlohmann::json* mine = nullptr;
    if (own_devices.is_object()) {
        auto it = own_devices.find(std::string(own_device_id));
        if (it != own_devices.end()) mine = &*it;
    }
    // Only the keys this device really has are vouched for, whatever the server lists under its id.
    bool published_as_ours = false;
    if (mine) {
        auto pub = self_signed_device_key(*mine, own.user_id, own_device_id);
        published_as_ours =
            pub && equal_in_constant_time(pub->data(), pub->size(), own_device_key.data(), 32);
    }
    if (out.own_identity_trusted && secrets.seeds.self_signing && published_as_ours &&
        !device_cross_signed(*mine, own)) {
        auto body = sign_own_device(*mine, own, *secrets.seeds.self_signing);
        if (body) out.device_signature_upload = std::move(*body);
    }

    out.backup_signers = trusted_backup_signers(own, out.own_identity_trusted, own_devices);
    out.backup_signers.push_back({own.user_id, "ed25519:" + std::string(own_device_id), own_device_key});
    if (!backup) {
        out.backup_refused = Error{Fault::missing, "there is no key backup"};
    } else if (auto r = backup_usable(*backup, out.backup_signers,
                                      secrets.backup_key ? &*secrets.backup_key : nullptr);
               !r) {
        out.backup_refused = r.error();
    } else if (!secrets.backup_key) {
        out.backup_refused = Error{Fault::missing, "secret storage holds no key for the current backup"};
    }
    return out;
}

}  // namespace drelt::matrix::secrets
