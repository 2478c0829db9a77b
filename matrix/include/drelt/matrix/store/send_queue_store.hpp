#pragma once
// The persisted send queue: per room, in call order, each entry with its transaction id and status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store {

namespace detail {
struct Core;
}

enum class SendStatus : std::int64_t { queued = 0, sending = 1, failed = 2 };

struct QueuedEvent {
    std::int64_t order = 0;  // increases with every enqueue, never reused
    std::string room_id;
    std::string txn_id;
    std::string event_type;
    std::string content;  // the event content JSON
    SendStatus status = SendStatus::queued;
};

class SendQueueStore {
public:
    explicit SendQueueStore(detail::Core& core) : core_(core) {}

    // A transaction id already queued in the room is refused as `duplicate`. Answers the entry's order.
    StoreResult<std::int64_t> enqueue(std::string_view room_id, std::string_view txn_id,
                                      std::string_view event_type, std::string_view content);
    StoreResult<std::vector<QueuedEvent>> pending(std::string_view room_id);
    // Every room's entries, in call order.
    StoreResult<std::vector<QueuedEvent>> all();
    // Each answers false when the entry is no longer queued.
    StoreResult<bool> set_status(std::string_view room_id, std::string_view txn_id, SendStatus status);
    StoreResult<bool> replace_content(std::string_view room_id, std::string_view txn_id,
                                      std::string_view content);
    StoreResult<bool> remove(std::string_view room_id, std::string_view txn_id);
    // After a restart: entries that were being sent when the process ended go back to queued. The
    // transaction id makes a repeated send harmless on the server. Answers how many.
    StoreResult<std::int64_t> requeue_sending();

private:
    detail::Core& core_;
};

}  // namespace drelt::matrix::store
