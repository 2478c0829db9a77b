#pragma once
// What the core keeps of the shopping and task lists (Core::lists): the two documents, the lists room and
// what is still to post, behind the lists lock, with the room task's wake-up. lists/ reads and changes it
// under the rules written in lists/lists.hpp; lists.json is read once, when the core is built.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drelt/core/base/wake.hpp"

namespace drelt::core::listdata {

// Entries of `items` and tombstones of `gone`, each in the order they entered the document.
struct ListDoc {
    std::vector<nlohmann::json> items;
    std::vector<nlohmann::json> gone;
    bool operator==(const ListDoc&) const = default;
};

}  // namespace drelt::core::listdata

namespace drelt::core::lists {

using listdata::ListDoc;

struct ListsState {
    std::string dev;  // this computer's device id in the lists room
    ListDoc shop;
    ListDoc tasks;
    std::optional<std::string> room;
    std::set<std::string> need;  // kinds whose snapshot still has to be posted
    bool live = false;           // following the lists room; never stored
    // The account these lists belong to; none until the first signed-in run claims them.
    std::optional<std::string> user;
};

// The state with its lock and the room task's wake-up notice; one per core.
struct Shared {
    std::mutex m;
    ListsState state;
    WakeNotice wake;
};

// A missing or bad file gives an empty state with a new device id; nothing is reported.
ListsState load();
ListsState load(const std::filesystem::path& file);

}  // namespace drelt::core::lists
