/*
 * Parses cross-signing keys, checks how they vouch for each other and makes new signatures for
 * upload. The master key is the root: identity_from_keys accepts a self-signing or user-signing
 * key only with the master's signature, and whether the master itself is trusted is left to the
 * caller. The self-signing key then signs the user's own devices, and the user-signing key signs
 * other users' master keys. Both signing paths first make sure that the private seed belongs to
 * the published key.
 */
#include "drelt/matrix/secrets/cross_signing.hpp"

#include <algorithm>

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/secrets/signed_json.hpp"

namespace drelt::matrix::secrets {
namespace {

// The answer is laid out as field, then user id, then key object. The returned pointer points into
// answer and is valid only as long as that lives; null means there is no entry.
const nlohmann::json* find_for_user(const nlohmann::json& answer, const char* field,
                                    std::string_view user_id) {
    auto by_user = answer.find(field);
    if (by_user == answer.end() || !by_user->is_object()) return nullptr;
    auto it = by_user->find(std::string(user_id));
    return it == by_user->end() ? nullptr : &*it;
}

// A sub-key counts only for the same user and with the master key's signature on it.
std::optional<CrossSigningKey> signed_sub_key(const nlohmann::json* raw, std::string_view usage,
                                              const CrossSigningKey& master) {
    // Every failure here gives an empty result and not an error, so a bad sub-key leaves the
    // identity usable without it.
    if (!raw) return std::nullopt;
    auto key = parse_cross_signing_key(*raw, usage);
    if (!key || key->user_id != master.user_id) return std::nullopt;
    // The signature covers the whole JSON object, so the raw form is checked and not just the key
    // bytes.
    if (!verify_json_signature(key->raw, master.user_id, master.key_id, master.key)) return std::nullopt;
    return std::move(*key);
}

// Works on a copy, so the caller's object keeps its unsigned part.
Outcome<nlohmann::json> for_upload(const nlohmann::json& object) {
    nlohmann::json copy = object;
    copy.erase("unsigned");
    return copy;
}

}  // namespace

// usage names the role the key must have. It has to be among the listed usages, though the key may
// list others as well.
Outcome<CrossSigningKey> parse_cross_signing_key(const nlohmann::json& object, std::string_view usage) {
    if (!object.is_object()) return failure(Fault::malformed, "cross-signing key");
    CrossSigningKey k;
    auto user = object.find("user_id");
    if (user == object.end() || !user->is_string())
        return failure(Fault::malformed, "cross-signing key user");
    k.user_id = *user;
    auto usages = object.find("usage");
    if (usages == object.end() || !usages->is_array())
        return failure(Fault::malformed, "cross-signing key usage");
    for (const auto& u : *usages) {
        if (u.is_string()) k.usage.push_back(u);
    }
    if (std::find(k.usage.begin(), k.usage.end(), usage) == k.usage.end())
        return failure(Fault::malformed, "cross-signing key without usage " + std::string(usage));
    auto keys = object.find("keys");
    // With more than one entry it would be unclear which key is meant, so anything but exactly one
    // is refused.
    if (keys == object.end() || !keys->is_object() || keys->size() != 1)
        return failure(Fault::malformed, "cross-signing key must hold exactly one key");
    auto entry = keys->begin();
    // The key id must repeat the public key: "ed25519:abc" with value "abc" passes, "ed25519:xyz"
    // with value "abc" does not.
    if (!entry->is_string() || entry.key() != "ed25519:" + entry->get<std::string>())
        return failure(Fault::malformed, "cross-signing key id");
    k.key_id = entry.key();
    k.public_key = *entry;
    auto pub = decode_public_key(k.public_key, "cross-signing key");
    if (!pub) return drelt::fail(pub.error());
    k.key = *pub;
    // Kept unchanged, since verifying signatures and signing this key later both need all its
    // fields.
    k.raw = object;
    return k;
}

// Either sub-key pointer may be null. Only a faulty master key, or one that names another user,
// makes the whole call fail.
Outcome<UserIdentity> identity_from_keys(std::string_view user_id, const nlohmann::json& raw_master,
                                         const nlohmann::json* self_signing,
                                         const nlohmann::json* user_signing) {
    auto master = parse_cross_signing_key(raw_master, "master");
    if (!master) return drelt::fail(master.error());
    if (master->user_id != user_id) return failure(Fault::malformed, "master key of another user");
    // The master key is moved into id first, which is why the sub-keys below are checked against
    // id.master and no longer against master.
    UserIdentity id{std::string(user_id), std::move(*master), std::nullopt, std::nullopt};
    id.self_signing = signed_sub_key(self_signing, "self_signing", id.master);
    id.user_signing = signed_sub_key(user_signing, "user_signing", id.master);
    return id;
}

Outcome<UserIdentity> identity_from_keys_query(const nlohmann::json& answer, std::string_view user_id) {
    if (!answer.is_object()) return failure(Fault::malformed, "keys query answer");
    const nlohmann::json* raw_master = find_for_user(answer, "master_keys", user_id);
    // No master key is reported as missing, apart from malformed data, so a caller can recognise a
    // user without cross-signing. Absent sub-keys are not an error.
    if (!raw_master) return failure(Fault::missing, "no master key for " + std::string(user_id));
    return identity_from_keys(user_id, *raw_master, find_for_user(answer, "self_signing_keys", user_id),
                              find_for_user(answer, "user_signing_keys", user_id));
}

Outcome<Ed25519Seed> seed_from_secret(const SecretBytes& secret) {
    auto raw = base64_decode(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    if (!raw) return failure(Fault::malformed, "cross-signing secret is not Base64");
    return Ed25519Seed::from(*raw, "cross-signing secret");
}

// Guards the signing functions: a signature from another seed would not verify against the
// published key. The message can use usage.front() because parse_cross_signing_key refuses a key
// with no usages.
Done seed_matches(const Ed25519Seed& seed, const CrossSigningKey& published) {
    auto pub = ed25519_public(seed);
    if (!pub) return drelt::fail(pub.error());
    if (!equal_in_constant_time(pub->data(), pub->size(), published.key.data(), published.key.size()))
        return failure(Fault::mismatch,
                       "private key does not match the published " + published.usage.front() + " key");
    return {};
}

// Returns the device's Ed25519 key once the object has passed its own signature check. This shows
// that the holder of the key made the object, not that the user trusts the device; that takes the
// self-signing key.
Outcome<PublicKey32> self_signed_device_key(const nlohmann::json& device_keys, std::string_view user_id,
                                            std::string_view device_id) {
    if (!device_keys.is_object()) return failure(Fault::malformed, "device keys");
    // The ids inside the object must equal the expected ones, otherwise keys filed under one
    // device could really describe another.
    if (api::text(device_keys, "user_id") != user_id || api::text(device_keys, "device_id") != device_id)
        return failure(Fault::malformed, "device keys of another device");
    std::string key_id = "ed25519:" + std::string(device_id);
    auto keys = device_keys.find("keys");
    if (keys == device_keys.end() || !keys->is_object() || !keys->contains(key_id) ||
        !(*keys)[key_id].is_string())
        return failure(Fault::malformed, "device keys without an Ed25519 key");
    auto pub = decode_public_key((*keys)[key_id].get<std::string>(), "device key");
    if (!pub) return drelt::fail(pub.error());
    if (auto r = verify_json_signature(device_keys, user_id, key_id, *pub); !r) return drelt::fail(r.error());
    return *pub;
}

// All checks come before signing: a self-signing key is published, the seed fits it, and the
// device keys belong to this user and carry the device's own signature.
Outcome<nlohmann::json> sign_own_device(const nlohmann::json& device_keys, const UserIdentity& own,
                                        const Ed25519Seed& self_signing_seed) {
    if (!own.self_signing) return failure(Fault::missing, "no published self-signing key");
    if (auto r = seed_matches(self_signing_seed, *own.self_signing); !r) return drelt::fail(r.error());
    if (!device_keys.is_object() || !device_keys.contains("device_id") ||
        !device_keys["device_id"].is_string())
        return failure(Fault::malformed, "device keys");
    std::string device_id = device_keys["device_id"];
    if (auto r = self_signed_device_key(device_keys, own.user_id, device_id); !r)
        return drelt::fail(r.error());
    auto object = for_upload(device_keys);
    if (!object) return drelt::fail(object.error());
    auto signed_keys = sign_json(*object, own.user_id, own.self_signing->key_id, self_signing_seed);
    if (!signed_keys) return drelt::fail(signed_keys.error());
    // The upload is nested by user id and then device id.
    return nlohmann::json{{own.user_id, {{device_id, std::move(*signed_keys)}}}};
}

// Signs only the other user's master key; their sub-keys follow from it through the master's own
// signatures. Whether the other user deserves this is for the caller to settle beforehand.
Outcome<nlohmann::json> sign_user(const UserIdentity& other, const UserIdentity& own,
                                  const Ed25519Seed& user_signing_seed) {
    if (!own.user_signing) return failure(Fault::missing, "no published user-signing key");
    if (auto r = seed_matches(user_signing_seed, *own.user_signing); !r) return drelt::fail(r.error());
    auto object = for_upload(other.master.raw);
    if (!object) return drelt::fail(object.error());
    auto signed_key = sign_json(*object, own.user_id, own.user_signing->key_id, user_signing_seed);
    if (!signed_key) return drelt::fail(signed_key.error());
    // The inner key is the bare public key of the other master, without the "ed25519:" prefix,
    // where a device upload has the device id.
    return nlohmann::json{{other.user_id, {{other.master.public_key, std::move(*signed_key)}}}};
}

}  // namespace drelt::matrix::secrets
