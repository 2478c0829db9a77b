/*
 * Turns one /v3/sync answer into store writes, new RoomInfo values and an outcome for the service
 * to hand on. A Work object carries the state between the steps: rooms are edited as copies in
 * `changed`, and receipts are loaded once and shared. The steps run in one store batch, in an
 * order that matters: to-device events first, as they bring room keys, then account data, bulk
 * decryption and the rooms, and the sync token last. The in-memory rooms are updated after the
 * batch has succeeded, so a failure leaves them at the old state.
 */
#include "drelt/matrix/sync/process.hpp"

#include <set>

#include "../room/json_read.hpp"
#include "work.hpp"

namespace drelt::matrix::sync {
using namespace detail;
using room::detail::arr;
using room::detail::obj;
using room::detail::opt_int;
using room::detail::str;

// Hands out the working copy of a room, taken from `changed`, else from the known rooms, else made
// fresh. Edits through the reference reach the store in write_back. `is_new` is true just for the
// call that creates the room; if the same answer lists it in a second section, that call gets
// false.
room::RoomInfo& Work::info(const std::string& room_id, bool& is_new) {
    is_new = false;
    if (auto it = changed.find(room_id); it != changed.end()) return it->second;
    if (auto known = rooms.get(room_id)) return changed.emplace(room_id, std::move(*known)).first->second;
    is_new = true;
    room::RoomInfo fresh;
    fresh.room_id = room_id;
    if (auto it = direct.find(room_id); it != direct.end()) fresh.direct_targets = it->second;
    return changed.emplace(room_id, std::move(fresh)).first->second;
}

// Loads the receipts on the first call for a room and returns the same object afterwards, so
// count_unread sees what process_ephemeral applied. The pointer belongs to `w.receipts`; the
// caller must not keep it beyond the Work.
store::StoreResult<room::Receipts*> Work::receipts_of(const std::string& room_id) {
    if (auto it = receipts.find(room_id); it != receipts.end()) return &it->second;
    auto loaded = room::load_receipts(store.state(), room_id);
    if (!loaded) return fail(loaded.error());
    return &receipts.emplace(room_id, std::move(*loaded)).first->second;
}

namespace {

// An answer brings m.direct when it changed, so the stored one is the starting point. It must run
// before process_account_data, whose newer content would otherwise be overwritten.
store::StoreStatus load_direct(Work& w) {
    auto stored = w.store.state().account_data("", "m.direct");
    if (!stored) return fail(stored.error());
    if (*stored) w.direct = room::direct_targets_from(json::parse(**stored, nullptr, false));
    return {};
}

// Account-wide events are stored under an empty room id. m.direct is also kept in `w.direct`,
// where rooms created later in the answer find their targets.
store::StoreStatus process_account_data(Work& w, const json& response) {
    for (const auto& event : arr(obj(response, "account_data"), "events")) {
        const std::string type = str(event, "type");
        if (type.empty()) continue;
        const json& content = obj(event, "content");
        if (auto s = w.store.state().put_account_data("", type, content.dump()); !s) return s;
        w.out.account_data_types.push_back(type);
        if (type == "m.direct") {
            w.direct = room::direct_targets_from(content);
            w.direct_changed = true;
        }
    }
    return {};
}

// Entries that are not strings are dropped rather than failing the answer.
std::vector<std::string> string_list(const json& a) {
    std::vector<std::string> out;
    for (const auto& v : a)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Gathers what the encryption side needs and lets its hook handle it before any room is processed.
// A failing hook fails the batch, so the token stays where it was and the same answer is asked for
// again.
store::StoreStatus process_e2ee(Work& w, const json& response) {
    E2eeSyncChanges changes;
    for (const auto& e : arr(obj(response, "to_device"), "events")) changes.to_device.push_back(e);
    const json& lists = obj(response, "device_lists");
    changes.devices_changed = string_list(arr(lists, "changed"));
    changes.devices_left = string_list(arr(lists, "left"));
    for (const auto& [alg, n] : obj(response, "device_one_time_keys_count").items())
        if (n.is_number_integer()) changes.one_time_key_counts[alg] = n.get<std::int64_t>();
    // Left unset when the server sent no list: an empty list says no fallback key is unused, a
    // missing one says nothing.
    if (const json* fb = room::detail::field(response, "device_unused_fallback_key_types");
        fb && fb->is_array())
        changes.unused_fallback_key_types = string_list(*fb);
    changes.next_batch = w.out.next_batch;

    if (w.ctx.e2ee && w.ctx.e2ee->receive_sync_changes) {
        auto handed_on = w.ctx.e2ee->receive_sync_changes(changes);
        if (!handed_on) return fail(handed_on.error());
        // The hook's result takes the place of the raw events, so handlers get what it hands on;
        // without a hook they get the events as received.
        w.out.to_device = std::move(*handed_on);
    } else {
        w.out.to_device = std::move(changes.to_device);
    }
    return {};
}

// A changed m.direct moves rooms in and out of the direct chats.
void apply_direct(Work& w) {
    // The first loop looks at rooms this answer did not touch and pulls in just those whose
    // targets differ, so the rest are not written again. The second sets the targets of everything
    // in `changed`, including the rooms the first skipped. A room missing from m.direct gets an
    // empty list, which is how it stops being a direct chat.
    if (!w.direct_changed) return;
    for (const auto& known : w.rooms.list()) {
        if (w.changed.count(known.room_id)) continue;
        auto it = w.direct.find(known.room_id);
        const std::vector<std::string> targets =
            it == w.direct.end() ? std::vector<std::string>{} : it->second;
        if (targets != known.direct_targets) {
            bool is_new = false;
            w.info(known.room_id, is_new).direct_targets = targets;
        }
    }
    for (auto& [id, info] : w.changed) {
        auto it = w.direct.find(id);
        info.direct_targets = it == w.direct.end() ? std::vector<std::string>{} : it->second;
    }
}

store::StoreStatus process_rooms(Work& w, const json& response) {
    const json& rooms = obj(response, "rooms");
    const std::pair<const char*, Section> sections[] = {{"join", Section::joined},
                                                        {"leave", Section::left},
                                                        {"invite", Section::invited},
                                                        {"knock", Section::knocked}};
    // Sections run in this fixed order, and the first room that fails ends the whole answer.
    for (const auto& [key, section] : sections) {
        for (const auto& [room_id, room] : obj(rooms, key).items()) {
            const bool stripped = section == Section::invited || section == Section::knocked;
            auto s = stripped ? process_stripped_room(w, room_id, room, section)
                              : process_room(w, room_id, room, section);
            if (!s) return s;
        }
    }
    return {};
}

// The answer's encrypted timeline events in one bulk pass, before the rooms (the room keys of this answer
// are in by now).
void decrypt_timelines(Work& w, const json& response) {
    const auto* hooks = w.ctx.e2ee;
    if (!hooks || !hooks->decrypt_room_events) return;
    std::vector<E2eeHooks::Encrypted> events;
    for (const char* section : {"join", "leave"})
        for (const auto& [room_id, room] : obj(obj(response, "rooms"), section).items())
            for (const auto& e : arr(obj(room, "timeline"), "events"))
                if (str(e, "type") == "m.room.encrypted") events.push_back({room_id, e});
    if (events.empty()) return;
    auto clear = hooks->decrypt_room_events(events);
    // The results are matched to the events by position, and the hook may return fewer than it was
    // given. An event without a result gets no entry, so decrypted() falls back to the
    // single-event hook for it.
    for (std::size_t i = 0; i < events.size() && i < clear.size(); ++i)
        w.decrypted.emplace(&events[i].event, std::move(clear[i]));
}

// The receipts marked dirty were loaded through receipts_of, so the lookup finds them.
store::StoreStatus write_back(Work& w) {
    for (const auto& [id, info] : w.changed)
        if (auto s = w.store.state().put_room(id, to_json(info).dump()); !s) return s;
    for (const auto& [id, dirty] : w.receipts_dirty)
        if (dirty)
            if (auto s = room::save_receipts(w.store.state(), id, w.receipts.at(id)); !s) return s;
    // Stored in the same batch as the data it stands for. Were it committed apart, a crash in
    // between could skip an answer that was not stored.
    return w.store.state().set_sync_token(w.out.next_batch);
}

}  // namespace

store::StoreResult<SyncOutcome> process_sync_response(store::Store& store, room::Rooms& rooms,
                                                      const json& response, const ProcessContext& ctx) {
    Work w{store, rooms, ctx, {}, false, {}, {}, {}, {}};
    w.out.next_batch = str(response, "next_batch");
    // Refused before anything is written: without a token the next request would not know where to
    // go on.
    if (w.out.next_batch.empty())
        return store::store_fail(store::StoreErrorKind::corrupt, "the sync answer has no next_batch");

    auto status = store.batch([&]() -> store::StoreStatus {
        if (auto s = load_direct(w); !s) return s;
        if (auto s = process_e2ee(w, response); !s) return s;
        if (auto s = process_account_data(w, response); !s) return s;
        decrypt_timelines(w, response);
        if (auto s = process_rooms(w, response); !s) return s;
        apply_direct(w);
        return write_back(w);
    });
    if (!status) return fail(status.error());

    std::set<std::string> listed;
    for (const auto& c : w.out.rooms) listed.insert(c.room_id);
    // The membership is read for the RoomChange before the RoomInfo is moved into `rooms`; after
    // the loop the entries of `changed` are spent.
    for (auto& [id, info] : w.changed) {
        // Rooms changed only by the answer's m.direct.
        if (!listed.count(id)) w.out.rooms.push_back(RoomChange{id, info.membership});
        rooms.put(std::move(info));
    }
    return std::move(w.out);
}

}  // namespace drelt::matrix::sync
