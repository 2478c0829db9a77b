#pragma once
// Trust derived from cross-signing: our identity is trusted once we hold its master key; a user is verified
// when our user-signing key signed their master key; a device when its owner's self-signing key signed it
// and the owner is verified.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "drelt/matrix/secrets/cross_signing.hpp"

namespace drelt::matrix::secrets {

enum class UserTrust { no_identity, unverified, verified };
enum class DeviceTrust { unverified, cross_signed_unverified_owner, verified };

// Our own identity is trusted when we hold the private master key matching the published one.
bool own_identity_trusted(const UserIdentity& own, const CrossSigningSeeds& held);

UserTrust user_trust(const std::optional<UserIdentity>& user, const UserIdentity& own, bool own_trusted);

// Whether the owner's self-signing key signed these device keys (which must also be self-signed).
bool device_cross_signed(const nlohmann::json& device_keys, const UserIdentity& owner);

DeviceTrust device_trust(const nlohmann::json& device_keys, const std::optional<UserIdentity>& owner,
                         UserTrust owner_trust);

}  // namespace drelt::matrix::secrets
