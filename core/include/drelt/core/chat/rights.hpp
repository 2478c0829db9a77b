#pragma once
// What the user may do in the open chat, worked out once when it opens, and the pinned messages' lines.
// Pure: the open chat reads the power levels and the pinned timeline and hands them in.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "drelt/matrix/timeline/item.hpp"

namespace drelt::core::chat {

inline constexpr int admin_level = 50;

struct ChatRights {
    bool pin = false;
    bool redact = false;
    bool write = true;
    bool operator==(const ChatRights&) const = default;
};

// By the power-level rules; `power_levels` is the content of m.room.power_levels or none (then, or
// without an own user id, the defaults stand). A creator with unlimited power has every right.
ChatRights rights_from(const nlohmann::json* power_levels, const std::string& own_user,
                       bool unlimited_creator);
// The creators, and with the power levels read and an own user id, everyone listed at 50 or more.
std::set<std::string> admins_from(const std::vector<std::string>& creators,
                                  const nlohmann::json* power_levels, const std::string& own_user);

// The payload of "rights": pin, redact, room, secure, write.
nlohmann::json rights_json(const std::string& room, const ChatRights& rights, bool secure);

struct ChatPin {
    std::string event;
    std::string text;
    std::string who;
    bool operator==(const ChatPin&) const = default;
};

// The pins row from the pinned-events timeline: the latest pinned message first.
std::vector<ChatPin> pins_from(std::span<const matrix::timeline::TimelineItem> items);
nlohmann::json pins_json(const std::vector<ChatPin>& pins, const std::string& room);
std::set<std::string> pin_ids(const std::vector<ChatPin>& pins);
bool same_pins(const std::set<std::string>& a, const std::set<std::string>& b);

}  // namespace drelt::core::chat
