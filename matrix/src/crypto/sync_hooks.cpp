// Adapter between the sync service's end-to-end hooks and the machine.
#include "drelt/matrix/crypto/sync_hooks.hpp"

namespace drelt::matrix::crypto {

// Translates between the sync service's types and the machine's. Each sync answer goes through
// to_sync_changes into the machine, and the to-device events it returns go back to the service;
// the other hooks decrypt room events, singly or in a batch, and report members whose devices
// should be tracked.
SyncChanges to_sync_changes(const sync::E2eeSyncChanges& changes) {
    SyncChanges c;
    c.to_device_events = changes.to_device;
    c.changed_users = changes.devices_changed;
    c.left_users = changes.devices_left;
    // An empty map is an answer without the field (Synapse always names signed_curve25519, zero or not).
    if (!changes.one_time_key_counts.empty()) {
        // Set before the loop, so the field counts as present even if each count in it is negative
        // and left out.
        c.one_time_key_counts.emplace();
        for (const auto& [alg, n] : changes.one_time_key_counts)
            if (n >= 0) (*c.one_time_key_counts)[alg] = static_cast<std::uint64_t>(n);
    }
    c.unused_fallback_key_types = changes.unused_fallback_key_types;
    return c;
}

// The hooks hold the machine by reference, so it must outlive them; the callback is copied.
sync::E2eeHooks make_sync_hooks(OlmMachine& machine,
                                std::function<void(std::vector<DecryptedRoomEvent>)> on_redecrypted) {
    sync::E2eeHooks hooks;
    hooks.receive_sync_changes =
        [&machine, on_redecrypted](
            const sync::E2eeSyncChanges& changes) -> store::StoreResult<std::vector<nlohmann::json>> {
        auto out = machine.receive_sync_changes(to_sync_changes(changes));
        // The service knows only store errors, so just the message of the machine's error
        // survives.
        if (!out) return store::store_fail(store::StoreErrorKind::io, out.error().message);
        // Runs before the to-device events are returned, and only if there is a callback and
        // something to report.
        if (on_redecrypted && !out->redecrypted.empty()) on_redecrypted(std::move(out->redecrypted));
        std::vector<nlohmann::json> events;
        // Whether Olm carried it is ours to say: a marker the server sent is dropped.
        for (auto& e : out->to_device) {
            if (e.event.is_object()) {
                if (e.encrypted)
                    e.event["encrypted"] = true;
                else
                    e.event.erase("encrypted");
            }
            events.push_back(std::move(e.event));
        }
        return events;
    };
    hooks.decrypt_room_event = [&machine](const std::string& room_id,
                                          const nlohmann::json& event) -> std::optional<ReceivedEvent> {
        auto d = machine.decrypt_room_event(room_id, event);
        // The reason for the failure is dropped; the service sees only that the event stays
        // undecrypted.
        if (!d) return std::nullopt;
        return ReceivedEvent{std::move(d->event), d->info.verdict()};
    };
    hooks.decrypt_room_events = [&machine](const std::vector<sync::E2eeHooks::Encrypted>& events) {
        std::vector<RoomEventRef> refs;
        refs.reserve(events.size());
        for (const auto& e : events) refs.push_back({e.room_id, e.event});
        std::vector<std::optional<ReceivedEvent>> out;
        out.reserve(events.size());
        // A failed event takes an empty slot instead of being skipped, so positions still match
        // the machine's results.
        for (auto& d : machine.decrypt_room_events(refs)) {
            if (d)
                out.emplace_back(ReceivedEvent{std::move(d->event), d->info.verdict()});
            else
                out.emplace_back();
        }
        return out;
    };
    // The room is ignored because devices are tracked by user.
    hooks.room_members_changed = [&machine](const std::string&, const std::vector<std::string>& users) {
        machine.update_tracked_users(users);
    };
    return hooks;
}

}  // namespace drelt::matrix::crypto
