#pragma once
// Room state, room summaries, account data and small named values such as the sync token: what the
// room list needs after a restart before any network answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store {

namespace detail {
struct Core;
}

struct RoomRecord {
    std::string room_id;
    std::string summary;  // the room layer's own JSON (membership, name, heroes, counts ...)
};

struct StateEntry {
    std::string state_key;
    std::string event;  // the state event's JSON as received
};

class StateStore {
public:
    explicit StateStore(detail::Core& core) : core_(core) {}

    // Adds the room or replaces its summary; a room keeps its place in the list.
    StoreStatus put_room(std::string_view room_id, std::string_view summary);
    StoreResult<std::optional<std::string>> room_summary(std::string_view room_id);
    // Every room, in the order they were first stored.
    StoreResult<std::vector<RoomRecord>> rooms();
    // The room's summary, state and room account data.
    StoreStatus remove_room(std::string_view room_id);

    StoreStatus put_state(std::string_view room_id, std::string_view type, std::string_view state_key,
                          std::string_view event);
    StoreResult<std::optional<std::string>> state(std::string_view room_id, std::string_view type,
                                                  std::string_view state_key);
    // All state events of one type in a room, by state key.
    StoreResult<std::vector<StateEntry>> state_of_type(std::string_view room_id, std::string_view type);

    // An empty room id means global account data.
    StoreStatus put_account_data(std::string_view room_id, std::string_view type, std::string_view content);
    StoreResult<std::optional<std::string>> account_data(std::string_view room_id, std::string_view type);

    StoreStatus put_value(std::string_view name, std::string_view value);
    StoreResult<std::optional<std::string>> value(std::string_view name);
    StoreStatus set_sync_token(std::string_view token) { return put_value("sync_token", token); }
    StoreResult<std::optional<std::string>> sync_token() { return value("sync_token"); }

private:
    detail::Core& core_;
};

}  // namespace drelt::matrix::store
