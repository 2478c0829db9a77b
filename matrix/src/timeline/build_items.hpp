#pragma once
// Builds the whole item list from the loaded events. Pure: the same inputs give the same items.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/timeline/model.hpp"

namespace drelt::matrix::timeline::detail {

struct BuildInput {
    std::vector<const Entry*> entries;  // remote events oldest first, then local echoes in call order
    const TimelineOptions* options = nullptr;
    const std::map<std::string, Receipt>* receipts = nullptr;
    const std::map<std::string, Profile>* profiles = nullptr;
    const std::map<std::string, json>* related = nullptr;
    std::optional<std::string> fully_read;
    bool start_reached = false;
};

std::vector<TimelineItem> build_items(const BuildInput& input);

// The latest valid edit of `original` among `edits`, or null.
const Entry* latest_edit(const Entry& original, const std::vector<const Entry*>& edits);
// The original's content with an edit's new content applied (the original's relation kept).
json edited_content(const json& original, const json& edit);

}  // namespace drelt::matrix::timeline::detail
