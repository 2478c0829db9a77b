#pragma once
// The cached timeline of each room: events and gaps in order. Order lives in a plain integer position;
// event ids and bodies only inside sealed values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drelt/matrix/decryption.hpp"
#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store {

namespace detail {
struct Core;
}

struct CachedEvent {
    std::string event_id;
    std::string json;  // the event as delivered, or after decryption
    // How it was decrypted, sealed with the event; none for one that came in the clear (or was cached
    // before verdicts were kept).
    std::optional<Decryption> decryption = std::nullopt;
};

// Events the server has that the cache lacks; the token paginates backwards from here.
struct Gap {
    std::string token;
};

struct TimelineItem {
    std::int64_t position = 0;  // increases with time within a room; not contiguous
    std::variant<CachedEvent, Gap> entry;
};

class EventCache {
public:
    explicit EventCache(detail::Core& core) : core_(core) {}

    // After the newest item, oldest first. Ids already cached in the room are skipped; answers how many
    // were added.
    StoreResult<std::size_t> append(std::string_view room_id, std::span<const CachedEvent> events);
    // After the newest item: a limited sync left events out. Answers the gap's position.
    StoreResult<std::int64_t> append_gap(std::string_view room_id, std::string_view token);
    // Before the oldest item, given oldest first (backwards pagination past the start of the cache).
    StoreResult<std::size_t> prepend(std::string_view room_id, std::span<const CachedEvent> events);
    // Puts the events fetched for the gap at `position` in its place, oldest first. When the fetch did not
    // reach the items before the gap, `remaining` is the token of the gap left before the events.
    // False when no gap is at that position (nothing is changed then).
    StoreResult<bool> fill_gap(std::string_view room_id, std::int64_t position,
                               std::span<const CachedEvent> events,
                               std::optional<std::string_view> remaining);

    // Up to `limit` items in order, the newest of them just before `before` (or the newest of all).
    StoreResult<std::vector<TimelineItem>> items(std::string_view room_id, std::optional<std::int64_t> before,
                                                 std::size_t limit);
    StoreResult<std::optional<TimelineItem>> find(std::string_view room_id, std::string_view event_id);
    // A later form of a cached event (decrypted, redacted), with its verdict when decrypted. False when it
    // is not cached.
    StoreResult<bool> replace_event(std::string_view room_id, std::string_view event_id, std::string_view json,
                                    const std::optional<Decryption>& decryption = std::nullopt);
    StoreStatus clear(std::string_view room_id);

private:
    detail::Core& core_;
};

}  // namespace drelt::matrix::store
