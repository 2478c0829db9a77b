/*
 * Works out trust in users and devices by following cross-signing keys. The chain starts at the
 * master seed held here, which vouches for the own identity; the own user-signing key vouches for
 * the master keys of others, and an owner's self-signing key for that owner's devices. Each step
 * takes the result of the one above as an argument, so callers go from the top down. Anything
 * missing or malformed ends in the lower trust value.
 */
#include "drelt/matrix/secrets/trust.hpp"

#include "drelt/matrix/secrets/signed_json.hpp"

namespace drelt::matrix::secrets {

bool own_identity_trusted(const UserIdentity& own, const CrossSigningSeeds& held) {
    return held.master && seed_matches(*held.master, own.master).ok();
}

UserTrust user_trust(const std::optional<UserIdentity>& user, const UserIdentity& own, bool own_trusted) {
    if (!user) return UserTrust::no_identity;
    if (!own_trusted) return UserTrust::unverified;
    if (user->user_id == own.user_id) {
        // The same published master key as the one we hold.
        return user->master.public_key == own.master.public_key ? UserTrust::verified : UserTrust::unverified;
    }
    // Without a user-signing key there is nothing that could have signed another user's master
    // key.
    if (!own.user_signing) return UserTrust::unverified;
    return verify_json_signature(user->master.raw, own.user_id, own.user_signing->key_id,
                                 own.user_signing->key)
                   .ok()
               ? UserTrust::verified
               : UserTrust::unverified;
}

bool device_cross_signed(const nlohmann::json& device_keys, const UserIdentity& owner) {
    if (!owner.self_signing || !device_keys.is_object()) return false;
    auto device_id = device_keys.find("device_id");
    if (device_id == device_keys.end() || !device_id->is_string()) return false;
    // Both checks must pass: this one and the owner's self-signing signature below.
    if (!self_signed_device_key(device_keys, owner.user_id, device_id->get<std::string>())) return false;
    return verify_json_signature(device_keys, owner.user_id, owner.self_signing->key_id,
                                 owner.self_signing->key)
        .ok();
}

DeviceTrust device_trust(const nlohmann::json& device_keys, const std::optional<UserIdentity>& owner,
                         UserTrust owner_trust) {
    // A device signed by its owner counts as verified only if that owner is verified too.
    if (!owner || !device_cross_signed(device_keys, *owner)) return DeviceTrust::unverified;
    return owner_trust == UserTrust::verified ? DeviceTrust::verified
                                              : DeviceTrust::cross_signed_unverified_owner;
}

}  // namespace drelt::matrix::secrets
