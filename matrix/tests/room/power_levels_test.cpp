#include "drelt/matrix/room/power_levels.hpp"

#include <gtest/gtest.h>

namespace drelt::matrix::room {
namespace {

using nlohmann::json;

json create_event(const std::string& version, json additional = json::array()) {
    json content{{"room_version", version}};
    if (!additional.empty()) content["additional_creators"] = additional;
    return json{
        {"type", "m.room.create"}, {"state_key", ""}, {"sender", "@creator:hs"}, {"content", content}};
}

const json kLevels = json::parse(R"({
  "users": {"@mod:hs": 50, "@admin:hs": 100, "@old:hs": "75"},
  "users_default": 0,
  "events": {"m.room.pinned_events": 50, "m.room.name": 75, "m.reaction": 10},
  "events_default": 0,
  "state_default": 60,
  "redact": 50, "kick": 50, "ban": 100, "invite": 0
})");

struct RightCase {
    const char* user;
    const char* state_type;
    bool may_state;
    bool may_redact;
};

TEST(RoomPower, MaySendStateByTypeAndDefault) {
    RoomPower power(PowerLevels::from_content(kLevels), RoomCreation::from_event(create_event("10")));
    const RightCase cases[] = {
        {"@nobody:hs", "m.room.pinned_events", false, false},
        {"@mod:hs", "m.room.pinned_events", true, true},
        {"@mod:hs", "m.room.name", false, true},
        {"@mod:hs", "m.room.topic", false, true},  // state_default 60
        {"@old:hs", "m.room.name", true, true},    // a level written as a string
        {"@admin:hs", "m.room.topic", true, true},
        // Before room version 12 the creator is only as strong as `users` says.
        {"@creator:hs", "m.room.pinned_events", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(power.may_send_state(c.user, c.state_type), c.may_state) << c.user << " " << c.state_type;
        EXPECT_EQ(power.may_redact(c.user), c.may_redact) << c.user;
    }
    EXPECT_TRUE(power.may_send_message("@nobody:hs", "m.room.message"));
    EXPECT_FALSE(power.may_send_message("@nobody:hs", "m.reaction"));
    EXPECT_FALSE(power.may_ban("@mod:hs"));
}

TEST(RoomPower, CreatorsStandAboveEveryLevelFromVersion12) {
    json creators = json::array({"@second:hs"});
    for (const char* version : {"12", "13", "org.matrix.hydra.11"}) {
        RoomPower power(PowerLevels::from_content(kLevels),
                        RoomCreation::from_event(create_event(version, creators)));
        EXPECT_EQ(power.user_level("@creator:hs"), unlimited_power) << version;
        EXPECT_TRUE(power.may_send_state("@second:hs", "m.room.name")) << version;
        EXPECT_TRUE(power.may_ban("@second:hs")) << version;
        EXPECT_FALSE(power.may_send_state("@mod:hs", "m.room.name")) << version;
    }
}

TEST(RoomPower, AdditionalCreatorsMeanNothingBeforeVersion12) {
    auto creation = RoomCreation::from_event(create_event("11", json::array({"@second:hs"})));
    EXPECT_EQ(creation.creators, std::vector<std::string>{"@creator:hs"});
    EXPECT_FALSE(creators_have_unlimited_power("11"));
    EXPECT_FALSE(creators_have_unlimited_power("1"));
    EXPECT_FALSE(creators_have_unlimited_power("12a"));
}

TEST(RoomPower, WithoutPowerLevelsOnlyTheCreatorHolds100) {
    RoomPower power(PowerLevels::from_content(nullptr), RoomCreation::from_event(create_event("10")));
    EXPECT_EQ(power.user_level("@creator:hs"), 100);
    EXPECT_EQ(power.user_level("@other:hs"), 0);
    // state_default is 0 without the event, so anyone may send state
    EXPECT_TRUE(power.may_send_state("@other:hs", "m.room.topic"));
    EXPECT_FALSE(power.may_kick("@other:hs"));
}

TEST(RoomPower, PresentEventWithoutStateDefaultMeans50) {
    RoomPower power(PowerLevels::from_content(json{{"users", {{"@a:hs", 49}}}}), RoomCreation{});
    EXPECT_FALSE(power.may_send_state("@a:hs", "m.room.topic"));
    EXPECT_TRUE(power.may_send_message("@a:hs", "m.room.message"));
}

}  // namespace
}  // namespace drelt::matrix::room
