#pragma once
// The live timelines of a session, by room. The sync service's answers and the events that became
// readable later reach every live timeline of their room, open chat or not. Timelines are held weakly
// and fed only while the token of their attachment lives.
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "drelt/matrix/decryption.hpp"

namespace drelt::matrix::timeline {

class Timeline;

class TimelineRegistry {
public:
    // Once the token is dropped (and its drop returned), no event reaches the timeline any more.
    [[nodiscard]] std::shared_ptr<void> attach(const std::shared_ptr<Timeline>& timeline);

    // A room's timeline events of one sync answer, oldest first.
    void add_live_events(const std::string& room_id, std::span<const ReceivedEvent> events);
    void add_live_events(const std::string& room_id, std::span<const nlohmann::json> events);
    // An event whose room key came after it, in its decrypted form, or with a new verdict.
    void add_decrypted(const std::string& room_id, const nlohmann::json& event,
                       const std::optional<Decryption>& decryption = std::nullopt);
    // The content of an m.receipt event of the room.
    void add_receipts(const std::string& room_id, const nlohmann::json& content);

    std::size_t live_count(const std::string& room_id);

private:
    struct Entry {
        std::mutex m;  // held while feeding, so a drop waits for a feed under way
        std::weak_ptr<Timeline> timeline;
    };
    std::vector<std::shared_ptr<Entry>> entries_of(const std::string& room_id);
    template <typename F>
    void each(const std::string& room_id, F&& f);

    std::mutex m_;
    std::map<std::string, std::vector<std::weak_ptr<Entry>>> rooms_;
};

}  // namespace drelt::matrix::timeline
