#pragma once
// A homeserver's key and to-device endpoints in memory, and clients that drive a machine against it.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "drelt/matrix/crypto/machine.hpp"
#include "olm_objects.hpp"

namespace drelt::matrix::crypto::test {

using nlohmann::json;

struct FakeServer {
    struct Device {
        json device_keys;
        std::map<std::string, json> one_time_keys;
        std::map<std::string, json> fallback_keys;
        std::vector<json> inbox;
    };
    std::map<std::string, std::map<std::string, Device>> users;
    std::map<std::string, json> master_keys, self_signing_keys, user_signing_keys;
    // Users whose devices changed, per watching device ("user|device").
    std::map<std::string, std::set<std::string>> changed_for;
    // Rewrites each to-device event on delivery (a hostile server).
    std::function<void(json&)> tamper;

    json handle(const std::string& user, const std::string& device, const OutgoingRequest& r);
    void deliver(const std::string& sender, const std::string& type, const json& messages);
    void announce_change(const std::string& user);
};

struct Client {
    Client(FakeServer& server, std::string user, std::string device,
           std::shared_ptr<MemoryCryptoStore> store = {}, Clock clock = {});
    void reopen();  // a restart: a new machine over the same store

    // Sends every request the machine has, until it has none left.
    void flush();
    SyncOutcome sync();
    // Everything a send into an encrypted room needs, then the encrypted event as the room would carry it.
    json send(const std::string& room_id, const std::vector<RoomMember>& members, const std::string& type,
              const json& content, const RoomEncryptionSettings& settings = {});
    void share(const std::string& room_id, const std::vector<RoomMember>& members,
               const RoomEncryptionSettings& settings = {});

    FakeServer& server;
    std::string user, device;
    std::shared_ptr<MemoryCryptoStore> store;
    Clock clock;
    std::unique_ptr<OlmMachine> machine;
    std::uint64_t next_event = 0;
};

// A device driven by hand, for forgeries a real machine would never send.
struct RawDevice {
    RawDevice(FakeServer& server, std::string user, std::string device, bool upload = true);
    json signed_object(json object) const;
    // Puts `n` signed one-time keys on the server, as an upload would.
    void publish_one_time_keys(std::size_t n);
    json device_keys() const;
    // An Olm to-device event carrying `payload` as-is to the target device (claims one of its keys).
    json olm_event(const std::string& to_user, const std::string& to_device, const json& payload);
    // The usual payload for a message of `type` to the target device.
    json payload(const std::string& to_user, const std::string& to_device, const std::string& type,
                 const json& content) const;

    FakeServer& server;
    std::string user, device;
    Account account;
    std::map<std::string, Session> sessions;  // by target Curve25519 key
};

std::vector<RoomMember> joined(std::initializer_list<std::string> users);
// A fake clock the tests move by hand.
struct ManualClock {
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'700'000'000'000);
    Clock clock() const {
        auto n = now;
        return [n] { return *n; };
    }
    void advance(std::uint64_t ms) { *now += ms; }
};

}  // namespace drelt::matrix::crypto::test
