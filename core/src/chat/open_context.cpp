// The open chat's shared context: two sets behind short-held locks.
#include "drelt/core/chat/open_context.hpp"

#include "drelt/matrix/timeline/model.hpp"

namespace drelt::core::chat {

using nlohmann::json;

// Lets the program's own gallery message through and leaves the decision on all other events to
// the default filter.
bool timeline_filter(const nlohmann::json& event) {
    if (!event.is_object()) return matrix::timeline::default_event_filter(event);
    auto type = event.find("type");
    auto content = event.find("content");
    // An event with a state_key is room state even if its type reads m.room.message.
    bool message = type != event.end() && *type == "m.room.message" && !event.contains("state_key");
    if (message && content != event.end() && content->is_object()) {
        auto msgtype = content->find("msgtype");
        if (msgtype != content->end() && *msgtype == "dm.diviridu.gallery") {
            auto rel = content->find("m.relates_to");
            // An edit of a gallery goes to the default filter like other edits, instead of being
            // accepted here as a message of its own.
            bool edit =
                rel != content->end() && rel->is_object() && rel->value("rel_type", json()) == "m.replace";
            if (!edit) return true;
        }
    }
    return matrix::timeline::default_event_filter(event);
}

std::set<std::string> OpenContext::pinned() const {
    std::lock_guard lock(pinned_m_);
    return pinned_;
}

// Returns true when nothing changed: {a} replaced by {a} gives true, by {a, b} false. The
// comparison must come before the move.
bool OpenContext::replace_pinned(std::set<std::string> ids) {
    std::lock_guard lock(pinned_m_);
    bool same = ids == pinned_;
    pinned_ = std::move(ids);
    return same;
}

// A later value under the same key replaces the earlier one.
void OpenContext::put_pending(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(pending_m_);
    pending_[key] = std::move(value);
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<nlohmann::json> OpenContext::pending(const std::string& key) const {
    std::lock_guard lock(pending_m_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return std::nullopt;
    return it->second;
}

}  // namespace drelt::core::chat
