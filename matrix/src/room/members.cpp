/*
 * Turns an m.room.member event into a Member. The user comes from state_key and not from sender,
 * because an invite or a kick is sent by someone other than the person it concerns.
 */
#include "drelt/matrix/room/members.hpp"

#include "json_read.hpp"

namespace drelt::matrix::room {
using namespace detail;

std::optional<Member> member_from_event(const json& event) {
    if (str(event, "type") != "m.room.member") return std::nullopt;
    const std::string user = str(event, "state_key");
    if (user.empty()) return std::nullopt;
    const json& content = obj(event, "content");
    Member m;
    m.user_id = user;
    m.display_name = str(content, "displayname");
    m.avatar_url = str(content, "avatar_url");
    // A missing or unknown membership counts as leave.
    m.membership = parse_membership(str(content, "membership")).value_or(Membership::leave);
    return m;
}

}  // namespace drelt::matrix::room
