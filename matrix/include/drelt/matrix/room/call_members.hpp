#pragma once
// Call membership from org.matrix.msc3401.call.member state: one record per device, each with its expiry,
// in the per-device form (content with `device_id`) and the older form (a `memberships` list).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace drelt::matrix::room {

inline constexpr const char* call_member_type = "org.matrix.msc3401.call.member";
// A membership that names no expiry lasts four hours.
inline constexpr std::int64_t default_call_member_lifetime_ms = 4 * 60 * 60 * 1000;

struct CallMember {
    std::string state_key;
    std::string user_id;  // the event's sender: a member can only speak for itself
    std::string device_id;
    std::int64_t expires_at_ms = 0;

    bool operator==(const CallMember&) const = default;
};

// The room-wide calls of one state event; none when it is empty (the device left) or not a room call.
std::vector<CallMember> parse_call_member_event(const nlohmann::json& event);

// Participants whose membership has not expired at `now_ms`, in state-key order.
std::vector<CallMember> active_call_participants(const std::vector<CallMember>& members, std::int64_t now_ms);

// Replaces the records of the event's state key by what it says now.
void apply_call_member_event(std::vector<CallMember>& members, const nlohmann::json& event);

void to_json(nlohmann::json& j, const CallMember& m);
void from_json(const nlohmann::json& j, CallMember& m);

}  // namespace drelt::matrix::room
