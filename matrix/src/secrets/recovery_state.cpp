#include "drelt/matrix/secrets/recovery_state.hpp"

#include "drelt/matrix/secrets/secret_storage.hpp"

namespace drelt::matrix::secrets {

std::string_view recovery_state_name(RecoveryState state) {
    switch (state) {
        case RecoveryState::enabled:
            return "Enabled";
        case RecoveryState::disabled:
            return "Disabled";
        case RecoveryState::incomplete:
            return "Incomplete";
        case RecoveryState::unknown:
            break;
    }
    return "Unknown";
}

std::optional<std::string> usable_default_key(const AccountData& account_data) {
    auto def = account_data.find(default_key_type);
    if (def == account_data.end()) return std::nullopt;
    auto id = default_key_id(def->second);
    if (!id) return std::nullopt;
    auto desc = account_data.find(key_description_type(*id));
    if (desc == account_data.end() || !parse_key_description(*id, desc->second)) return std::nullopt;
    return *id;
}

RecoveryState recovery_state(const std::optional<AccountData>& account_data, const HeldSecrets& held) {
    if (!account_data) return RecoveryState::unknown;
    if (!usable_default_key(*account_data)) return RecoveryState::disabled;
    return held.all() ? RecoveryState::enabled : RecoveryState::incomplete;
}

}  // namespace drelt::matrix::secrets
