// Change batches must rebuild the new list from the old one exactly, and keep an item in place when
// only its content changed (a subscriber redraws one row, not the whole list).
#include "drelt/matrix/timeline/change.hpp"

#include <gtest/gtest.h>

#include <random>

namespace drelt::matrix::timeline {
namespace {

// The version goes into the content as "v", so two items with the same id and different versions
// differ in content alone. That is the case the diff should report as a set.
TimelineItem item(const std::string& id, int version = 0) {
    EventItem e;
    e.content = {{"v", version}};
    return {id, e};
}

std::vector<TimelineItem> items(const std::vector<std::pair<std::string, int>>& spec) {
    std::vector<TimelineItem> out;
    for (const auto& [id, v] : spec) out.push_back(item(id, v));
    return out;
}

TEST(DiffItems, ContentChangeIsOneSetAtItsIndex) {
    auto before = items({{"a", 0}, {"b", 0}, {"c", 0}});
    auto after = items({{"a", 0}, {"b", 1}, {"c", 0}});
    auto batch = diff_items(before, after);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].op, ItemChange::Op::set);
    EXPECT_EQ(batch[0].index, 1u);
}

TEST(DiffItems, EqualListsGiveNoChange) {
    auto list = items({{"a", 0}, {"b", 0}});
    EXPECT_TRUE(diff_items(list, list).empty());
}

TEST(DiffItems, PrependIsInsertsAtTheFront) {
    auto before = items({{"c", 0}, {"d", 0}});
    auto after = items({{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}});
    auto batch = diff_items(before, after);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0], (ItemChange{ItemChange::Op::insert, 0, item("a")}));
    // Indices count from the list as the earlier changes left it: "a" goes in at 0, then "b" at 1,
    // between "a" and the old "c".
    EXPECT_EQ(batch[1], (ItemChange{ItemChange::Op::insert, 1, item("b")}));
}

TEST(DiffItems, RandomEditsReplayExactly) {
    // A fixed seed gives the same 500 rounds on each run, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<TimelineItem> before;
        int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) before.push_back(item("x" + std::to_string(i)));
        auto after = before;
        // Starting ids run from x0 to at most x11, so inserted ones from x100 up can't collide
        // with them.
        int next_id = 100;
        for (int step = static_cast<int>(rng() % 6); step > 0; --step) {
            switch (rng() % 4) {
                case 0:  // insert
                    // The + 1 makes the end a possible position and keeps the modulo from dividing
                    // by zero when the list is empty.
                    after.insert(after.begin() + static_cast<long>(rng() % (after.size() + 1)),
                                 item("x" + std::to_string(next_id++)));
                    break;
                case 1:  // remove
                    if (!after.empty()) after.erase(after.begin() + static_cast<long>(rng() % after.size()));
                    break;
                case 2:  // change
                    if (!after.empty()) after[rng() % after.size()] = item(after[rng() % after.size()].id, 9);
                    break;
                case 3:  // move
                    if (after.size() > 1) {
                        auto from = rng() % after.size();
                        auto moved = after[from];
                        // The item is copied before the erase; the new position is then drawn from
                        // the shortened list, end included.
                        after.erase(after.begin() + static_cast<long>(from));
                        after.insert(after.begin() + static_cast<long>(rng() % (after.size() + 1)), moved);
                    }
                    break;
            }
        }
        // Ids must stay unique for the diff to be meaningful; a change may have copied one.
        std::set<std::string> seen;
        // The first item with an id stays and later ones go: x0, x1, x0 becomes x0, x1.
        std::erase_if(after, [&](const TimelineItem& i) { return !seen.insert(i.id).second; });

        auto replay = before;
        apply_changes(replay, diff_items(before, after));
        ASSERT_EQ(replay, after) << "round " << round;
    }
}

}  // namespace
}  // namespace drelt::matrix::timeline
