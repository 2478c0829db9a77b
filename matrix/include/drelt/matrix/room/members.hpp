#pragma once
// Room members as the local state holds them (lazily loaded, or all once /members was read).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/room/membership.hpp"

namespace drelt::matrix::room {

struct Member {
    std::string user_id;
    std::string display_name;  // may be empty
    std::string avatar_url;    // may be empty
    Membership membership = Membership::leave;
};

// One m.room.member event, full or stripped; nothing when it is not a member event.
std::optional<Member> member_from_event(const nlohmann::json& event);

}  // namespace drelt::matrix::room
