/*
 * Keeps the room summaries in memory, filled from the store by load and updated one at a time by
 * put. A map finds a room by id, a separate vector holds the listing order, and one mutex guards
 * both along with the version counter. Readers get copies, so they can use the result after the
 * lock is gone. The free functions at the end read and write receipts and members straight from
 * the store without touching this state.
 */
#include "drelt/matrix/room/rooms.hpp"

namespace drelt::matrix::room {

using nlohmann::json;

// Everything is built in local variables and moved in under the lock at the end. If the store
// fails, the old rooms and the version stay as they were, and no reader sees a half-filled list.
store::StoreStatus Rooms::load(store::StateStore& state) {
    auto records = state.rooms();
    if (!records) return fail(records.error());
    std::vector<std::string> order;
    std::map<std::string, RoomInfo, std::less<>> rooms;
    for (auto& rec : *records) {
        // Exceptions are off, so a broken summary gives a value that is not an object. The room is
        // still listed then, with default fields and its id.
        json j = json::parse(rec.summary, nullptr, false);
        RoomInfo info = j.is_object() ? room_info_from_json(j) : RoomInfo{};
        // The id of the record wins over the one inside the summary, so the map key and
        // info.room_id agree.
        info.room_id = rec.room_id;
        order.push_back(rec.room_id);
        rooms[rec.room_id] = std::move(info);
    }
    std::lock_guard g(mutex_);
    order_ = std::move(order);
    rooms_ = std::move(rooms);
    ++version_;
    return {};
}

std::optional<RoomInfo> Rooms::get(std::string_view room_id) const {
    std::lock_guard g(mutex_);
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return std::nullopt;
    return it->second;
}

std::vector<RoomInfo> Rooms::list() const {
    std::lock_guard g(mutex_);
    std::vector<RoomInfo> out;
    out.reserve(order_.size());
    // The lookup is not checked because load and put enter each id in both order_ and rooms_. Code
    // that removes a room must take it out of both.
    for (const auto& id : order_) out.push_back(rooms_.find(id)->second);
    return out;
}

std::vector<RoomInfo> Rooms::with_membership(Membership membership) const {
    std::lock_guard g(mutex_);
    std::vector<RoomInfo> out;
    for (const auto& id : order_) {
        const auto& info = rooms_.find(id)->second;
        if (info.membership == membership) out.push_back(info);
    }
    return out;
}

std::size_t Rooms::size() const {
    std::lock_guard g(mutex_);
    return order_.size();
}

std::uint64_t Rooms::version() const {
    std::lock_guard g(mutex_);
    return version_;
}

// A known room is replaced whole and keeps its place in the order; a new one goes to the end. The
// version rises in both cases, even if the new info equals the old.
void Rooms::put(RoomInfo info) {
    std::lock_guard g(mutex_);
    ++version_;
    auto it = rooms_.find(info.room_id);
    if (it == rooms_.end()) {
        // The id is copied here before info is moved from below.
        order_.push_back(info.room_id);
        rooms_.emplace(info.room_id, std::move(info));
    } else {
        it->second = std::move(info);
    }
}

namespace {
std::string receipts_key(std::string_view room_id) {
    return "room-receipts\x1f" + std::string(room_id);
}
}  // namespace

store::StoreResult<Receipts> load_receipts(store::StateStore& state, std::string_view room_id) {
    auto v = state.value(receipts_key(room_id));
    if (!v) return fail(v.error());
    // Nothing stored yet is a normal case and gives empty receipts, not an error.
    if (!*v) return Receipts{};
    return Receipts::from_json(json::parse(**v, nullptr, false));
}

store::StoreStatus save_receipts(store::StateStore& state, std::string_view room_id,
                                 const Receipts& receipts) {
    return state.put_value(receipts_key(room_id), receipts.to_json().dump());
}

store::StoreResult<std::vector<Member>> stored_members(store::StateStore& state, std::string_view room_id) {
    auto entries = state.state_of_type(room_id, "m.room.member");
    if (!entries) return fail(entries.error());
    std::vector<Member> out;
    for (const auto& e : *entries) {
        json event = json::parse(e.event, nullptr, false);
        // Events that yield no member are left out, so the result can be shorter than the stored
        // list.
        if (auto m = member_from_event(event)) out.push_back(std::move(*m));
    }
    return out;
}

}  // namespace drelt::matrix::room
