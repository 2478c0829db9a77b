#pragma once
// Downloaded media by key (an mxc URI, plus a variant such as a thumbnail size), bounded in size by
// evicting what was used longest ago. Pinned entries (files of queued sends) are never evicted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store {

namespace detail {
struct Core;
}

enum class Retention { cached, pinned };

struct MediaUsage {
    std::int64_t entries = 0;
    std::int64_t bytes = 0;  // plain sizes of the cached entries, pinned ones included
};

class MediaCache {
public:
    explicit MediaCache(detail::Core& core) : core_(core) {}

    // `now_ms` is the caller's clock, so last-use order can be tested without waiting.
    StoreStatus put(std::string_view key, std::string_view bytes, std::int64_t now_ms,
                    Retention retention = Retention::cached);
    // Marks the entry as used at `now_ms`, to the minute: a read within a minute of the last one writes
    // nothing.
    StoreResult<std::optional<std::string>> get(std::string_view key, std::int64_t now_ms);
    StoreResult<bool> remove(std::string_view key);
    // A pinned entry becomes an ordinary, evictable one.
    StoreResult<bool> unpin(std::string_view key);
    StoreResult<MediaUsage> usage();
    // Drops unpinned entries, least recently used first, until the cached bytes fit in `max_bytes`.
    // Answers how many were dropped.
    StoreResult<std::int64_t> evict_to(std::int64_t max_bytes);

private:
    detail::Core& core_;
};

}  // namespace drelt::matrix::store
