// The sync path at the size of a large account: one initial sync answer of N rooms (each with its
// timeline window, members and receipts) processed into a fresh store, then a cold restart that loads
// every room back, and the store's size on disk. Prints figures; fails nothing.
//   bench-sync [ROOMS...]        synthetic answers in Synapse's shape (default: 500 and 1000 rooms)
//   bench-sync --answer FILE     a recorded /sync answer (for example of an account seeded by
//                                bench/seed_sync_account.py) instead
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "drelt/matrix/sync/process.hpp"

using namespace drelt::matrix;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 20'000;      // M: messages in the account
constexpr int kTimelineWindow = 20;  // what the initial sync brings per room
const std::string kMe = "@bench:localhost";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Adds up file lengths, not the disk blocks they take; subfolders are walked but add nothing
// themselves.
std::uintmax_t folder_bytes(const std::filesystem::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// Derives everything from the room number, so the same count gives the same answer. run() receives
// it as parsed JSON, and neither building nor parsing is in its figures.
json synthetic_answer(int rooms) {
    // Shares the account's messages among the rooms, capped at the window: 500 rooms would have 40
    // each and are cut to 20, 1000 rooms have exactly 20, and 4000 rooms get 5.
    const int per_room = std::min(kTimelineWindow, kEvents / rooms);
    json join = json::object();
    for (int r = 0; r < rooms; ++r) {
        // Fifty peers are shared among the rooms: rooms 3, 53 and 103 all have @peer3.
        const std::string peer = "@peer" + std::to_string(r % 50) + ":localhost";
        json state = json::array({
            {{"type", "m.room.create"},
             {"state_key", ""},
             {"sender", peer},
             {"event_id", "$c" + std::to_string(r)},
             {"origin_server_ts", 1},
             {"content", {{"room_version", "10"}}}},
            {{"type", "m.room.member"},
             {"state_key", peer},
             {"sender", peer},
             {"event_id", "$p" + std::to_string(r)},
             {"origin_server_ts", 1},
             {"content", {{"membership", "join"}, {"displayname", "Peer " + std::to_string(r % 50)}}}},
            {{"type", "m.room.member"},
             {"state_key", kMe},
             {"sender", kMe},
             {"event_id", "$j" + std::to_string(r)},
             {"origin_server_ts", 2},
             {"content", {{"membership", "join"}}}},
        });
        // Odd rooms have no name event and offer just the hero and the members to name them by, so
        // both cases are in the data.
        if (r % 2 == 0)
            state.push_back({{"type", "m.room.name"},
                             {"state_key", ""},
                             {"sender", peer},
                             {"event_id", "$n" + std::to_string(r)},
                             {"origin_server_ts", 2},
                             {"content", {{"name", "Room " + std::to_string(r)}}}});
        json events = json::array();
        // Every third message, from the first on, is the user's own: 7 of a window of 20. Each
        // room has a span of 100 for its times, so room 0 takes 1000 to 1019 and room 1 starts at
        // 1100, with no overlap.
        for (int e = 0; e < per_room; ++e)
            events.push_back({{"type", "m.room.message"},
                              {"sender", e % 3 ? peer : kMe},
                              {"event_id", "$e" + std::to_string(r) + "_" + std::to_string(e)},
                              {"origin_server_ts", 1000 + r * 100 + e},
                              {"content",
                               {{"msgtype", "m.text"},
                                {"body", "message " + std::to_string(e) + " of a benchmark room"}}}});
        // The newest event of the window, which the peer's receipt below points at; for room 7
        // with 20 messages it is $e7_19.
        const std::string last = "$e" + std::to_string(r) + "_" + std::to_string(per_room - 1);
        join["!room" + std::to_string(r) + ":localhost"] = {
            {"summary", {{"m.heroes", {peer}}, {"m.joined_member_count", 2}, {"m.invited_member_count", 0}}},
            {"state", {{"events", state}}},
            {"timeline", {{"events", events}, {"limited", true}, {"prev_batch", "t" + std::to_string(r)}}},
            {"ephemeral",
             {{"events", json::array({{{"type", "m.receipt"},
                                       {"content", {{last, {{"m.read", {{peer, {{"ts", 5}}}}}}}}}}})}}},
            {"unread_notifications", {{"notification_count", 3}, {"highlight_count", 0}}},
        };
    }
    return json{{"next_batch", "s_bench"}, {"rooms", {{"join", join}}}};
}

// Measures both halves against one folder: the answer is processed into an empty store, then the
// store is opened again and its rooms are loaded. A failure ends the run without the figures that
// would follow.
void run(const std::string& label, const json& answer) {
    std::string pattern = (std::filesystem::temp_directory_path() / "drelt-bench-sync-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and it
    // creates the folder under a name not yet in use.
    if (!mkdtemp(pattern.data())) return;
    const std::filesystem::path dir = pattern;
    // Only for this scratch store, which is deleted afterwards.
    const std::string passphrase = "9c2ce92d4fee727d7005605ab7ba5a3038063f09a3ed7c1e85778e7cde733ecd";
    std::size_t room_count = 0;
    {
        // The first store and its rooms end with this scope, so the second open below starts with
        // neither of them in memory.
        auto store = store::Store::open(dir, passphrase);
        if (!store) {
            std::cerr << "store: " << store::describe(store.error()) << "\n";
            return;
        }
        room::Rooms rooms;
        sync::ProcessContext ctx{kMe, 0, nullptr};
        const auto t0 = Clock::now();
        auto out = sync::process_sync_response(**store, rooms, answer, ctx);
        const double processing = ms_since(t0);
        if (!out) {
            std::cerr << "processing: " << store::describe(out.error()) << "\n";
            return;
        }
        room_count = rooms.size();
        std::printf("%-22s initial sync processing: %8.1f ms (%zu rooms, %zu timeline events)\n",
                    label.c_str(), processing, room_count, out->timeline.size());
    }
    // Opening the store counts as part of the restart, unlike in the first figure, where the clock
    // starts after opening.
    const auto t1 = Clock::now();
    auto store = store::Store::open(dir, passphrase);
    room::Rooms rooms;
    if (!store || !rooms.load((*store)->state())) return;
    const double restart = ms_since(t1);
    std::printf("%-22s cold restart to all rooms loaded: %8.1f ms (%zu rooms)\n", label.c_str(), restart,
                rooms.size());
    // Closed before measuring, so that anything the store writes on closing is in the size.
    store->reset();
    std::printf("%-22s store on disk: %.1f MiB\n", label.c_str(), folder_bytes(dir) / (1024.0 * 1024.0));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    // The recorded answer is read and parsed in full before run() starts its clock.
    if (argc == 3 && std::string(argv[1]) == "--answer") {
        std::ifstream in(argv[2]);
        std::stringstream text;
        text << in.rdbuf();
        run("recorded answer", json::parse(text.str()));
        return 0;
    }
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {500, 1000};
    for (int n : sizes) run(std::to_string(n) + " rooms", synthetic_answer(n));
    return 0;
}
