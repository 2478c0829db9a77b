#pragma once
// The recovery state, from what global account data holds and which secrets this device has.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace drelt::matrix::secrets {

// Global account data by event type, contents only.
using AccountData = std::map<std::string, nlohmann::json, std::less<>>;

enum class RecoveryState { unknown, enabled, disabled, incomplete };

// "Unknown", "Enabled", "Disabled", "Incomplete".
std::string_view recovery_state_name(RecoveryState state);

// The secrets this device holds, each already checked against what is published.
struct HeldSecrets {
    bool master = false;
    bool self_signing = false;
    bool user_signing = false;
    bool backup = false;

    bool all() const { return master && self_signing && user_signing && backup; }
};

// `account_data` is none until the account data was first loaded. Disabled: no usable default key; Enabled:
// a default key and every secret held here; Incomplete: a default key but some secret missing here.
RecoveryState recovery_state(const std::optional<AccountData>& account_data, const HeldSecrets& held);

// The default key's id when it names a key description we can use.
std::optional<std::string> usable_default_key(const AccountData& account_data);

}  // namespace drelt::matrix::secrets
