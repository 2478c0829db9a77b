#include "drelt/matrix/room/room_info.hpp"

#include <gtest/gtest.h>

#include "drelt/matrix/room/direct.hpp"
#include "drelt/matrix/room/room_state.hpp"

namespace drelt::matrix::room {
namespace {

using nlohmann::json;

json state(const std::string& type, json content, const std::string& key = "",
           const std::string& sender = "@a:hs") {
    return json{{"type", type},       {"state_key", key},       {"sender", sender},
                {"content", content}, {"event_id", "$" + type}, {"origin_server_ts", 1}};
}

TEST(RoomInfo, StateEventsFillTheSummaryAndItSurvivesTheStoreForm) {
    RoomInfo info;
    info.room_id = "!r:hs";
    apply_state_event(
        info, state("m.room.create", {{"room_version", "12"}, {"additional_creators", {"@b:hs"}}}), "@me:hs");
    apply_state_event(info, state("m.room.name", {{"name", "Team"}}), "@me:hs");
    apply_state_event(info, state("m.room.topic", {{"topic", "Talk"}}), "@me:hs");
    apply_state_event(info, state("m.room.avatar", {{"url", "mxc://hs/a"}}), "@me:hs");
    apply_state_event(info, state("m.room.encryption", {{"algorithm", "m.megolm.v1.aes-sha2"}}), "@me:hs");
    apply_state_event(info, state("m.room.pinned_events", {{"pinned", {"$1", "$2"}}}), "@me:hs");
    apply_state_event(info, state("m.room.power_levels", {{"users", {{"@me:hs", 49}}}}), "@me:hs");
    apply_state_event(info, state("m.room.member", {{"membership", "invite"}}, "@me:hs", "@b:hs"), "@me:hs");
    // A state event with a key other than "" is not the room's name.
    apply_state_event(info, state("m.room.name", {{"name", "Wrong"}}, "x"), "@me:hs");
    info.latest = LatestEvent{};
    info.latest->event_id = "$9";
    info.recency_stamp = 77;

    RoomInfo back = room_info_from_json(json::parse(to_json(info).dump()));
    EXPECT_EQ(back.name, "Team");
    EXPECT_EQ(back.topic, "Talk");
    EXPECT_EQ(back.avatar_url, "mxc://hs/a");
    EXPECT_EQ(back.encryption, "m.megolm.v1.aes-sha2");
    EXPECT_EQ(back.pinned_events, (std::vector<std::string>{"$1", "$2"}));
    EXPECT_EQ(back.creation.creators, (std::vector<std::string>{"@a:hs", "@b:hs"}));
    EXPECT_EQ(back.membership, Membership::invite);
    EXPECT_EQ(back.inviter, "@b:hs");
    EXPECT_EQ(back.latest->event_id, "$9");
    EXPECT_EQ(back.recency_stamp, 77);
    EXPECT_TRUE(back.power().may_send_state("@b:hs", "m.room.power_levels"));
    EXPECT_FALSE(back.power().may_send_state("@me:hs", "m.room.power_levels"));
}

TEST(DirectTargets, TurnsMDirectAround) {
    auto targets = direct_targets_from(
        json::parse(R"({"@b:hs": ["!1:hs", "!2:hs"], "@a:hs": ["!1:hs", 5], "@c:hs": 3})"));
    EXPECT_EQ(targets["!1:hs"], (std::vector<std::string>{"@a:hs", "@b:hs"}));
    EXPECT_EQ(targets["!2:hs"], (std::vector<std::string>{"@b:hs"}));
    EXPECT_EQ(targets.size(), 2u);
}

}  // namespace
}  // namespace drelt::matrix::room
