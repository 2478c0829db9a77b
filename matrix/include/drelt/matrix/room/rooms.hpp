#pragma once
// The rooms this account knows, by id: loaded from the store at start, replaced as sync answers are
// committed. Safe to read from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/room/members.hpp"
#include "drelt/matrix/room/receipts.hpp"
#include "drelt/matrix/room/room_info.hpp"
#include "drelt/matrix/store/state_store.hpp"

namespace drelt::matrix::room {

class Rooms {
public:
    // Reads every stored room summary; what was there before is dropped.
    store::StoreStatus load(store::StateStore& state);

    std::optional<RoomInfo> get(std::string_view room_id) const;
    // Every room in the order it became known.
    std::vector<RoomInfo> list() const;
    std::vector<RoomInfo> with_membership(Membership membership) const;
    std::size_t size() const;
    // Raised by every load and put: a reader that kept what it built from the rooms knows when to build again.
    std::uint64_t version() const;

    void put(RoomInfo info);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, RoomInfo, std::less<>> rooms_;
    std::uint64_t version_ = 0;
};

// Stored read receipts of a room (empty when none were stored).
store::StoreResult<Receipts> load_receipts(store::StateStore& state, std::string_view room_id);
store::StoreStatus save_receipts(store::StateStore& state, std::string_view room_id,
                                 const Receipts& receipts);

// The room's members as the local state holds them, by user id.
store::StoreResult<std::vector<Member>> stored_members(store::StateStore& state, std::string_view room_id);

}  // namespace drelt::matrix::room
