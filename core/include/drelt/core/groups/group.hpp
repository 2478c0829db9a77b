#pragma once
// The small rules every group command stands on, free of I/O: user ids and aliases from typed text,
// integer fields of power levels, levels and roles, the user text of a failed request, public addresses
// and join links, and the kind of client a device runs.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/state/account.hpp"
#include "drelt/matrix/error.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/room/power_levels.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

inline constexpr const char* bad_room_id = "неверный адрес чата";
inline constexpr const char* no_such_chat = "Чата уже нет.";
inline constexpr const char* bad_user_id = "Неверный адрес.";
inline constexpr const char* bad_group_alias = "неверный адрес группы";

// --- identifiers --------------------------------------------------------------------------------------

// The typed text as a full user id (not checked): trimmed, every leading "@" dropped; with a ":" the part
// before it lower-cased and the rest kept as typed, else the whole lower-cased on the own server.
std::string full_user_id(std::string_view typed, std::string_view own_server);
// Trimmed, then parsed; "Неверный адрес." otherwise.
Result<matrix::UserId, std::string> parse_user_id(std::string_view text);
// Parsed exactly as given; "неверный адрес группы" otherwise.
Result<matrix::RoomAlias, std::string> parse_group_alias(std::string_view text);
// Each text completed on the own server and parsed, in order; the first bad one fails them all.
Result<std::vector<matrix::UserId>, std::string> parse_user_list(const std::vector<std::string>& texts,
                                                                 std::string_view own_server);
// The user id without its leading "@"s, up to its first ":".
std::string user_local_part(std::string_view user_id);

// --- JSON fields --------------------------------------------------------------------------------------

// The text elements of the object's "rooms" array, in order; empty for anything else.
std::vector<std::string> json_room_list(const nlohmann::json& object);
// The member when it is a JSON integer that fits a signed 64-bit value; otherwise none, or the default.
std::optional<std::int64_t> json_int(const nlohmann::json& object, std::string_view key);
std::int64_t json_int_or(const nlohmann::json& object, std::string_view key, std::int64_t fallback);

// --- levels and roles ---------------------------------------------------------------------------------

// A room's power levels with who made it and under which version's rules.
struct PowerLevels {
    nlohmann::json content = nlohmann::json::object();  // m.room.power_levels, {} when the room has none
    matrix::room::RoomCreation creation;
    bool present = true;  // false: the room has no power-levels event
};

inline constexpr std::int64_t creator_level = matrix::room::unlimited_power;
inline constexpr std::uint8_t role_member = 0, role_admin = 1, role_owner = 2;

// Creators stand above every level only where the room version ranks them so; in older rooms the
// power levels decide, and without a power-levels event the creator holds 100.
std::int64_t user_level(const PowerLevels& levels, std::string_view user);
// The level an event type needs: its "events" entry, else state_default (50) or events_default (0).
std::int64_t event_level(const nlohmann::json& content, std::string_view type, bool state);
// 2 owner from 100, 1 admin from 50, 0 member below.
std::uint8_t role_of_level(const PowerLevels& levels, std::string_view user);
// The content as a power-levels write should send it after a change of what was read: rooms that rank
// their creators above every level must not list them in `users`; an older room that had no
// power-levels event gets its creator's implicit 100 written, so the first write does not take it away.
nlohmann::json fit_power_levels(const PowerLevels& read, nlohmann::json content);

// --- failures -----------------------------------------------------------------------------------------

// Journals "action: cause" as an error line and answers the user's sentence: by the Matrix error kind
// when the server answered with one, else by whether the cause speaks of a connection.
std::string error_text(std::string_view action, std::string_view cause, std::optional<std::string_view> kind);
std::string error_text(std::string_view action, const matrix::Error& failure);

// --- addresses and links ------------------------------------------------------------------------------

// 5 to 32 bytes of "a"-"z", "0"-"9" and "_", beginning with a letter.
bool address_ok(std::string_view address);
// The local part of an alias on the own server (possibly empty), or none.
std::optional<std::string> alias_local_part(const std::optional<std::string>& alias, std::string_view own_server);
// The join link of a group's canonical alias: the link base with "+" and the token of a link alias, or
// with a public address; none for anything else.
std::optional<std::string> group_link_of(const std::optional<std::string>& alias, std::string_view own_server);
// 10 characters of "abcdefghijkmnpqrstuvwxyz23456789" from the system's random source (which fails only
// when the kernel refuses), each from the low 5 bits of one byte.
Result<std::string, std::string> random_link_token();
std::string link_token_from(std::span<const std::uint8_t, 10> bytes);

// "Дрелт", "Каву", "Element" or "другое" by a device's display name; none for a blank name.
std::optional<std::string> member_app(std::string_view device_name);

// --- topic --------------------------------------------------------------------------------------------

inline constexpr std::string_view deleted_marker = "drelt:deleted";
inline constexpr std::string_view phone_deleted_marker = "qavu:deleted";
// None for no topic, a blank one and the deleted-chat markers; any other topic unchanged.
std::optional<std::string> visible_topic(const std::optional<std::string>& topic);

}  // namespace drelt::core::group
