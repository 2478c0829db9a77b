#pragma once
// Chat alerts after each pass of the chat-list refresher, and the missed-call marks kept in missed.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/types.hpp"

namespace drelt::core::lib {

// A row's unread count and time stamp in the previous pass.
using PreviousMark = std::pair<std::uint64_t, std::uint64_t>;

// Emits "alert" for a new incoming message that deserves a notice.
void raise_alert(const EventSink& sink, const RoomRow& row, const std::optional<PreviousMark>& previous,
                 std::uint64_t start_ms, const std::vector<std::string>& muted);
// The payload "alert" would carry, or none when the row raises no alert.
std::optional<nlohmann::ordered_json> alert_payload(const RoomRow& row, const std::optional<PreviousMark>& previous,
                                                    std::uint64_t start_ms, const std::vector<std::string>& muted);

void mark_missed_call(Core& core, const std::string& room);
// Through a temporary file and a rename, so a crash never leaves half a file. Journals a failure.
void save_missed(const std::set<std::string>& rooms, const std::filesystem::path& file = missed_file());

}  // namespace drelt::core::lib
