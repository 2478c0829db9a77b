#pragma once
// The send queue's records: what it asks the server to do, how that fails, and what it reports.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "drelt/matrix/timeline/item.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::matrix::send_queue {

using json = nlohmann::json;
using Millis = std::chrono::milliseconds;

// Placeholder URIs of media waiting in the queue; their bytes live pinned in the media cache.
inline constexpr const char* placeholder_prefix = "mxc://send-queue.localhost/";

struct SendError {
    std::string message;       // readable; never holds a token
    bool recoverable = false;  // a retry may succeed: no connection, a time-out, 5xx, rate limits
    std::optional<Millis> retry_after;
};

// A failure as the queue broadcasts it.
struct SendFailure {
    std::string room_id;
    std::string txn_id;
    SendError error;
};

// Retries of recoverable failures: waits double from `first_wait` up to `max_wait`, for ever.
struct RetryPolicy {
    Millis first_wait{1'000};
    Millis max_wait{30'000};
    Millis wait_after(int failures) const;
};

enum class QueueErrorKind {
    not_found,  // no such queued event (already sent, or never queued)
    too_late,   // it is being sent right now
    store,      // the store refused; `message` says why
    invalid,    // bad input (an unreadable file, content that is not an object)
};

struct QueueError {
    QueueErrorKind kind = QueueErrorKind::store;
    std::string message;
};

template <typename T>
using QueueResult = Result<T, QueueError>;
using QueueStatus = Result<void, QueueError>;

// What the timeline of the room hears from its queue, in order.
struct QueueUpdate {
    enum class Kind { added, state, progress, content, removed };
    Kind kind = Kind::added;
    std::string txn_id;
    std::string event_type;      // added
    json content;                // added, content
    std::int64_t timestamp = 0;  // added
    timeline::SendState state;   // state, progress
};

using UpdateListener = std::function<void(const QueueUpdate&)>;

}  // namespace drelt::matrix::send_queue
