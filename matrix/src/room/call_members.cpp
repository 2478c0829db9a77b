/*
 * Tracks who is in a room's call from its membership events. parse_call_member_event turns one
 * event into a CallMember per device, apply_call_member_event swaps them in for the old entries of
 * the same state key, and active_call_participants filters the list by time. Expired entries stay
 * in the list until a later event for their state key removes them.
 */
#include "drelt/matrix/room/call_members.hpp"

#include <algorithm>

#include "json_read.hpp"

namespace drelt::matrix::room {
using namespace detail;

namespace {

bool is_room_call(const json& m) {
    return str(m, "application") == "m.call" && str(m, "call_id").empty() &&
           (!field(m, "scope") || str(m, "scope") == "m.room");
}

// An absolute expires_ts wins. Otherwise the lifetime is added to created_ts, or to the event's
// own time if that is absent: created_ts 1000 with expires 500 gives 1500.
std::int64_t expiry_of(const json& m, std::int64_t event_ts) {
    if (auto at = opt_int(m, "expires_ts")) return *at;
    const std::int64_t start = opt_int(m, "created_ts").value_or(event_ts);
    return start + opt_int(m, "expires").value_or(default_call_member_lifetime_ms);
}

}  // namespace

std::vector<CallMember> parse_call_member_event(const json& event) {
    std::vector<CallMember> out;
    const std::string sender = str(event, "sender");
    const std::string state_key = str(event, "state_key");
    const json& content = obj(event, "content");
    const std::int64_t ts = opt_int(event, "origin_server_ts").value_or(0);
    if (sender.empty()) return out;

    auto add = [&](const json& m) {
        if (!is_room_call(m)) return;
        const std::string device = str(m, "device_id");
        if (device.empty()) return;
        out.push_back(CallMember{state_key, sender, device, expiry_of(m, ts)});
    };
    // The content is either an array of memberships or a single membership itself. An empty array
    // or empty content yields no members.
    if (const json* list = field(content, "memberships"); list && list->is_array()) {
        for (const auto& m : *list) add(m);
    } else {
        add(content);
    }
    return out;
}

std::vector<CallMember> active_call_participants(const std::vector<CallMember>& members,
                                                 std::int64_t now_ms) {
    std::vector<CallMember> out;
    for (const auto& m : members)
        if (m.expires_at_ms > now_ms) out.push_back(m);
    // Sorting by state key and then device makes the order independent of the order in which
    // events arrived.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.state_key, a.device_id) < std::tie(b.state_key, b.device_id);
    });
    return out;
}

void apply_call_member_event(std::vector<CallMember>& members, const json& event) {
    const std::string state_key = str(event, "state_key");
    // The old entries go whatever the event holds, so one that yields no members still clears its
    // state key.
    std::erase_if(members, [&](const CallMember& m) { return m.state_key == state_key; });
    for (auto& m : parse_call_member_event(event)) members.push_back(std::move(m));
}

void to_json(json& j, const CallMember& m) {
    j = json{{"state_key", m.state_key},
             {"user_id", m.user_id},
             {"device_id", m.device_id},
             {"expires_at", m.expires_at_ms}};
}

void from_json(const json& j, CallMember& m) {
    m.state_key = str(j, "state_key");
    m.user_id = str(j, "user_id");
    m.device_id = str(j, "device_id");
    m.expires_at_ms = opt_int(j, "expires_at").value_or(0);
}

}  // namespace drelt::matrix::room
