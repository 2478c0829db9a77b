/*
 * Works out what a user may do in a room from its creation and its power levels. RoomCreation
 * holds the version and creators, PowerLevels reads the levels over defaults, and RoomPower
 * combines the two. Each may_ method compares user_level with a threshold, and reaching it exactly
 * is enough. A malformed level is skipped, so the default already in place stands.
 */
#include "drelt/matrix/room/power_levels.hpp"

#include <algorithm>
#include <charconv>

#include "json_read.hpp"

namespace drelt::matrix::room {
using namespace detail;

namespace {

// Room versions before 10 allowed levels written as strings of digits.
std::optional<std::int64_t> level_of(const json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole string has to be a number: "50" gives 50, while "50x" and " 50" are ignored.
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
    }
    return std::nullopt;
}

// out is left alone when the key is missing or holds no level, so the caller must have set the
// default beforehand.
void read_level(const json& content, std::string_view key, std::int64_t& out) {
    if (const json* v = field(content, key))
        if (auto n = level_of(*v)) out = *n;
}

// A bad entry is dropped by itself and the rest of the map is still read.
void read_map(const json& content, std::string_view key,
              std::map<std::string, std::int64_t, std::less<>>& out) {
    for (const auto& [k, v] : obj(content, key).items())
        if (auto n = level_of(v)) out[k] = *n;
}

}  // namespace

bool creators_have_unlimited_power(std::string_view room_version) {
    // This version's name is not a number, so it has to be matched before the numeric test.
    if (room_version == "org.matrix.hydra.11") return true;
    int n = 0;
    auto [end, ec] = std::from_chars(room_version.data(), room_version.data() + room_version.size(), n);
    // The entire version must be numeric: "12" passes, "11" is too low and "12.beta" is not a
    // number.
    return ec == std::errc() && end == room_version.data() + room_version.size() && n >= 12;
}

RoomCreation RoomCreation::from_event(const json& create_event) {
    RoomCreation c;
    const json& content = obj(create_event, "content");
    if (auto v = opt_str(content, "room_version")) c.room_version = *v;
    // The sender goes in first, since user_level takes creators.front() as the room's creator when
    // there are no power levels.
    if (auto sender = opt_str(create_event, "sender")) c.creators.push_back(*sender);
    // Needs room_version to be set already. In other versions additional_creators is ignored; here
    // the is_creator test keeps a user from being listed twice.
    if (creators_have_unlimited_power(c.room_version)) {
        for (const auto& u : arr(content, "additional_creators"))
            if (u.is_string() && !c.is_creator(u.get<std::string>()))
                c.creators.push_back(u.get<std::string>());
    }
    return c;
}

bool RoomCreation::is_creator(std::string_view user_id) const {
    return std::find(creators.begin(), creators.end(), user_id) != creators.end();
}

bool RoomCreation::creators_rank_above() const {
    return creators_have_unlimited_power(room_version);
}

PowerLevels PowerLevels::from_content(const json& content) {
    PowerLevels p;
    // present stays false, which user_level takes to mean that the room has no power-levels event.
    if (!content.is_object()) return p;
    p.present = true;
    // This default applies only once there is a power-levels event; a state_default in the content
    // replaces it below.
    p.state_default = 50;
    read_map(content, "users", p.users);
    read_map(content, "events", p.events);
    read_level(content, "users_default", p.users_default);
    read_level(content, "events_default", p.events_default);
    read_level(content, "state_default", p.state_default);
    read_level(content, "invite", p.invite);
    read_level(content, "kick", p.kick);
    read_level(content, "ban", p.ban);
    read_level(content, "redact", p.redact);
    return p;
}

std::int64_t RoomPower::user_level(std::string_view user_id) const {
    // Tested before the levels, so an entry in users cannot lower a creator whose power is
    // unlimited.
    if (creation_.creators_rank_above() && creation_.is_creator(user_id))
        return unlimited_power;
    if (!levels_.present) {
        // Without a power-levels event the creator alone holds 100.
        return !creation_.creators.empty() && creation_.creators.front() == user_id ? 100 : 0;
    }
    auto it = levels_.users.find(user_id);
    return it != levels_.users.end() ? it->second : levels_.users_default;
}

// An entry in events applies to its type whether sent as state or as a message; only the fallback
// differs from message_level.
std::int64_t RoomPower::state_level(std::string_view type) const {
    auto it = levels_.events.find(type);
    return it != levels_.events.end() ? it->second : levels_.state_default;
}

std::int64_t RoomPower::message_level(std::string_view type) const {
    auto it = levels_.events.find(type);
    return it != levels_.events.end() ? it->second : levels_.events_default;
}

bool RoomPower::may_send_state(std::string_view user_id, std::string_view type) const {
    return user_level(user_id) >= state_level(type);
}

bool RoomPower::may_send_message(std::string_view user_id, std::string_view type) const {
    return user_level(user_id) >= message_level(type);
}

bool RoomPower::may_redact(std::string_view user_id) const {
    // Both thresholds must be met: with redact at 50 and m.room.redaction at 60, a user at 50 is
    // refused.
    const auto level = user_level(user_id);
    return level >= levels_.redact && level >= message_level("m.room.redaction");
}

bool RoomPower::may_invite(std::string_view user_id) const {
    return user_level(user_id) >= levels_.invite;
}
bool RoomPower::may_kick(std::string_view user_id) const {
    return user_level(user_id) >= levels_.kick;
}
bool RoomPower::may_ban(std::string_view user_id) const {
    return user_level(user_id) >= levels_.ban;
}

}  // namespace drelt::matrix::room
