#include "drelt/matrix/secrets/recovery_tracker.hpp"

#include "drelt/matrix/secrets/secret_storage.hpp"

namespace drelt::matrix::secrets {

HeldSecrets check_held(const CrossSigningSeeds& seeds, const BackupPrivateKey* backup_key,
                       const UserIdentity* own, const BackupVersion* backup) {
    auto holds = [](const std::optional<Ed25519Seed>& seed, const CrossSigningKey* published) {
        return seed && published && seed_matches(*seed, *published).ok();
    };
    HeldSecrets held;
    held.master = own && holds(seeds.master, &own->master);
    held.self_signing = own && holds(seeds.self_signing, own->self_signing ? &*own->self_signing : nullptr);
    held.user_signing = own && holds(seeds.user_signing, own->user_signing ? &*own->user_signing : nullptr);
    held.backup = backup_key && backup && backup_key_matches(*backup, *backup_key).ok();
    return held;
}

bool RecoveryTracker::account_data_loaded(AccountData data) {
    // Changes seen while the load was under way are newer than it.
    for (auto& [type, content] : early_changes_) data[type] = std::move(content);
    early_changes_.clear();
    account_data_ = std::move(data);
    return update();
}

bool RecoveryTracker::account_data_changed(const std::string& type, nlohmann::json content) {
    if (!account_data_) {
        // Until the first load the state stays unknown: one event says nothing about the rest.
        early_changes_[type] = std::move(content);
        return false;
    }
    (*account_data_)[type] = std::move(content);
    return concerns_recovery(type) && update();
}

bool RecoveryTracker::secrets_changed(HeldSecrets held) {
    held_ = held;
    return update();
}

bool RecoveryTracker::concerns_recovery(std::string_view type) {
    return type.starts_with("m.secret_storage.") || type.starts_with("m.cross_signing.") ||
           type == backup_secret;
}

bool RecoveryTracker::update() {
    RecoveryState next = recovery_state(account_data_, held_);
    bool changed = next != state_;
    state_ = next;
    return changed;
}

}  // namespace drelt::matrix::secrets
