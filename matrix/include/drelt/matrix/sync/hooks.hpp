#pragma once
// Where the end-to-end machine plugs into sync processing. Every hook is optional. The first two run
// inside the store transaction of the sync answer, so what the machine writes to the crypto store commits
// together with the rooms and the sync token, or not at all.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/decryption.hpp"
#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::sync {

struct E2eeSyncChanges {
    std::vector<nlohmann::json> to_device;  // to_device.events, as received
    std::vector<std::string> devices_changed;
    std::vector<std::string> devices_left;
    std::map<std::string, std::int64_t> one_time_key_counts;
    std::optional<std::vector<std::string>> unused_fallback_key_types;  // absent when the server sent none
    std::string next_batch;
};

struct E2eeHooks {
    // Runs before any room of the answer is processed, so room keys that came as to-device events are
    // known when the timeline is decrypted. Answers the to-device events to hand on to the handlers,
    // decrypted where they were encrypted; a failure aborts the whole answer (it is fetched again).
    std::function<store::StoreResult<std::vector<nlohmann::json>>(const E2eeSyncChanges&)>
        receive_sync_changes;

    // An m.room.encrypted timeline event of a room. Answers the whole event as it should be stored and
    // shown (clear type and content; event_id, sender and origin_server_ts kept) with the verdict of its
    // decryption, or nothing when no key is at hand: the encrypted event is stored then.
    std::function<std::optional<ReceivedEvent>(const std::string& room_id, const nlohmann::json& event)>
        decrypt_room_event;

    // The same for every m.room.encrypted timeline event of an answer at once, answered in their order;
    // when set, it is used instead of the one above for the answer's timelines.
    struct Encrypted {
        const std::string& room_id;
        const nlohmann::json& event;
    };
    std::function<std::vector<std::optional<ReceivedEvent>>(const std::vector<Encrypted>&)> decrypt_room_events;

    // After the answer committed: users whose membership changed in encrypted rooms (to track devices).
    std::function<void(const std::string& room_id, const std::vector<std::string>& users)>
        room_members_changed;
};

}  // namespace drelt::matrix::sync
