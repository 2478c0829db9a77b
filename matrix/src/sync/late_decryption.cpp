// Events whose room key came after them: the decrypted form replaces the encrypted one.
#include "../room/json_read.hpp"
#include "work.hpp"

namespace drelt::matrix::sync {
using namespace detail;
using room::detail::obj;
using room::detail::str;

// Returns false, not an error, for an event without an id, an unknown room or an event the cache
// did not replace. The RoomInfo is edited as a copy in `w` and put back into `rooms` after the
// batch succeeded, so a failed write leaves the room in memory unchanged.
store::StoreResult<bool> process_late_decryption(store::Store& store, room::Rooms& rooms,
                                                 const std::string& room_id, const json& decrypted_event,
                                                 const ProcessContext& ctx,
                                                 const std::optional<Decryption>& decryption) {
    const std::string event_id = str(decrypted_event, "event_id");
    if (event_id.empty() || !rooms.get(room_id)) return false;
    Work w{store, rooms, ctx, {}, false, {}, {}, {}, {}};
    bool replaced = false;
    auto status = store.batch([&]() -> store::StoreStatus {
        auto r = store.events().replace_event(room_id, event_id, decrypted_event.dump(), decryption);
        if (!r) return fail(r.error());
        replaced = *r;
        if (!replaced) return {};
        bool is_new = false;
        room::RoomInfo& info = w.info(room_id, is_new);
        if (info.latest && info.latest->event_id == event_id) {
            room::LatestEvent latest = room::latest_from_event(decrypted_event);
            // The sender is the same, so the name and avatar already looked up are carried over;
            // latest_from_event is given the event alone and has no member state to read them
            // from.
            latest.sender_name = info.latest->sender_name;
            latest.sender_avatar = info.latest->sender_avatar;
            info.latest = std::move(latest);
        }
        auto receipts = w.receipts_of(room_id);
        if (!receipts) return fail(receipts.error());
        // The clear form may count differently from the encrypted one, so the count is taken again
        // over the updated cache.
        auto n = count_unread(store.events(), room_id, **receipts, ctx.own_user_id, info.notification_count);
        if (!n) return fail(n.error());
        info.unread = *n;
        return store.state().put_room(room_id, to_json(info).dump());
    });
    if (!status) return fail(status.error());
    for (auto& [id, info] : w.changed) rooms.put(std::move(info));
    return replaced;
}

}  // namespace drelt::matrix::sync
