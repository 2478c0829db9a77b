#pragma once
// Taking a chat off the list: for the user alone (leave and forget), or for everyone, wiping the newest
// history first and, for a group, taking the group down (address, directory, join rule, everyone else
// out). Every step but leaving does what it can and journals the rest. One request goes at a time, and
// a pause the server asks for is waited out, so the counts journalled are what was really removed.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

inline constexpr int history_page = 50;
inline constexpr int history_pages = 200;
inline constexpr const char* not_allowed = "Сервер не пустил: на это нет прав.";

// Whether one history event is wiped: a message that is neither a state event, a reaction, a redaction nor
// call signalling, not redacted before, and, unless others' events may be redacted, the user's own.
bool erasable(const nlohmann::json& event, const std::string& own_user, bool may_redact_others);

// `remove_chat`: the row leaves the list at once and comes back only when the removal fails. Deleting a
// group for everyone is its owner's alone; anyone else is refused before anything is asked of the server.
boost::asio::awaitable<Status> remove_chat(Core& core, std::string room, bool all);
boost::asio::awaitable<Status> remove_chat_body(bool all, const Connected& c,
                                                const matrix::room::RoomInfo& room);
boost::asio::awaitable<void> erase_history(const Connected& c, const matrix::room::RoomInfo& room);
boost::asio::awaitable<void> dismantle_group(const Connected& c, const matrix::room::RoomInfo& room);

}  // namespace drelt::core::group
