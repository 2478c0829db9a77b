#pragma once
// Plain records of the run state and the names of the program's account data in either prefix.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/state/client.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {

// One chat row of the chat list.
struct RoomRow {
    std::string id;
    std::string name;
    bool dm = false;
    std::uint64_t unread = 0;
    std::string last;
    std::uint64_t ts = 0;   // milliseconds since 1970, 0 without a latest message
    std::uint8_t tick = 0;  // 0 none, 1 delivered, 2 read
    std::optional<std::string> avatar;
    std::optional<std::string> peer;
    std::optional<std::string> real;
    bool admin = false;
    std::uint64_t call = 0;
    bool saved = false;
    // For the chat alerts only; never written to JSON.
    std::string sender_name;
    std::optional<std::string> alert_text;
    bool own_last = false;
    bool mentions_me = false;

    bool operator==(const RoomRow&) const = default;
};

namespace phase {
inline constexpr std::string_view starting = "starting";
inline constexpr std::string_view login = "login";
inline constexpr std::string_view syncing = "syncing";
inline constexpr std::string_view need_key = "need_key";
inline constexpr std::string_view ready = "ready";
}  // namespace phase

// The run state that the front end polls with `state`.
struct CoreSnapshot {
    std::string phase{phase::starting};
    std::vector<RoomRow> rooms;
    std::string recovery;
    std::string check;
    std::string error;
    bool offline = false;
    nlohmann::json folders;  // null when none
    std::vector<std::string> archive;
    std::vector<std::string> muted;
    std::vector<std::string> blocked;

    bool operator==(const CoreSnapshot&) const = default;
};

// Compact JSON with the keys in their declared order.
std::string to_json_text(const RoomRow& row);
std::string to_json_text(const CoreSnapshot& snapshot);

}  // namespace drelt::core

namespace drelt::core::lib {

// The chat list's row filters; each is one stable pass, the rows kept in their order.
// Whether the row's room is not among the rooms removed on this computer (a copy of `Core::hidden`).
bool keep_visible_room(const std::set<std::string>& hidden, const RoomRow& row);
void drop_hidden_rows(std::vector<RoomRow>& rows, const std::set<std::string>& hidden);
// Every row of the room goes.
void drop_room_rows(std::vector<RoomRow>& rows, std::string_view room);
void drop_row_filter(std::vector<RoomRow>& rows, const std::string& room);

}  // namespace drelt::core::lib

namespace drelt::core::types {

inline constexpr std::string_view program_prefix = "ru.dastrin.drelt.";
inline constexpr std::string_view phone_prefix = "ru.dastrin.qavu.";

// The phone application's name of a program name.
std::string sister_kind(std::string_view name);
// Whether the candidate is the kind under either prefix.
bool kind_is(const std::optional<std::string>& candidate, std::string_view kind);
// The member under the key, else under its phone form, else null.
nlohmann::json json_get_compat(const nlohmann::json& object, std::string_view key);

// One kind of account data: the program form, else the phone form (copied once per process run under
// the program's name, unless `copy` is false: a kind only the phone writes must not be shadowed by a copy
// that stops following it). fresh = false reads the local copy, true asks the server. None when absent.
boost::asio::awaitable<Result<std::optional<nlohmann::json>, std::string>> account_data_of_kind(
    Client& client, const std::string& type, bool fresh, bool copy = true);

}  // namespace drelt::core::types
