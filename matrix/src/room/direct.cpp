/*
 * Inverts a map of user to rooms into a map of room to users, skipping values of the wrong type. A
 * user listed twice for a room is kept once, and each list of users ends up sorted.
 */
#include "drelt/matrix/room/direct.hpp"

#include <algorithm>

namespace drelt::matrix::room {

DirectTargets direct_targets_from(const nlohmann::json& content) {
    DirectTargets out;
    if (!content.is_object()) return out;
    for (const auto& [user, rooms] : content.items()) {
        if (!rooms.is_array()) continue;
        for (const auto& r : rooms) {
            if (!r.is_string()) continue;
            auto& users = out[r.get<std::string>()];
            if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
        }
    }
    for (auto& [room, users] : out) std::sort(users.begin(), users.end());
    return out;
}

}  // namespace drelt::matrix::room
