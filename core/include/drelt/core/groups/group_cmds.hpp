#pragma once
// Creating a group and inviting into one.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drelt/core/state/core.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

// The power levels a new group starts with: everyone writes and invites, admins (50) rename it, change
// its photo, topic and rights and ring it for a call, the owner (100) keeps encryption, history, upgrades
// and the server access list. Everything else is the homeserver's default for the preset.
nlohmann::json new_group_power_levels();
// The one creation request: private, encrypted from its first event, these people invited.
matrix::api::CreateRoom creation_request(const std::string& name, const std::string& topic,
                                         const std::vector<matrix::UserId>& invite);

// `group_new`: the new room's id, or the user's sentence.
boost::asio::awaitable<Result<std::string, std::string>> group_new(Core& core, std::string name, std::string topic,
                                                                   std::vector<std::string> users);
// `group_invite`: also lets in a user who asked to join.
boost::asio::awaitable<Status> group_invite(Core& core, std::string room, std::string user);

}  // namespace drelt::core::group
