#pragma once
// How one state event (full or stripped) changes what a room's summary holds.
#include <nlohmann/json.hpp>
#include <string_view>

#include "drelt/matrix/room/room_info.hpp"

namespace drelt::matrix::room {

// Answers whether anything the room's name depends on changed (name, alias or a member).
bool apply_state_event(RoomInfo& info, const nlohmann::json& event, std::string_view own_user_id);

}  // namespace drelt::matrix::room
