#include "drelt/matrix/room/call_members.hpp"

#include <gtest/gtest.h>

#include "drelt/matrix/room/room_info.hpp"

namespace drelt::matrix::room {
namespace {

using nlohmann::json;

json member_event(const std::string& sender, const std::string& state_key, json content,
                  std::int64_t ts = 1000) {
    return json{{"type", call_member_type},
                {"sender", sender},
                {"state_key", state_key},
                {"content", content},
                {"origin_server_ts", ts}};
}

json device_content(const std::string& device, std::optional<std::int64_t> expires = {}) {
    json c{{"application", "m.call"},
           {"call_id", ""},
           {"scope", "m.room"},
           {"device_id", device},
           {"focus_active", {{"type", "livekit"}}}};
    if (expires) c["expires"] = *expires;
    return c;
}

TEST(CallMembers, PerDeviceFormExpiresFromItsSendTime) {
    auto members =
        parse_call_member_event(member_event("@a:hs", "_@a:hs_DEV_m.call", device_content("DEV", 5000)));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].user_id, "@a:hs");
    EXPECT_EQ(members[0].device_id, "DEV");
    EXPECT_EQ(members[0].expires_at_ms, 6000);
    EXPECT_EQ(active_call_participants(members, 5999).size(), 1u);
    EXPECT_TRUE(active_call_participants(members, 6000).empty());
}

TEST(CallMembers, DefaultLifetimeIsFourHours) {
    auto members = parse_call_member_event(member_event("@a:hs", "_@a:hs_DEV_m.call", device_content("DEV")));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].expires_at_ms, 1000 + default_call_member_lifetime_ms);
}

TEST(CallMembers, OlderListFormWithExpiresTs) {
    json content{{"memberships",
                  json::array({
                      {{"application", "m.call"}, {"call_id", ""}, {"device_id", "D1"}, {"expires_ts", 9000}},
                      {{"application", "m.call"}, {"call_id", ""}, {"device_id", "D2"}, {"expires", 100}},
                      {{"application", "m.call"}, {"call_id", "other"}, {"device_id", "D3"}},
                      {{"application", "m.other"}, {"call_id", ""}, {"device_id", "D4"}},
                  })}};
    auto members = parse_call_member_event(member_event("@a:hs", "@a:hs", content));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].expires_at_ms, 9000);
    EXPECT_EQ(members[1].expires_at_ms, 1100);
}

TEST(CallMembers, EmptyContentEndsTheDevicesMembership) {
    std::vector<CallMember> members;
    apply_call_member_event(members, member_event("@a:hs", "_@a:hs_D1_m.call", device_content("D1")));
    apply_call_member_event(members, member_event("@a:hs", "_@a:hs_D2_m.call", device_content("D2")));
    ASSERT_EQ(members.size(), 2u);
    apply_call_member_event(members, member_event("@a:hs", "_@a:hs_D1_m.call", json::object()));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].device_id, "D2");
}

TEST(CallMembers, OneUserOnTwoDevicesIsOneParticipantUser) {
    RoomInfo info;
    apply_call_member_event(info.call_members,
                            member_event("@a:hs", "_@a:hs_D1_m.call", device_content("D1")));
    apply_call_member_event(info.call_members,
                            member_event("@a:hs", "_@a:hs_D2_m.call", device_content("D2")));
    apply_call_member_event(info.call_members,
                            member_event("@b:hs", "_@b:hs_D3_m.call", device_content("D3")));
    EXPECT_EQ(info.active_call(2000).size(), 3u);
    EXPECT_EQ(info.call_participant_users(2000), (std::vector<std::string>{"@a:hs", "@b:hs"}));
    EXPECT_TRUE(info.call_participant_users(1000 + default_call_member_lifetime_ms).empty());
}

}  // namespace
}  // namespace drelt::matrix::room
