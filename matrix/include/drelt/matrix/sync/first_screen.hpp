#pragma once
// The chat list of a fresh sign-in before its first /v3/sync answer: the rooms as one sliding-sync look
// gives them (the newest event, the state the row shows, the heroes). Held apart from the store and the
// room list, so nothing that reads the stored state sees them; the first stored answer replaces them.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/room/room_info.hpp"

namespace drelt::matrix::sync {

struct FirstScreen {
    std::vector<room::RoomInfo> rooms;                   // joined rooms, most recent first
    std::map<std::string, nlohmann::json> account_data;  // global account data contents by type
};

// The look a row needs: the newest event and the state its name, picture, kind and preview come from.
api::SlidingSync first_screen_request();

FirstScreen first_screen_from(const nlohmann::json& answer, const std::string& own_user_id);

}  // namespace drelt::matrix::sync
