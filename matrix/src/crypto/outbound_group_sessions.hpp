#pragma once
// The room keys we send with, one per room: when to rotate, and which devices already have the key.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drelt/matrix/crypto/crypto_store.hpp"
#include "drelt/matrix/crypto/types.hpp"
#include "olm_objects.hpp"

namespace drelt::matrix::crypto {

using DeviceKey = std::pair<std::string, std::string>;  // user id, device id

struct OutboundRecord {
    OutboundGroupSession session;
    std::string room_id;
    RoomEncryptionSettings settings;
    std::uint64_t created_ms = 0;
    std::uint64_t messages = 0;
    // Devices that have the key (or were told it is withheld), with the Curve25519 key they had then.
    std::map<DeviceKey, std::string> shared;
    std::set<DeviceKey> withheld;
    // Shares whose to-device request has not been answered yet.
    std::map<std::string, std::vector<DeviceKey>> in_flight;

    bool expired(std::uint64_t now_ms) const;
};

class OutboundGroupSessions {
public:
    OutboundGroupSessions(CryptoStore& store, const PickleKey& key) : store_(store), key_(key) {}
    CryptoStatus load();

    OutboundRecord* find(const std::string& room_id);
    OutboundRecord& start(const std::string& room_id, const RoomEncryptionSettings& settings,
                          std::uint64_t now_ms);
    void discard(const std::string& room_id);
    CryptoStatus save(const OutboundRecord& r) const;

    // A sent share request: nothing to do. A failed one: its devices get the key at the next share.
    void request_done(const std::string& request_id, bool sent);

private:
    CryptoStore& store_;
    const PickleKey& key_;
    std::map<std::string, OutboundRecord> rooms_;
};

}  // namespace drelt::matrix::crypto
