#include "drelt/matrix/room/display_name.hpp"

#include <gtest/gtest.h>

namespace drelt::matrix::room {
namespace {

struct NameCase {
    const char* what;
    NameInputs in;
    const char* expected;
};

class RoomNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(RoomNameTable, FollowsTheNamingRules) {
    const auto& c = GetParam();
    EXPECT_EQ(room_display_name(c.in), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomNameTable,
    ::testing::Values(
        NameCase{"explicit name wins over alias and heroes", {"Team", "#team:hs", {"Alice"}, 2, 0}, "Team"},
        NameCase{"canonical alias when no name", {"", "#team:hs", {"Alice"}, 2, 0}, "#team:hs"},
        NameCase{"one hero", {"", "", {"Alice"}, 2, 0}, "Alice"},
        NameCase{"invited hero counts as a member", {"", "", {"Alice"}, 1, 1}, "Alice"},
        NameCase{"two heroes", {"", "", {"Alice", "Bob"}, 3, 0}, "Alice and Bob"},
        NameCase{"three heroes", {"", "", {"Alice", "Bob", "Carol"}, 4, 0}, "Alice, Bob, and Carol"},
        NameCase{"five heroes", {"", "", {"A", "B", "C", "D", "E"}, 6, 0}, "A, B, C, D, and E"},
        NameCase{"more members than heroes", {"", "", {"Alice", "Bob"}, 5, 1}, "Alice, Bob, and 3 others"},
        NameCase{"one more member than heroes", {"", "", {"Alice"}, 3, 0}, "Alice and 1 other"},
        NameCase{"everyone else left", {"", "", {"Alice"}, 1, 0}, "Empty Room (was Alice)"},
        NameCase{"two who left", {"", "", {"Alice", "Bob"}, 1, 0}, "Empty Room (was Alice and Bob)"},
        NameCase{"empty room", {"", "", {}, 1, 0}, "Empty Room"},
        NameCase{"no members known at all", {"", "", {}, 0, 0}, "Empty Room"}));

TEST(MemberDisplayName, FallsBackToTheUserIdAndDisambiguates) {
    EXPECT_EQ(member_display_name("@a:hs", "", false), "@a:hs");
    EXPECT_EQ(member_display_name("@a:hs", "Ann", false), "Ann");
    EXPECT_EQ(member_display_name("@a:hs", "Ann", true), "Ann (@a:hs)");
}

}  // namespace
}  // namespace drelt::matrix::room
