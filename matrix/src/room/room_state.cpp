/*
 * Folds one state event into the RoomInfo summary of its room. Each recognised type replaces its
 * own field with what the event says, so events must be applied in their order for the newest to
 * win. Membership and inviter follow only the member events of the user's own account.
 */
#include "drelt/matrix/room/room_state.hpp"

#include "json_read.hpp"

namespace drelt::matrix::room {
using namespace detail;

namespace {

std::vector<std::string> string_list(const json& a) {
    std::vector<std::string> out;
    for (const auto& v : a)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

// The result does not tell whether info changed. Member, name and canonical alias events return
// true, even a member event of another user that touches nothing, while a topic or avatar event
// updates info and still returns false.
bool apply_state_event(RoomInfo& info, const json& event, std::string_view own_user_id) {
    if (!is_state_event(event)) return false;
    const std::string type = str(event, "type");
    const std::string state_key = str(event, "state_key");
    const json& content = obj(event, "content");

    if (type == "m.room.member") {
        if (state_key == own_user_id) {
            // A membership value that cannot be parsed leaves the former one standing.
            if (auto m = parse_membership(str(content, "membership"))) info.membership = *m;
            if (info.membership == Membership::invite) info.inviter = str(event, "sender");
        }
        return true;
    }
    // Apart from call members, the types below count only with an empty state key, so a topic
    // event with state key "x" is ignored. Member events are handled above because their state key
    // is a user id.
    if (!state_key.empty() && type != call_member_type) return false;
    if (type == "m.room.name") {
        info.name = str(content, "name");
        return true;
    }
    if (type == "m.room.canonical_alias") {
        info.canonical_alias = str(content, "alias");
        return true;
    }
    if (type == "m.room.topic")
        info.topic = str(content, "topic");
    else if (type == "m.room.avatar")
        info.avatar_url = str(content, "url");
    else if (type == "m.room.join_rules")
        info.join_rule = str(content, "join_rule");
    else if (type == "m.room.history_visibility")
        info.history_visibility = str(content, "history_visibility");
    else if (type == "m.room.pinned_events")
        info.pinned_events = string_list(arr(content, "pinned"));
    else if (type == "m.room.power_levels")
        info.power_levels = content;
    else if (type == "m.room.create")
        info.creation = RoomCreation::from_event(event);
    else if (type == "m.room.encryption") {
        // Encryption cannot be switched off again.
        if (auto algorithm = opt_str(content, "algorithm")) info.encryption = *algorithm;
        // Set even when the event names no algorithm; an algorithm known from before is then kept.
        info.encryption_known = true;
    } else if (type == call_member_type)
        apply_call_member_event(info.call_members, event);
    return false;
}

}  // namespace drelt::matrix::room
