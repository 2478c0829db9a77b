/*
 * Builds the first room list straight from one sliding sync answer, without reading or writing the
 * store. Global account data is taken first, because the direct-chat targets in it are needed for
 * each room. The rooms are then visited in the window's order, and each joined one is assembled
 * from its state, counts, heroes and timeline.
 */
#include "drelt/matrix/sync/first_screen.hpp"

#include <set>

#include "../room/json_read.hpp"
#include "drelt/matrix/room/direct.hpp"
#include "drelt/matrix/room/display_name.hpp"
#include "drelt/matrix/room/latest_event.hpp"
#include "drelt/matrix/room/members.hpp"
#include "drelt/matrix/room/room_state.hpp"

namespace drelt::matrix::sync {

using nlohmann::json;
using room::detail::arr;
using room::detail::obj;
using room::detail::opt_int;
using room::detail::str;

// Each pair is an event type and a state key. `$ME` asks for the user's own member event, without
// which room_of drops the room; `$LAZY` asks for the members that the returned timeline refers to.
api::SlidingSync first_screen_request() {
    api::SlidingSync r;
    r.required_state = {{"m.room.create", ""},  {"m.room.name", ""},       {"m.room.canonical_alias", ""},
                        {"m.room.avatar", ""},  {"m.room.topic", ""},      {"m.room.encryption", ""},
                        {"m.room.member", "$ME"}, {"m.room.member", "$LAZY"}};
    return r;
}

namespace {

// Joins the ids of all operations in the order they come. Repeated ids stay in; first_screen_from
// drops them.
std::vector<std::string> window_order(const json& answer) {
    std::vector<std::string> ids;
    for (const auto& op : arr(obj(obj(answer, "lists"), "all"), "ops"))
        for (const auto& id : arr(op, "room_ids"))
            if (id.is_string()) ids.push_back(id.get<std::string>());
    return ids;
}

// The heroes come with their names; a member event of the room says more when it is there.
void take_heroes(room::RoomInfo& info, const json& room, const std::map<std::string, room::Member>& members) {
    for (const auto& h : arr(room, "heroes")) {
        const std::string user = str(h, "user_id");
        if (user.empty()) continue;
        std::string shown = str(h, "displayname");
        std::string avatar = str(h, "avatar_url");
        // Name and avatar are taken from the member event together, so the two sources are not
        // mixed for one hero.
        if (auto it = members.find(user); it != members.end()) {
            shown = it->second.display_name;
            avatar = it->second.avatar_url;
        }
        info.heroes.push_back(room::Hero{user, room::member_display_name(user, shown, false), avatar});
    }
}

// Goes through the timeline from front to back, so the last suitable event wins. The shown event
// and the recency stamp pass separate tests and can come from different events: if the second of
// two events can be shown but does not bump, the stamp stays with the first.
void take_latest(room::RoomInfo& info, const json& room, const std::map<std::string, room::Member>& members,
                 const std::string& own_user_id) {
    for (const auto& event : arr(room, "timeline")) {
        if (room::can_be_latest(event)) info.latest = room::latest_from_event(event);
        if (room::bumps_recency(event, own_user_id))
            info.recency_stamp = opt_int(event, "origin_server_ts").value_or(0);
    }
    if (!info.latest) return;
    // The sender's details are filled in only if the answer brought that member's event; otherwise
    // they stay as latest_from_event left them.
    if (auto it = members.find(info.latest->sender); it != members.end()) {
        info.latest->sender_name = it->second.display_name;
        info.latest->sender_avatar = it->second.avatar_url;
    }
}

// Answers nothing for a room the user has not joined. The state is read first because heroes and
// the latest event look up members in it, and the name comes last because it needs the heroes.
std::optional<room::RoomInfo> room_of(const std::string& room_id, const json& room, const std::string& own_user_id,
                                      const room::DirectTargets& direct) {
    // An invite or a knock comes as stripped state: such a room is no row of the list.
    if (room.contains("invite_state") || room.contains("knock_state")) return std::nullopt;
    room::RoomInfo info;
    info.room_id = room_id;
    std::map<std::string, room::Member> members;
    bool own_join = false;
    for (const auto& event : arr(room, "required_state")) {
        room::apply_state_event(info, event, own_user_id);
        if (str(event, "type") != "m.room.member") continue;
        if (auto m = room::member_from_event(event)) members[m->user_id] = *m;
        // Only the user's own member event can set this, so a room sent without one is left out
        // whatever membership a new RoomInfo starts with.
        if (str(event, "state_key") == own_user_id) own_join = info.membership == room::Membership::join;
    }
    if (!own_join) return std::nullopt;
    // Whether the room is encrypted is for its full state to say.
    info.encryption_known = false;
    info.joined_count = opt_int(room, "joined_count").value_or(0);
    info.invited_count = opt_int(room, "invited_count").value_or(0);
    info.notification_count = static_cast<std::uint64_t>(opt_int(room, "notification_count").value_or(0));
    info.highlight_count = static_cast<std::uint64_t>(opt_int(room, "highlight_count").value_or(0));
    // The unread count starts out as the server's notification count.
    info.unread = info.notification_count;
    if (auto it = direct.find(room_id); it != direct.end()) info.direct_targets = it->second;
    take_heroes(info, room, members);
    take_latest(info, room, members, own_user_id);
    // The hero names begin empty and are filled from the heroes gathered above, next to the room's
    // own name, alias and member counts.
    room::NameInputs names{info.name, info.canonical_alias, {}, info.joined_count, info.invited_count};
    for (const auto& h : info.heroes) names.hero_names.push_back(h.display_name);
    info.display_name = room::room_display_name(names);
    return info;
}

}  // namespace

FirstScreen first_screen_from(const json& answer, const std::string& own_user_id) {
    FirstScreen out;
    // Entries without a type are skipped, and a later entry of the same type replaces an earlier
    // one.
    for (const auto& e : arr(obj(obj(answer, "extensions"), "account_data"), "global"))
        if (const std::string type = str(e, "type"); !type.empty()) out.account_data[type] = obj(e, "content");
    const auto m_direct = out.account_data.find("m.direct");
    // Without `m.direct` an empty object stands in, so no room gets direct targets.
    const room::DirectTargets direct =
        room::direct_targets_from(m_direct == out.account_data.end() ? json::object() : m_direct->second);
    const json& rooms = obj(answer, "rooms");
    std::set<std::string> seen;
    for (const auto& id : window_order(answer)) {
        auto it = rooms.find(id);
        // An id with no room data is skipped, and a repeated one counts only at its first place: a
        // window of A, B, A gives A, B.
        if (it == rooms.end() || !seen.insert(id).second) continue;
        if (auto info = room_of(id, *it, own_user_id, direct)) out.rooms.push_back(std::move(*info));
    }
    return out;
}

}  // namespace drelt::matrix::sync
