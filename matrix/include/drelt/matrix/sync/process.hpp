#pragma once
// Turning one /v3/sync answer into store writes and room changes, without I/O: everything the answer
// brings is written in one store transaction together with its next_batch token, so a crash leaves either
// all of it or none of it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/room/membership.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/sync/hooks.hpp"

namespace drelt::matrix::sync {

struct ProcessContext {
    std::string own_user_id;
    std::int64_t now_ms = 0;  // when the answer arrived (invite stamps, call expiry)
    const E2eeHooks* e2ee = nullptr;
};

struct RoomChange {
    std::string room_id;
    room::Membership membership = room::Membership::join;
    bool is_new = false;              // the room was not known before this answer
    bool membership_changed = false;  // joined, invited, left, kicked, banned, knocked
    std::size_t new_events = 0;       // timeline events added to the cache
    bool receipts_changed = false;
    std::optional<std::vector<std::string>> typing;  // who is typing now, when the answer said
};

struct TimelineEvent {
    std::string room_id;
    nlohmann::json event;                  // decrypted where a key was at hand
    std::optional<Decryption> decryption;  // how, when it was
};

struct SyncOutcome {
    std::string next_batch;
    std::vector<RoomChange> rooms;
    std::vector<TimelineEvent> timeline;  // every timeline event of the answer, in order, duplicates too
    std::vector<nlohmann::json> to_device;
    std::vector<std::string> account_data_types;  // global account data that changed
    // Encrypted rooms with members that joined, left or were invited.
    std::vector<std::pair<std::string, std::vector<std::string>>> member_changes;
    // The content of every m.receipt of joined rooms, by room, in answer order.
    std::vector<std::pair<std::string, nlohmann::json>> receipts;
};

// Writes the answer to the store and, once it has committed, the changed rooms into `rooms`.
store::StoreResult<SyncOutcome> process_sync_response(store::Store& store, room::Rooms& rooms,
                                                      const nlohmann::json& response,
                                                      const ProcessContext& ctx);

// A cached event decrypted later (its room key arrived after it): the cache holds the decrypted form from
// then on, and the room's latest event and unread count follow. False when the event is not cached.
store::StoreResult<bool> process_late_decryption(store::Store& store, room::Rooms& rooms,
                                                 const std::string& room_id,
                                                 const nlohmann::json& decrypted_event,
                                                 const ProcessContext& ctx,
                                                 const std::optional<Decryption>& decryption = std::nullopt);

// Stores a room's member list as /members gave it and names the room again by it.
store::StoreStatus process_member_list(store::Store& store, room::Rooms& rooms, const std::string& room_id,
                                       const std::vector<nlohmann::json>& events, const ProcessContext& ctx);

// What the server said about the room's m.room.encryption: its algorithm, or none when it has none.
store::StoreStatus process_encryption_state(store::Store& store, room::Rooms& rooms,
                                            const std::string& room_id,
                                            const std::optional<std::string>& algorithm,
                                            const ProcessContext& ctx);

}  // namespace drelt::matrix::sync
