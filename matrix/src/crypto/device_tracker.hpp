#pragma once
// Which users' devices we follow, what /keys/query said about them, and which answers pass the checks.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "drelt/matrix/crypto/crypto_store.hpp"
#include "drelt/matrix/crypto/error.hpp"
#include "drelt/matrix/crypto/types.hpp"

namespace drelt::matrix::crypto {

class DeviceTracker {
public:
    DeviceTracker(std::string own_user, std::string own_device, CryptoStore& store);
    CryptoStatus load();

    // Starts following users (members of encrypted rooms); new ones need a query.
    void track(const std::vector<std::string>& users);
    // device_lists.changed or /keys/changes: followed users need a fresh query.
    void mark_changed(const std::vector<std::string>& users);
    // device_lists.left: we share no encrypted room with them any more.
    void untrack(const std::vector<std::string>& users);

    std::vector<std::string> users_to_query() const;
    bool is_tracked(const std::string& user) const { return tracked_.count(user) > 0; }
    // True once a query answer for the user has been taken in.
    bool knows(const std::string& user) const { return users_.count(user) > 0; }

    // Takes in a /keys/query answer for `queried`; devices that fail the checks are left out.
    CryptoStatus receive_query(const nlohmann::json& response, const std::vector<std::string>& queried);

    const DeviceInfo* device(const std::string& user, const std::string& device_id) const;
    const DeviceInfo* device_by_curve_key(const std::string& user, const std::string& curve_key) const;
    // The device, of any user, that owns a Curve25519 key.
    const DeviceInfo* owner_of_curve_key(const std::string& curve_key) const;
    std::vector<const DeviceInfo*> devices(const std::string& user) const;
    const UserIdentity* identity(const std::string& user) const;
    // Signed by its owner's self-signing key, or, while the owner has no cross-signing identity, in the
    // first list of the owner's devices taken in.
    bool is_signed(const DeviceInfo& d) const;

    CryptoStatus set_local_trust(const std::string& user, const std::string& device_id, LocalTrust trust);

    // A structural and signature check of one device keys object; public for the tests.
    static CryptoResult<DeviceInfo> check_device_keys(const nlohmann::json& keys, const std::string& user,
                                                      const std::string& device_id);

private:
    struct UserDevices {
        std::map<std::string, DeviceInfo> devices;
        std::optional<UserIdentity> identity;
    };
    void read_identity(const nlohmann::json& response, const std::string& user, UserDevices& into) const;
    CryptoStatus save_user(const std::string& user) const;
    CryptoStatus save_tracked() const;

    std::string own_user_, own_device_;
    CryptoStore& store_;
    std::map<std::string, bool> tracked_;  // user -> needs a query
    std::map<std::string, UserDevices> users_;
};

}  // namespace drelt::matrix::crypto
