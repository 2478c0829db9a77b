/*
 * Converts a RoomInfo to JSON and back, and works out which users take part in a room's call. The
 * writer and the reader share nothing but the key names, so a key renamed or added in one must be
 * changed in the other too, or the value is lost on the way back. Reading is tolerant: an unknown
 * membership or a missing count gets a fallback, and list elements of the wrong kind are dropped.
 */
#include "drelt/matrix/room/room_info.hpp"

#include <algorithm>

#include "json_read.hpp"

namespace drelt::matrix::room {
using namespace detail;

namespace {

// Elements that are not strings are skipped, so ["a", 1, "b"] gives a and b. Order and duplicates
// are kept.
std::vector<std::string> strings(const json& a) {
    std::vector<std::string> out;
    for (const auto& v : a)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

// One user can have several entries in the active call, so the ids are reduced to one each.
// Sorting must come first because std::unique removes only neighbouring duplicates: b, a, b
// becomes a, b, b and then a, b.
std::vector<std::string> RoomInfo::call_participant_users(std::int64_t now_ms) const {
    std::vector<std::string> users;
    for (const auto& m : active_call(now_ms)) users.push_back(m.user_id);
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    return users;
}

json to_json(const RoomInfo& r) {
    json heroes = json::array();
    for (const auto& h : r.heroes)
        heroes.push_back(
            {{"user_id", h.user_id}, {"display_name", h.display_name}, {"avatar_url", h.avatar_url}});
    json j{{"room_id", r.room_id},
           {"membership", membership_name(r.membership)},
           {"display_name", r.display_name},
           {"name", r.name},
           {"topic", r.topic},
           {"canonical_alias", r.canonical_alias},
           {"avatar_url", r.avatar_url},
           {"join_rule", r.join_rule},
           {"history_visibility", r.history_visibility},
           {"encryption_known", r.encryption_known},
           {"pinned_events", r.pinned_events},
           {"room_version", r.creation.room_version},
           {"creators", r.creation.creators},
           {"power_levels", r.power_levels},
           {"heroes", heroes},
           {"joined_count", r.joined_count},
           {"invited_count", r.invited_count},
           {"direct_targets", r.direct_targets},
           {"unread", r.unread},
           {"notification_count", r.notification_count},
           {"highlight_count", r.highlight_count},
           {"call_members", r.call_members},
           {"inviter", r.inviter}};
    // These three keys are written only when the value is set, so absence in the JSON stands for
    // an empty optional.
    if (r.encryption) j["encryption"] = *r.encryption;
    if (r.latest) j["latest"] = *r.latest;
    if (r.recency_stamp) j["recency_stamp"] = *r.recency_stamp;
    return j;
}

RoomInfo room_info_from_json(const json& j) {
    RoomInfo r;
    r.room_id = str(j, "room_id");
    // A missing or unknown membership counts as leave, so an unreadable value never makes the room
    // look joined.
    r.membership = parse_membership(str(j, "membership")).value_or(Membership::leave);
    r.display_name = str(j, "display_name");
    r.name = str(j, "name");
    r.topic = str(j, "topic");
    r.canonical_alias = str(j, "canonical_alias");
    r.avatar_url = str(j, "avatar_url");
    r.join_rule = str(j, "join_rule");
    r.history_visibility = str(j, "history_visibility");
    r.encryption = opt_str(j, "encryption");
    r.encryption_known = flag(j, "encryption_known");
    r.pinned_events = strings(arr(j, "pinned_events"));
    // The JSON is flat where the struct is nested: room_version and creators both belong to
    // r.creation. Without the key, the default version of RoomCreation stays.
    if (auto v = opt_str(j, "room_version")) r.creation.room_version = *v;
    r.creation.creators = strings(arr(j, "creators"));
    // Anything but an object is ignored and leaves the default power levels in place.
    if (const json* pl = field(j, "power_levels"); pl && pl->is_object()) r.power_levels = *pl;
    for (const auto& h : arr(j, "heroes"))
        r.heroes.push_back(Hero{str(h, "user_id"), str(h, "display_name"), str(h, "avatar_url")});
    r.joined_count = opt_int(j, "joined_count").value_or(0);
    r.invited_count = opt_int(j, "invited_count").value_or(0);
    r.direct_targets = strings(arr(j, "direct_targets"));
    if (const json* l = field(j, "latest"); l && l->is_object()) r.latest = l->get<LatestEvent>();
    r.recency_stamp = opt_int(j, "recency_stamp");
    r.unread = static_cast<std::uint64_t>(opt_int(j, "unread").value_or(0));
    r.notification_count = static_cast<std::uint64_t>(opt_int(j, "notification_count").value_or(0));
    r.highlight_count = static_cast<std::uint64_t>(opt_int(j, "highlight_count").value_or(0));
    for (const auto& m : arr(j, "call_members")) r.call_members.push_back(m.get<CallMember>());
    r.inviter = str(j, "inviter");
    return r;
}

}  // namespace drelt::matrix::room
