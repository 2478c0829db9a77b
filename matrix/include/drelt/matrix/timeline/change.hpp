#pragma once
// Changes of an item list, in the order they apply: each index is valid for the list as the earlier
// changes of the same batch left it.
#include <cstddef>
#include <optional>
#include <vector>

#include "drelt/matrix/timeline/item.hpp"

namespace drelt::matrix::timeline {

struct ItemChange {
    enum class Op { insert, set, remove };
    Op op = Op::insert;
    std::size_t index = 0;
    std::optional<TimelineItem> item;  // insert and set
    bool operator==(const ItemChange&) const = default;
};

using ChangeBatch = std::vector<ItemChange>;

// The changes that turn `before` into `after`; items are matched by id, so an item that keeps its id
// is set in place rather than removed and inserted, unless it moved.
ChangeBatch diff_items(const std::vector<TimelineItem>& before, const std::vector<TimelineItem>& after);

// Applies a batch as a subscriber would.
void apply_changes(std::vector<TimelineItem>& items, const ChangeBatch& batch);

}  // namespace drelt::matrix::timeline
