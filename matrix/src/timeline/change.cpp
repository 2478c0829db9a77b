/*
 * Works out the steps that turn one item list into another, and replays such steps on a list.
 * Items are matched by id; the largest set of shared items whose relative order held stays in
 * place, and an item outside that set is removed and inserted anew. Removals come first, then
 * inserts and updates, and an index refers to the list as the earlier steps left it, so a batch
 * has to be applied whole and in order.
 */
#include "drelt/matrix/timeline/change.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace drelt::matrix::timeline {

namespace {

// Positions (into `seq`) of a longest strictly increasing subsequence.
std::vector<std::size_t> longest_increasing(const std::vector<std::size_t>& seq) {
    std::vector<std::size_t> tails;  // positions in seq, by length
    std::vector<std::size_t> parent(seq.size(), SIZE_MAX);
    for (std::size_t i = 0; i < seq.size(); ++i) {
        // tails[k] is the position of the smallest value that can end a run of k + 1. For [2, 0,
        // 1], 0 replaces 2, then 1 extends the run with 0 as its parent, so the walk back gives
        // positions 1 and 2.
        auto it = std::lower_bound(tails.begin(), tails.end(), seq[i],
                                   [&](std::size_t pos, std::size_t value) { return seq[pos] < value; });
        if (it != tails.begin()) parent[i] = *(it - 1);
        if (it == tails.end())
            tails.push_back(i);
        else
            *it = i;
    }
    std::vector<std::size_t> out;
    for (std::size_t at = tails.empty() ? SIZE_MAX : tails.back(); at != SIZE_MAX; at = parent[at])
        out.push_back(at);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

ChangeBatch diff_items(const std::vector<TimelineItem>& before, const std::vector<TimelineItem>& after) {
    std::unordered_map<std::string_view, std::size_t> old_index;
    // The keys are views into `before`, which must outlive the map. For a repeated id, emplace
    // keeps the first index.
    for (std::size_t i = 0; i < before.size(); ++i) old_index.emplace(before[i].id, i);

    // Items present on both sides whose relative order holds stay where they are.
    std::vector<std::size_t> common_old;  // old index, in new order
    std::vector<std::size_t> common_new;
    for (std::size_t i = 0; i < after.size(); ++i) {
        auto it = old_index.find(after[i].id);
        if (it == old_index.end()) continue;
        common_old.push_back(it->second);
        common_new.push_back(i);
    }
    std::vector<bool> kept_old(before.size(), false);
    std::vector<bool> kept_new(after.size(), false);
    for (std::size_t pos : longest_increasing(common_old)) {
        kept_old[common_old[pos]] = true;
        kept_new[common_new[pos]] = true;
    }

    ChangeBatch batch;
    // Going from the highest index down keeps the lower old indices valid while items are erased.
    for (std::size_t i = before.size(); i-- > 0;)
        if (!kept_old[i]) batch.push_back({ItemChange::Op::remove, i, std::nullopt});

    std::size_t kept_seen = 0;
    std::vector<std::size_t> kept_list;  // old indices of kept items in order
    for (std::size_t i = 0; i < before.size(); ++i)
        if (kept_old[i]) kept_list.push_back(i);
    for (std::size_t i = 0; i < after.size(); ++i) {
        // By step i the first i items already match `after`, so the new index fits both a set and
        // an insert. From [a, b, c] to [c, a, b] the batch is remove 2, insert c at 0.
        if (kept_new[i]) {
            if (!(before[kept_list[kept_seen]] == after[i]))
                batch.push_back({ItemChange::Op::set, i, after[i]});
            ++kept_seen;
        } else {
            batch.push_back({ItemChange::Op::insert, i, after[i]});
        }
    }
    return batch;
}

// Indices are not checked: the list must equal the `before` the batch was made from, and an insert
// or set must carry an item.
void apply_changes(std::vector<TimelineItem>& items, const ChangeBatch& batch) {
    for (const auto& change : batch) {
        switch (change.op) {
            case ItemChange::Op::insert:
                items.insert(items.begin() + static_cast<std::ptrdiff_t>(change.index), *change.item);
                break;
            case ItemChange::Op::set:
                items[change.index] = *change.item;
                break;
            case ItemChange::Op::remove:
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(change.index));
                break;
        }
    }
}

}  // namespace drelt::matrix::timeline
