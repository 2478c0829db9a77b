// The client-side unread count: messages of others after the own read receipt, in the event cache.
#include <set>

#include "../room/json_read.hpp"
#include "drelt/matrix/room/latest_event.hpp"
#include "work.hpp"

namespace drelt::matrix::sync::detail {
using room::detail::str;

namespace {
constexpr std::size_t page = 100;
constexpr std::size_t max_scanned = 2000;  // a room that far behind shows the server's count
}  // namespace

store::StoreResult<std::uint64_t> count_unread(store::EventCache& cache, const std::string& room_id,
                                               const room::Receipts& receipts, const std::string& own_user_id,
                                               std::uint64_t server_count) {
    std::set<std::string> read;
    for (const auto& r : receipts.reads_of_user(own_user_id)) read.insert(r.event_id);

    std::uint64_t count = 0;
    std::size_t scanned = 0;
    std::optional<std::int64_t> before;
    for (;;) {
        auto items = cache.items(room_id, before, page);
        if (!items) return fail(items.error());
        if (items->empty()) return count;  // the whole history is cached: the count is exact
        for (auto it = items->rbegin(); it != items->rend(); ++it) {
            const auto* ev = std::get_if<store::CachedEvent>(&it->entry);
            // Events missing from the cache may hold unread messages the server counted.
            if (!ev || ++scanned > max_scanned) return std::max(count, server_count);
            if (read.count(ev->event_id)) return count;
            json event = json::parse(ev->json, nullptr, false);
            // Writing in a room means having read it.
            if (str(event, "sender") == own_user_id) return count;
            if (room::counts_as_unread(event, own_user_id)) ++count;
        }
        before = items->front().position;
    }
}

}  // namespace drelt::matrix::sync::detail
