#pragma once
// This computer and the account's devices: the computer's name, the device records kept in the account
// data beside the homeserver's device list, the list with aliases and remote sign-out, the own record at
// the start of a session and the watcher that notices this device was signed out from elsewhere.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/api/devices.hpp"
#include "drelt/matrix/session.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::devices {

inline constexpr const char* records_kind = "ru.dastrin.drelt.devices";

// One row of the device list.
struct DeviceRow {
    std::string id;
    std::string kind;  // "computer", "phone" or empty
    std::string name;  // never empty
    std::optional<std::string> alias;
    std::uint64_t seen = 0;  // last seen, ms since the epoch; 0 when the server gives none
    bool mine = false;
};
nlohmann::ordered_json to_json(const DeviceRow& row);

// "computer", "phone" or empty, from a device's display name.
std::string device_kind(std::string_view display_name);
// The document brought into shape: an object whose `devices` is an object.
nlohmann::json records_in_shape(nlohmann::json content);
// Puts this computer's record (the name cut to 40 characters, kind "computer") under the device id,
// keeping the record's other members; answers whether the document changed.
bool put_own_record(nlohmann::json& doc, const std::string& device_id, const std::string& computer);
DeviceRow device_row(const matrix::api::Device& device, const nlohmann::json& records,
                     const std::optional<std::string>& own_device);
// Drops the records of devices the server no longer lists (the own record stays) and puts the own
// record; answers how many were dropped and whether the own record changed.
struct Merge {
    std::size_t removed = 0;
    bool own_changed = false;
};
Merge merge_records(nlohmann::json& doc, const std::vector<matrix::api::Device>& listed,
                    const std::optional<std::string>& own_device, const std::string& computer);
// The rows in the server's order, then the own row first and the others by `seen`, newest first (stable).
std::vector<DeviceRow> sorted_rows(const std::vector<matrix::api::Device>& listed, const nlohmann::json& records,
                                   const std::optional<std::string>& own_device);
// The trimmed alias cut to 40 characters, set on (or, when empty, taken off) the record of `id`; a
// record left empty goes.
void set_alias(nlohmann::json& doc, const std::string& id, std::string_view alias);

// The sentence and journal word for a refused second deletion request (the one with the password).
struct Refusal {
    const char* word;
    const char* text;
};
Refusal refusal_of(const matrix::Error& error);

// Commands `devices`, `device_alias` and `device_off`.
boost::asio::awaitable<Result<std::vector<DeviceRow>, std::string>> list(std::shared_ptr<Core> core);
boost::asio::awaitable<Status> alias(std::shared_ptr<Core> core, std::string id, std::string alias);
boost::asio::awaitable<Status> device_off(std::shared_ptr<Core> core, std::string id, std::string password);

// Session tasks: this computer's record at the start of every session, and the watcher of the access
// token with the subscription taken before sync was built.
boost::asio::awaitable<void> write_own_device(std::shared_ptr<Core> core);
boost::asio::awaitable<void> watch_signed_out(std::shared_ptr<Core> core, std::uint64_t generation,
                                              matrix::SessionChanges::Receiver changes);

}  // namespace drelt::core::devices
