#pragma once
// Direct chats from the account's m.direct: user id to the rooms with that user, turned around.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace drelt::matrix::room {

using DirectTargets = std::map<std::string, std::vector<std::string>>;  // room id -> user ids, sorted

DirectTargets direct_targets_from(const nlohmann::json& m_direct_content);

}  // namespace drelt::matrix::room
