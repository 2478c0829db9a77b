// Device tracking: every device key and cross-signing key is checked before it is used.
#include "device_tracker.hpp"

#include <algorithm>

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/crypto/primitives.hpp"

namespace drelt::matrix::crypto {
namespace {

// Keeps, per user, the devices and cross-signing keys that passed signature checks, along with a
// flag saying whether the user needs a new query. The flag goes up when a user is first tracked or
// marked changed, users_to_query lists those users, and receive_query checks the answer, replaces
// the user's entry and lowers the flag. Stored records go through the same checks in load as
// server answers do, so both paths share check_device_keys and read_identity. Lookups work on
// memory alone, so load has to run before they can see earlier state.
constexpr const char* kDevicesKind = "devices";
constexpr const char* kTrackedKind = "tracked_users";

const char* trust_name(LocalTrust t) {
    switch (t) {
        case LocalTrust::Verified:
            return "verified";
        case LocalTrust::Blacklisted:
            return "blacklisted";
        case LocalTrust::Unset:
            break;
    }
    return "unset";
}

// Must stay the inverse of trust_name, since save_user writes one and load reads the other. An
// empty or unknown word becomes Unset, so a damaged record cannot grant or deny trust.
LocalTrust trust_from(const std::string& s) {
    if (s == "verified") return LocalTrust::Verified;
    if (s == "blacklisted") return LocalTrust::Blacklisted;
    return LocalTrust::Unset;
}

// A string member, or empty when it is missing or of another kind.
constexpr auto& str = api::text;

// A cross-signing key object: one Ed25519 key, the right user and usage.
std::optional<CrossSigningKey> read_cross_signing_key(const nlohmann::json& j, const std::string& user,
                                                      const std::string& usage) {
    if (!j.is_object() || str(j, "user_id") != user) return std::nullopt;
    auto usages = j.find("usage");
    auto keys = j.find("keys");
    // Exactly one key is required because the code below reads only the first entry; with two,
    // which one counted would depend on their order.
    if (usages == j.end() || !usages->is_array() || keys == j.end() || !keys->is_object() ||
        keys->size() != 1)
        return std::nullopt;
    CrossSigningKey k;
    k.user_id = user;
    for (const auto& u : *usages)
        if (u.is_string()) k.usage.push_back(u.get<std::string>());
    // Other usages may stand beside the wanted one, but it must be present, so a self-signing key
    // cannot be passed off as a master key.
    if (std::find(k.usage.begin(), k.usage.end(), usage) == k.usage.end()) return std::nullopt;
    auto it = keys->begin();
    // The key's id has to repeat the key itself: a value of "abc" is accepted only under
    // "ed25519:abc".
    if (!it.value().is_string() || it.key() != "ed25519:" + it.value().get<std::string>())
        return std::nullopt;
    k.public_key = it.value().get<std::string>();
    // The whole object is kept because its signature is verified over it later, and because
    // save_user writes it back for load to check again.
    k.json = j;
    return k;
}

}  // namespace

// The store is held by reference, so it must outlive the tracker.
DeviceTracker::DeviceTracker(std::string own_user, std::string own_device, CryptoStore& store)
    : own_user_(std::move(own_user)), own_device_(std::move(own_device)), store_(store) {}

// Only a store failure is reported as an error. Text that does not parse yields a value that is
// not an object, so that record is skipped and the others still load.
CryptoStatus DeviceTracker::load() {
    auto tracked = store_.load(kTrackedKind, "all");
    if (!tracked) return error(ErrorCode::Store, tracked.error());
    if (*tracked) {
        auto j = nlohmann::json::parse((*tracked)->str(), nullptr, false);
        if (j.is_object())
            for (auto& [user, dirty] : j.items()) tracked_[user] = dirty.is_boolean() && dirty.get<bool>();
    }
    auto all = store_.load_all(kDevicesKind);
    if (!all) return error(ErrorCode::Store, all.error());
    for (const auto& [user, blob] : *all) {
        auto j = nlohmann::json::parse(blob.str(), nullptr, false);
        if (!j.is_object()) continue;
        UserDevices ud;
        auto devices = j.find("devices");
        if (devices != j.end() && devices->is_object()) {
            for (auto& [id, d] : devices->items()) {
                // A stored device of an unexpected form is left out, like a damaged one.
                try {
                    // The saved key object is checked afresh, signature included. The value()
                    // calls throw when the record is not an object or a field has the wrong type,
                    // which is why each device has its own try block.
                    auto info = check_device_keys(d.value("keys", nlohmann::json()), user, id);
                    if (!info) continue;
                    info->local_trust = trust_from(str(d, "trust"));
                    info->cross_signed = d.value("cross_signed", false);
                    // A record from before first use was kept counts its devices as seen first.
                    info->first_seen = d.value("first_seen", true);
                    if (d.contains("display_name") && d["display_name"].is_string())
                        info->display_name = d["display_name"].get<std::string>();
                    ud.devices.emplace(id, std::move(*info));
                } catch (const nlohmann::json::exception&) {
                }
            }
        }
        // save_user writes the identity in the shape of a query answer, so read_identity can take
        // it directly and verify the signatures again.
        if (auto identity = j.find("identity"); identity != j.end() && identity->is_object())
            read_identity(*identity, user, ud);
        users_.emplace(user, std::move(ud));
    }
    return {};
}

// emplace leaves a user who is already followed untouched, so tracking someone again neither
// forces a query nor clears a pending one.
void DeviceTracker::track(const std::vector<std::string>& users) {
    bool changed = false;
    for (const auto& u : users) {
        if (tracked_.emplace(u, true).second) changed = true;
    }
    if (changed) (void)save_tracked();
}

// Users who are not followed are ignored. Only a flag going from false to true causes a write, so
// repeated notices before the next query cost nothing.
void DeviceTracker::mark_changed(const std::vector<std::string>& users) {
    bool changed = false;
    for (const auto& u : users) {
        auto it = tracked_.find(u);
        if (it != tracked_.end() && !it->second) it->second = changed = true;
    }
    if (changed) (void)save_tracked();
}

// Our own user stays followed whatever the list says. The devices already learned remain in
// users_, so lookups still find them; tracking the user again starts with a query due.
void DeviceTracker::untrack(const std::vector<std::string>& users) {
    bool changed = false;
    for (const auto& u : users) {
        if (u == own_user_) continue;
        // The |= form runs erase for each user; a short-circuiting || would stop erasing after the
        // first hit.
        changed |= tracked_.erase(u) > 0;
    }
    if (changed) (void)save_tracked();
}

// Reading the list does not lower the flags. A user whose query fails or goes unanswered therefore
// turns up again on the next call.
std::vector<std::string> DeviceTracker::users_to_query() const {
    std::vector<std::string> out;
    for (const auto& [user, dirty] : tracked_)
        if (dirty) out.push_back(user);
    return out;
}

// The signature is verified with the Ed25519 key found in the same object. A pass shows that the
// holder of that key made the object, not that the user vouches for the device; cross_signed and
// local_trust carry that, and the callers fill them in.
CryptoResult<DeviceInfo> DeviceTracker::check_device_keys(const nlohmann::json& keys, const std::string& user,
                                                          const std::string& device_id) {
    if (!keys.is_object() || str(keys, "user_id") != user || str(keys, "device_id") != device_id)
        return error(ErrorCode::BadFormat, "device keys name another user or device");
    auto key_map = keys.find("keys");
    if (key_map == keys.end() || !key_map->is_object())
        return error(ErrorCode::BadFormat, "device keys without keys");
    // Key names end in the device id, so device "ABC" needs both "ed25519:ABC" and
    // "curve25519:ABC".
    auto ed = key_map->find("ed25519:" + device_id);
    auto curve = key_map->find("curve25519:" + device_id);
    if (ed == key_map->end() || !ed->is_string() || curve == key_map->end() || !curve->is_string())
        return error(ErrorCode::BadFormat, "device keys lack an identity key");
    DeviceInfo info;
    info.user_id = user;
    info.device_id = device_id;
    info.ed25519 = ed->get<std::string>();
    info.curve25519 = curve->get<std::string>();
    if (!verify_json_signature(keys, user, device_id, info.ed25519))
        return error(ErrorCode::BadSignature, "device keys are not signed by the device");
    if (!x25519_key_usable(info.curve25519))
        return error(ErrorCode::WeakKey, "unusable device Curve25519 key");
    // A missing list is accepted and leaves the algorithms empty, while a value that is not a list
    // rejects the device. Entries that are not strings are skipped.
    if (auto algorithms = keys.find("algorithms"); algorithms != keys.end()) {
        if (!algorithms->is_array()) return error(ErrorCode::BadFormat, "device algorithms are not a list");
        for (const auto& a : *algorithms)
            if (a.is_string()) info.algorithms.push_back(a.get<std::string>());
    }
    // Matrix signatures do not cover the "unsigned" member, so this name is for display and proves
    // nothing about the device.
    auto uns = keys.find("unsigned");
    if (uns != keys.end() && uns->is_object() && uns->contains("device_display_name") &&
        (*uns)["device_display_name"].is_string())
        info.display_name = (*uns)["device_display_name"].get<std::string>();
    info.keys = keys;
    return info;
}

// Without a valid master key the identity stays unset. The other keys count only when the master
// key signed them, and one that fails is dropped without losing the rest. The user-signing key is
// read for our own user alone.
void DeviceTracker::read_identity(const nlohmann::json& response, const std::string& user,
                                  UserDevices& into) const {
    // A missing field gives a null value, which read_cross_signing_key refuses because it is not
    // an object.
    auto pick = [&](const char* field) -> nlohmann::json {
        auto f = response.find(field);
        if (f == response.end() || !f->is_object() || !f->contains(user)) return nullptr;
        return (*f)[user];
    };
    auto master = read_cross_signing_key(pick("master_keys"), user, "master");
    if (!master) return;
    UserIdentity id{user, *master, std::nullopt, std::nullopt};
    auto ssk = read_cross_signing_key(pick("self_signing_keys"), user, "self_signing");
    // A cross-signing key is its own key id, so the master key is passed both as the id to look up
    // and as the key to verify with.
    if (ssk && verify_json_signature(ssk->json, user, master->public_key, master->public_key))
        id.self_signing = ssk;
    if (user == own_user_) {
        auto usk = read_cross_signing_key(pick("user_signing_keys"), user, "user_signing");
        if (usk && verify_json_signature(usk->json, user, master->public_key, master->public_key))
            id.user_signing = usk;
    }
    into.identity = std::move(id);
}

// Each answered user's entry is rebuilt and swapped in whole, so a device absent from the answer
// disappears. A store error ends the loop, with the users handled before it already updated.
CryptoStatus DeviceTracker::receive_query(const nlohmann::json& response,
                                          const std::vector<std::string>& queried) {
    static const nlohmann::json none = nlohmann::json::object();
    auto found = response.is_object() ? response.find("device_keys") : response.end();
    const nlohmann::json& all_devices = found != response.end() && found->is_object() ? *found : none;
    for (const auto& user : queried) {
        auto answer = all_devices.find(user);
        if (answer == all_devices.end()) continue;  // a failure for that server; ask again later
        UserDevices fresh;
        const UserDevices* old = nullptr;
        // The old entry is needed for comparison throughout the rebuild, so users_ must not be
        // overwritten until the end of this pass.
        if (auto it = users_.find(user); it != users_.end()) old = &it->second;
        if (answer->is_object()) {
            for (auto& [id, keys] : answer->items()) {
                // Our own device is not learned from the server, so a query never adds it to the
                // lists that lookups return.
                if (user == own_user_ && id == own_device_) continue;
                // A malformed device is left out on its own; the others are learned.
                auto info = check_device_keys(keys, user, id);
                if (!info) continue;
                // Without an earlier device of the owner, every device of this list is seen first.
                info->first_seen = old == nullptr || old->devices.empty();
                if (old != nullptr) {
                    if (auto prev = old->devices.find(id); prev != old->devices.end()) {
                        // A device id whose identity key changed is someone else: keep what we knew.
                        if (prev->second.ed25519 != info->ed25519 ||
                            prev->second.curve25519 != info->curve25519) {
                            // The earlier record is copied with its trust and first_seen. If "ABC"
                            // was known with key k1 and now arrives with k2, k1 stays.
                            fresh.devices.emplace(id, prev->second);
                            continue;
                        }
                        // Local trust is not part of the server's answer and would be lost if it
                        // were not carried over.
                        info->local_trust = prev->second.local_trust;
                        // Carrying this over keeps the first list's standing. If the first answer
                        // holds A and the second holds A and B, A stays true while B is false,
                        // because the old list was not empty.
                        info->first_seen = prev->second.first_seen;
                    }
                }
                fresh.devices.emplace(id, std::move(*info));
            }
        }
        read_identity(response, user, fresh);
        // This has to follow read_identity, which supplies the new self-signing key. Devices kept
        // from the old entry are checked again too, against their old key object.
        if (fresh.identity && fresh.identity->self_signing) {
            for (auto& [id, d] : fresh.devices)
                d.cross_signed = verify_json_signature(d.keys, user, fresh.identity->self_signing->public_key,
                                                       fresh.identity->self_signing->public_key);
        }
        users_[user] = std::move(fresh);
        // find is used rather than [] so that an answer about a user no longer followed does not
        // start tracking them again.
        if (auto t = tracked_.find(user); t != tracked_.end()) t->second = false;
        if (auto s = save_user(user); !s) return s;
    }
    // The lowered flags are stored after the devices. If work stops in between, a user still
    // marked in the store is queried again after a restart.
    return save_tracked();
}

// The pointer leads into users_ and is good only until receive_query next replaces that user's
// entry, so callers must not keep it. The other lookups return pointers under the same rule.
const DeviceInfo* DeviceTracker::device(const std::string& user, const std::string& device_id) const {
    auto u = users_.find(user);
    if (u == users_.end()) return nullptr;
    auto d = u->second.devices.find(device_id);
    return d == u->second.devices.end() ? nullptr : &d->second;
}

const DeviceInfo* DeviceTracker::device_by_curve_key(const std::string& user,
                                                     const std::string& curve_key) const {
    auto u = users_.find(user);
    if (u == users_.end()) return nullptr;
    for (const auto& [id, d] : u->second.devices)
        if (d.curve25519 == curve_key) return &d;
    return nullptr;
}

// Searches every user in users_, including those no longer followed, and returns the first match
// in order of user id, then device id.
const DeviceInfo* DeviceTracker::owner_of_curve_key(const std::string& curve_key) const {
    for (const auto& [user, ud] : users_)
        for (const auto& [id, d] : ud.devices)
            if (d.curve25519 == curve_key) return &d;
    return nullptr;
}

// An unknown user and a known user without devices both give an empty list; knows() tells them
// apart.
std::vector<const DeviceInfo*> DeviceTracker::devices(const std::string& user) const {
    std::vector<const DeviceInfo*> out;
    auto u = users_.find(user);
    if (u == users_.end()) return out;
    for (const auto& [id, d] : u->second.devices) out.push_back(&d);
    return out;
}

// Once an identity is known, first_seen stops counting, even if that identity has only a master
// key. Local trust plays no part here, so callers must weigh it separately.
bool DeviceTracker::is_signed(const DeviceInfo& d) const {
    if (d.cross_signed) return true;
    return d.first_seen && identity(d.user_id) == nullptr;
}

const UserIdentity* DeviceTracker::identity(const std::string& user) const {
    auto u = users_.find(user);
    if (u == users_.end() || !u->second.identity) return nullptr;
    return &*u->second.identity;
}

// Trust can be set only for a device already learned, and it is saved with the user's whole
// record.
CryptoStatus DeviceTracker::set_local_trust(const std::string& user, const std::string& device_id,
                                            LocalTrust trust) {
    auto u = users_.find(user);
    if (u == users_.end()) return error(ErrorCode::UnknownDevice, "unknown user " + user);
    auto d = u->second.devices.find(device_id);
    if (d == u->second.devices.end()) return error(ErrorCode::UnknownDevice, "unknown device " + device_id);
    d->second.local_trust = trust;
    return save_user(user);
}

// The user must already be in users_, since at() throws otherwise. The field names and layout must
// match what load reads.
CryptoStatus DeviceTracker::save_user(const std::string& user) const {
    const auto& ud = users_.at(user);
    nlohmann::json j;
    j["devices"] = nlohmann::json::object();
    for (const auto& [id, d] : ud.devices) {
        nlohmann::json dj{{"keys", d.keys},
                          {"trust", trust_name(d.local_trust)},
                          {"cross_signed", d.cross_signed},
                          {"first_seen", d.first_seen}};
        if (d.display_name) dj["display_name"] = *d.display_name;
        j["devices"][id] = std::move(dj);
    }
    if (ud.identity) {
        // Each key object sits under its user id, as in a query answer: {"master_keys": {user:
        // key}}.
        nlohmann::json idj{{"master_keys", {{user, ud.identity->master.json}}}};
        if (ud.identity->self_signing) idj["self_signing_keys"] = {{user, ud.identity->self_signing->json}};
        if (ud.identity->user_signing) idj["user_signing_keys"] = {{user, ud.identity->user_signing->json}};
        j["identity"] = std::move(idj);
    }
    auto s = store_.save(kDevicesKind, user, SecretString(j.dump()));
    if (!s) return error(ErrorCode::Store, s.error());
    return {};
}

// All followed users share one record, rewritten in full each time, so removed users vanish from
// the store without a separate delete.
CryptoStatus DeviceTracker::save_tracked() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [user, dirty] : tracked_) j[user] = dirty;
    auto s = store_.save(kTrackedKind, "all", SecretString(j.dump()));
    if (!s) return error(ErrorCode::Store, s.error());
    return {};
}

}  // namespace drelt::matrix::crypto
