#pragma once
// A user's membership of a room, as m.room.member states it.
#include <optional>
#include <string_view>

namespace drelt::matrix::room {

enum class Membership { join, invite, knock, leave, ban };

const char* membership_name(Membership m);
std::optional<Membership> parse_membership(std::string_view text);

}  // namespace drelt::matrix::room
