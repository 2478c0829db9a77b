#pragma once
// One numbered batch as the crash test writes it: every table gets a part, so a half batch would show.
#include <string>
#include <vector>

#include "drelt/matrix/store/store.hpp"

namespace drelt::matrix::store::test {

inline constexpr const char* kCrashRoom = "!crash:example.org";
inline constexpr int kEventsPerBatch = 5;

inline std::string crash_event_id(int batch, int k) {
    return "$b" + std::to_string(batch) + "e" + std::to_string(k);
}

inline std::string crash_room(int batch) {
    return "!room" + std::to_string(batch) + ":example.org";
}

inline StoreStatus write_crash_batch(Store& store, int batch) {
    return store.batch([&]() -> StoreStatus {
        std::vector<CachedEvent> events;
        // Large values make each commit span many pages, so a kill is likely to land inside one.
        const std::string padding(3000, 'x');
        for (int k = 0; k < kEventsPerBatch; ++k) {
            events.push_back({crash_event_id(batch, k),
                              "{\"batch\":" + std::to_string(batch) + ",\"pad\":\"" + padding + "\"}"});
        }
        auto added = store.events().append(kCrashRoom, events);
        if (!added) return fail(added.error());
        if (auto s = store.state().put_room(crash_room(batch), "{}"); !s) return s;
        auto queued =
            store.send_queue().enqueue(kCrashRoom, "txn" + std::to_string(batch), "m.room.message", "{}");
        if (!queued) return fail(queued.error());
        if (auto s = store.crypto().put("session", "s" + std::to_string(batch), padding); !s) return s;
        if (auto s =
                store.media().put("mxc://crash/" + std::to_string(batch), std::string(20000, 'm'), batch);
            !s) {
            return s;
        }
        return store.state().set_sync_token(std::to_string(batch));
    });
}

}  // namespace drelt::matrix::store::test
