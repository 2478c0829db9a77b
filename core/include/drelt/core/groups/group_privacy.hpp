#pragma once
// Who in a group may write to the user privately, chosen group by group and kept in the user's privacy
// account data under `rooms`: "all", "contacts", or no entry (the account's general choice holds).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

inline constexpr const char* unknown_choice = "неизвестный выбор";

// Whether the mode is one the commands take: "", "all" or "contacts", exactly.
bool dm_mode_ok(const std::string& mode);
// The privacy object with the room's entry set, or taken out for "", every other key as it was; `rooms`
// goes altogether once no room is left in it.
nlohmann::json with_room_mode(nlohmann::json privacy, const std::string& room, const std::string& mode);
// The room's entry when it is "all" or "contacts"; "" for anything else.
std::string room_mode_of(const nlohmann::json& privacy, const std::string& room);

// `set_room_dm_mode`, `room_dm_mode`.
boost::asio::awaitable<Status> set_room_dm_mode(Core& core, std::string room, std::string mode);
boost::asio::awaitable<Result<std::string, std::string>> room_dm_mode(Core& core, std::string room);

}  // namespace drelt::core::group
