#pragma once
// Everything the chat list needs of one room, kept as the room's summary in the store so that the list
// comes back after a restart before any network answer.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/room/call_members.hpp"
#include "drelt/matrix/room/latest_event.hpp"
#include "drelt/matrix/room/membership.hpp"
#include "drelt/matrix/room/power_levels.hpp"

namespace drelt::matrix::room {

struct Hero {
    std::string user_id;
    std::string display_name;  // as the naming rules use it
    std::string avatar_url;

    bool operator==(const Hero&) const = default;
};

struct RoomInfo {
    std::string room_id;
    Membership membership = Membership::join;
    std::string display_name;  // by the naming rules, recomputed on every change

    std::string name;
    std::string topic;
    std::string canonical_alias;
    std::string avatar_url;
    std::string join_rule;
    std::string history_visibility;
    std::optional<std::string> encryption;  // algorithm of m.room.encryption
    bool encryption_known = false;          // the room's full state (or m.room.encryption) was seen
    std::vector<std::string> pinned_events;
    RoomCreation creation;
    nlohmann::json power_levels;  // the content of m.room.power_levels, null when absent

    std::vector<Hero> heroes;
    std::int64_t joined_count = 0;
    std::int64_t invited_count = 0;
    std::vector<std::string> direct_targets;  // from the account's m.direct

    std::optional<LatestEvent> latest;
    std::optional<std::int64_t> recency_stamp;  // origin_server_ts of the latest event that moves the room up
    std::uint64_t unread = 0;                   // client-side, from the own read receipt
    std::uint64_t notification_count = 0;       // the server's counts
    std::uint64_t highlight_count = 0;
    std::vector<CallMember> call_members;
    std::string inviter;  // for an invite: who sent it

    bool is_direct() const { return !direct_targets.empty(); }
    bool is_encrypted() const { return encryption.has_value(); }
    RoomPower power() const { return RoomPower(PowerLevels::from_content(power_levels), creation); }
    std::vector<CallMember> active_call(std::int64_t now_ms) const {
        return active_call_participants(call_members, now_ms);
    }
    // Distinct users in the active call.
    std::vector<std::string> call_participant_users(std::int64_t now_ms) const;
};

nlohmann::json to_json(const RoomInfo& info);
// Fields missing from an older summary keep their defaults.
RoomInfo room_info_from_json(const nlohmann::json& j);

}  // namespace drelt::matrix::room
