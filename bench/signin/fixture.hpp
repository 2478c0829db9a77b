/*
 * Gives each benchmark a folder of its own and fills an open store with predictable rooms. The
 * room number alone decides a room's ids, unread count, kind and last message, so two runs seed
 * the same data. The caller opens the store before seeding it, and closes it before removing the
 * folder.
 */
#pragma once
// A store holding 1,000 joined rooms, each with a latest message (every other one the user's own, read by
// the partner), as sync would have left it.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "drelt/matrix/room/room_info.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/store/store.hpp"

namespace drelt::bench {

inline const std::string own_user = "@me:bench.local";

inline std::filesystem::path scratch_dir(const std::string& name) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline void seed_rooms(matrix::store::Store& store, int count) {
    using nlohmann::json;
    for (int i = 0; i < count; ++i) {
        matrix::room::RoomInfo r;
        r.room_id = "!room" + std::to_string(i) + ":bench.local";
        r.display_name = "Комната " + std::to_string(i);
        r.joined_count = 2;
        r.recency_stamp = 1'700'000'000'000 + i;
        // Unread counts run from 0 to 6, and every third room is a direct chat. Room 6, for one,
        // is direct, has 6 unread and ends with the user's own message.
        r.unread = static_cast<std::uint64_t>(i % 7);
        if (i % 3 == 0) r.direct_targets = {"@peer" + std::to_string(i) + ":bench.local"};
        matrix::room::LatestEvent e;
        e.event_id = "$ev" + std::to_string(i);
        e.sender = i % 2 == 0 ? own_user : "@peer" + std::to_string(i) + ":bench.local";
        e.ts = *r.recency_stamp;
        e.type = "m.room.message";
        e.content = {{"msgtype", "m.text"}, {"body", "сообщение номер " + std::to_string(i) + "\nвторая строка"}};
        r.latest = e;
        (void)store.state().put_room(r.room_id, matrix::room::to_json(r).dump());
        matrix::room::Receipts receipts;
        json content;
        // The receipt names the room's latest event, so the peer has read to the end.
        content[e.event_id]["m.read"]["@peer" + std::to_string(i) + ":bench.local"] = {{"ts", e.ts}};
        receipts.apply(content);
        (void)matrix::room::save_receipts(store.state(), r.room_id, receipts);
    }
}

}  // namespace drelt::bench
