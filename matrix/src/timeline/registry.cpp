/*
 * Delivers a room's incoming events, decryptions and receipts to the timelines attached to it. The
 * room map holds weak entries, while the token returned by attach() owns the entry, so dropping
 * the token ends delivery. m_ guards the map and is released before a timeline is called; each
 * entry's own lock covers the call itself.
 */
#include "drelt/matrix/timeline/registry.hpp"

#include "drelt/matrix/timeline/timeline.hpp"

namespace drelt::matrix::timeline {

std::shared_ptr<void> TimelineRegistry::attach(const std::shared_ptr<Timeline>& timeline) {
    auto entry = std::make_shared<Entry>();
    entry->timeline = timeline;
    {
        std::lock_guard lk(m_);
        auto& list = rooms_[timeline->room_id()];
        // Entries whose token is gone are swept out here and in entries_of, so the list does not
        // grow with each timeline opened and closed.
        std::erase_if(list, [](const std::weak_ptr<Entry>& e) { return e.expired(); });
        list.push_back(entry);
    }
    // The token owns the entry; dropping it cuts the timeline off under the entry's lock.
    return std::shared_ptr<void>(nullptr, [entry](void*) {
        std::lock_guard lk(entry->m);
        entry->timeline.reset();
    });
}

std::vector<std::shared_ptr<TimelineRegistry::Entry>> TimelineRegistry::entries_of(const std::string& room_id) {
    std::vector<std::shared_ptr<Entry>> out;
    std::lock_guard lk(m_);
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return out;
    std::erase_if(it->second, [&](const std::weak_ptr<Entry>& w) {
        auto e = w.lock();
        if (!e) return true;
        // Strong pointers are collected under m_, so the entries outlast the lock and the callers
        // can go through them without it.
        out.push_back(std::move(e));
        return false;
    });
    if (it->second.empty()) rooms_.erase(it);
    return out;
}

template <typename F>
void TimelineRegistry::each(const std::string& room_id, F&& f) {
    for (const auto& entry : entries_of(room_id)) {
        std::lock_guard lk(entry->m);
        // Empty if the timeline was cut off or destroyed after the list was copied. Otherwise the
        // strong pointer keeps it alive during the call.
        if (auto tl = entry->timeline.lock()) f(*tl);
    }
}

void TimelineRegistry::add_live_events(const std::string& room_id, std::span<const ReceivedEvent> events) {
    if (events.empty()) return;
    each(room_id, [&](Timeline& tl) { tl.add_live_events(events); });
}

void TimelineRegistry::add_live_events(const std::string& room_id, std::span<const nlohmann::json> events) {
    if (events.empty()) return;
    each(room_id, [&](Timeline& tl) { tl.add_live_events(events); });
}

void TimelineRegistry::add_decrypted(const std::string& room_id, const nlohmann::json& event,
                                     const std::optional<Decryption>& decryption) {
    each(room_id, [&](Timeline& tl) { tl.add_decrypted(event, decryption); });
}

void TimelineRegistry::add_receipts(const std::string& room_id, const nlohmann::json& content) {
    each(room_id, [&](Timeline& tl) { tl.add_receipts(content); });
}

std::size_t TimelineRegistry::live_count(const std::string& room_id) {
    std::size_t n = 0;
    // Counts timelines that can still be locked, not merely entries in the map.
    each(room_id, [&](Timeline&) { ++n; });
    return n;
}

}  // namespace drelt::matrix::timeline
