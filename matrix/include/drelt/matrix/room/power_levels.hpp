#pragma once
// Power levels and who may do what in a room, including the creators of rooms whose version gives them
// unlimited power (room version 12 on).
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace drelt::matrix::room {

// Above every number a power-levels event can hold: one more than the largest integer canonical JSON
// allows (2 to the 53rd).
inline constexpr std::int64_t unlimited_power = std::int64_t{1} << 53;

// What the m.room.create event says about who made the room and under which rules.
struct RoomCreation {
    std::string room_version = "1";
    std::vector<std::string> creators;  // the sender first, then additional_creators (room v12 on)

    static RoomCreation from_event(const nlohmann::json& create_event);
    bool is_creator(std::string_view user_id) const;
    // The room version ranks its creators above every power level (room version 12 on).
    bool creators_rank_above() const;
};

// Whether creators stand above every power level and are left out of `users`.
bool creators_have_unlimited_power(std::string_view room_version);

struct PowerLevels {
    bool present = false;  // false: the room has no m.room.power_levels event
    std::map<std::string, std::int64_t, std::less<>> users;
    std::int64_t users_default = 0;
    std::map<std::string, std::int64_t, std::less<>> events;
    std::int64_t events_default = 0;
    std::int64_t state_default = 0;
    std::int64_t invite = 0;
    std::int64_t kick = 50;
    std::int64_t ban = 50;
    std::int64_t redact = 50;

    // Null or a non-object means the room has none.
    static PowerLevels from_content(const nlohmann::json& content);
};

// The power-level rules of a room: its levels and its creators together.
class RoomPower {
public:
    RoomPower(PowerLevels levels, RoomCreation creation)
        : levels_(std::move(levels)), creation_(std::move(creation)) {}

    std::int64_t user_level(std::string_view user_id) const;
    std::int64_t state_level(std::string_view type) const;
    std::int64_t message_level(std::string_view type) const;

    bool may_send_state(std::string_view user_id, std::string_view type) const;
    bool may_send_message(std::string_view user_id, std::string_view type) const;
    // Redacting other people's events.
    bool may_redact(std::string_view user_id) const;
    bool may_invite(std::string_view user_id) const;
    bool may_kick(std::string_view user_id) const;
    bool may_ban(std::string_view user_id) const;

    const PowerLevels& levels() const { return levels_; }
    const RoomCreation& creation() const { return creation_; }

private:
    PowerLevels levels_;
    RoomCreation creation_;
};

}  // namespace drelt::matrix::room
