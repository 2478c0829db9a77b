// Room state read from the server outside sync: the whole member list, the encryption state.
#include "../room/json_read.hpp"
#include "drelt/matrix/room/room_state.hpp"
#include "work.hpp"

namespace drelt::matrix::sync {
using namespace detail;
using room::detail::str;

// Stores a fetched member list and the room's updated record in one batch. A room that `rooms`
// does not hold is skipped and counts as success.
store::StoreStatus process_member_list(store::Store& store, room::Rooms& rooms, const std::string& room_id,
                                       const std::vector<json>& events, const ProcessContext& ctx) {
    Work w{store, rooms, ctx, {}, false, {}, {}, {}, {}};
    if (!rooms.get(room_id)) return {};
    auto status = store.batch([&]() -> store::StoreStatus {
        bool is_new = false;
        room::RoomInfo& info = w.info(room_id, is_new);
        for (const auto& event : events) {
            // Other event types and members without a user id are passed over without failing the
            // list.
            if (str(event, "type") != "m.room.member" || str(event, "state_key").empty()) continue;
            if (auto s =
                    store.state().put_state(room_id, "m.room.member", str(event, "state_key"), event.dump());
                !s)
                return s;
            room::apply_state_event(info, event, ctx.own_user_id);
        }
        // Comes after the last member is applied and before the room is written, so that the
        // stored record includes the refreshed name.
        if (auto s = refresh_room_name(w, info); !s) return s;
        return store.state().put_room(room_id, to_json(info).dump());
    });
    if (!status) return status;
    // Memory follows only once the batch has succeeded; a failed one leaves `rooms` as it was.
    for (auto& [id, info] : w.changed) rooms.put(std::move(info));
    return {};
}

store::StoreStatus process_encryption_state(store::Store& store, room::Rooms& rooms,
                                            const std::string& room_id,
                                            const std::optional<std::string>& algorithm,
                                            const ProcessContext& ctx) {
    Work w{store, rooms, ctx, {}, false, {}, {}, {}, {}};
    if (!rooms.get(room_id)) return {};
    bool is_new = false;
    room::RoomInfo& info = w.info(room_id, is_new);
    if (algorithm) info.encryption = *algorithm;
    // Set even without an algorithm: "asked, and none found" differs from "not asked yet". An
    // absent algorithm leaves the encryption field unchanged.
    info.encryption_known = true;
    if (auto s = store.state().put_room(room_id, to_json(info).dump()); !s) return s;
    rooms.put(std::move(info));
    return {};
}

}  // namespace drelt::matrix::sync
