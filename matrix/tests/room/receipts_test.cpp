#include "drelt/matrix/room/receipts.hpp"

#include <gtest/gtest.h>

namespace drelt::matrix::room {
namespace {

using nlohmann::json;

TEST(Receipts, KeepsTheLatestPerUserTypeAndThread) {
    Receipts r;
    auto changed = r.apply(json::parse(R"({
      "$1": {"m.read": {"@a:hs": {"ts": 1}, "@b:hs": {"ts": 1, "thread_id": "main"}}},
      "$2": {"m.read.private": {"@a:hs": {"ts": 2}}, "m.fully_read": {"@c:hs": {"ts": 2}}}
    })"));
    EXPECT_EQ(changed.size(), 2u);
    EXPECT_EQ(r.for_event("$1").size(), 2u);
    EXPECT_EQ(r.for_event("$2").size(), 1u);  // m.fully_read is not a receipt

    changed = r.apply(json::parse(R"({"$3": {"m.read": {"@a:hs": {"ts": 3}}}})"));
    EXPECT_EQ(changed, std::vector<std::string>{"@a:hs"});
    ASSERT_TRUE(r.of_user("@a:hs", "m.read", unthreaded));
    EXPECT_EQ(r.of_user("@a:hs", "m.read", unthreaded)->event_id, "$3");
    EXPECT_EQ(r.of_user("@b:hs", "m.read", "main")->event_id, "$1");
    EXPECT_EQ(r.for_event("$1").size(), 1u);

    // The same receipt again changes nothing.
    EXPECT_TRUE(r.apply(json::parse(R"({"$3": {"m.read": {"@a:hs": {"ts": 3}}}})")).empty());
}

TEST(Receipts, ReadsOfUserSkipOtherThreadsAndRoundTrip) {
    Receipts r;
    r.apply(json::parse(R"({
      "$1": {"m.read": {"@a:hs": {"ts": 1, "thread_id": "$root"}}},
      "$2": {"m.read": {"@a:hs": {"ts": 2}}},
      "$3": {"m.read.private": {"@a:hs": {"ts": 3, "thread_id": "main"}}}
    })"));
    EXPECT_EQ(r.reads_of_user("@a:hs").size(), 2u);
    Receipts back = Receipts::from_json(r.to_json());
    EXPECT_EQ(back.all(), r.all());
}

}  // namespace
}  // namespace drelt::matrix::room
