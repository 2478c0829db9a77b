#pragma once
// Keeps the recovery state current as account data arrives and secrets are taken or lost, so it can be read
// at once without a request. Not thread-safe: its owner serialises the calls.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/matrix/secrets/backup_version.hpp"
#include "drelt/matrix/secrets/recovery_state.hpp"

namespace drelt::matrix::secrets {

// Which secrets are really held: each present and the private half of what is published now. A key that
// no longer matches (the account reset its cross-signing or made a new backup) counts as not held.
HeldSecrets check_held(const CrossSigningSeeds& seeds, const BackupPrivateKey* backup_key,
                       const UserIdentity* own, const BackupVersion* backup);

class RecoveryTracker {
public:
    // Each answers whether the state changed. The first load is the whole global account data (the first
    // sync or a fetch); changes are single events after it.
    bool account_data_loaded(AccountData data);
    bool account_data_changed(const std::string& type, nlohmann::json content);
    bool secrets_changed(HeldSecrets held);

    RecoveryState state() const { return state_; }
    const std::optional<AccountData>& account_data() const { return account_data_; }
    const HeldSecrets& held() const { return held_; }

    // Account data types whose change can move the state.
    static bool concerns_recovery(std::string_view type);

private:
    bool update();

    std::optional<AccountData> account_data_;
    AccountData early_changes_;
    HeldSecrets held_;
    RecoveryState state_ = RecoveryState::unknown;
};

}  // namespace drelt::matrix::secrets
