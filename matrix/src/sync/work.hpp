#pragma once
// The working state of processing one sync answer: room summaries and receipts changed so far, kept
// apart from the shared room list until the store transaction has committed.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "drelt/matrix/room/direct.hpp"
#include "drelt/matrix/sync/process.hpp"

namespace drelt::matrix::sync::detail {

using nlohmann::json;

struct Work {
    store::Store& store;
    room::Rooms& rooms;
    const ProcessContext& ctx;
    room::DirectTargets direct;
    bool direct_changed = false;
    std::map<std::string, room::RoomInfo> changed;
    std::map<std::string, room::Receipts> receipts;
    std::map<std::string, bool> receipts_dirty;
    SyncOutcome out;
    // The answer's encrypted timeline events decrypted together ahead of the rooms, by where they lie in
    // the answer.
    std::map<const json*, std::optional<ReceivedEvent>> decrypted;

    // The room's summary as this answer has left it so far; a new room when it is unknown.
    room::RoomInfo& info(const std::string& room_id, bool& is_new);
    store::StoreResult<room::Receipts*> receipts_of(const std::string& room_id);
};

enum class Section { joined, left, invited, knocked };

// rooms.join / rooms.leave entries: state, timeline, ephemeral and account data.
store::StoreStatus process_room(Work& w, const std::string& room_id, const json& room, Section section);
// rooms.invite / rooms.knock entries: stripped state only.
store::StoreStatus process_stripped_room(Work& w, const std::string& room_id, const json& room,
                                         Section section);

// Resolves the heroes' names and avatars from the member state and recomputes the display name.
store::StoreStatus refresh_room_name(Work& w, room::RoomInfo& info);
// Unread messages after the own read receipt (or the own latest event), counted in the event cache.
store::StoreResult<std::uint64_t> count_unread(store::EventCache& cache, const std::string& room_id,
                                               const room::Receipts& receipts, const std::string& own_user_id,
                                               std::uint64_t server_count);
// The sender's display name and avatar in the room, from the member state.
store::StoreStatus fill_sender_profile(Work& w, const std::string& room_id, room::LatestEvent& latest);

}  // namespace drelt::matrix::sync::detail
