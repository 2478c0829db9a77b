// open_chat over a room with 1,000 cached events: the time from the call to its first "timeline" event,
// the time until the opening has settled (its "pins" event), and how many requests the homeserver saw.
// The homeserver is a local stand-in that answers every request "not found", as a room without
// group flags or pins answers; sync is built over the stored rooms but never started.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "drelt/core/session/session.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/room/room_info.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/registry.hpp"
#include "local_server.hpp"

namespace {

using namespace drelt;
using nlohmann::json;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The room id joins the two halves of the run: fill() stores the events under it and Open::make is
// asked for the same id.
const std::string room = "!bench:hs";
const std::string me = "@me:hs";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Writes the room and its events straight into the store, so an opening finds them there although
// sync never runs.
void fill(matrix::store::Store& store) {
    matrix::room::RoomInfo info;
    info.room_id = room;
    info.name = "Замер";
    info.creation.creators = {"@alice:hs"};
    (void)store.state().put_room(room, matrix::room::to_json(info).dump());
    std::vector<matrix::store::CachedEvent> events;
    for (int i = 0; i < 1000; ++i) {
        std::string id = "$e" + std::to_string(i);
        // Every third event, starting with 0, is from our own user and the rest are from Alice.
        // Timestamps lie one minute apart, so event 2 is 120,000 ms after event 0.
        json e = {{"event_id", id},
                  {"sender", i % 3 ? "@alice:hs" : me},
                  {"type", "m.room.message"},
                  {"origin_server_ts", 1'700'000'000'000 + i * 60'000},
                  {"content", {{"msgtype", "m.text"}, {"body", "сообщение номер " + std::to_string(i)}}}};
        // Indexes ending in 9 become reactions to the event just before: $e9 reacts to $e8. That
        // target is always a message, so the store holds 900 messages and 100 reactions.
        if (i % 10 == 9) {
            e["type"] = "m.reaction";
            e["content"] = {
                {"m.relates_to",
                 {{"rel_type", "m.annotation"}, {"event_id", "$e" + std::to_string(i - 1)}, {"key", "👍"}}}};
        }
        events.push_back({id, e.dump()});
    }
    (void)store.events().append(room, events);
}

}  // namespace

int main() {
    matrix::testing::LocalServer server([](const matrix::testing::SeenRequest&) {
        return matrix::testing::matrix_error(404, "M_NOT_FOUND", "not found");
    });
    // The pid keeps runs at the same time apart; the folder is cleared first because an earlier
    // process may have had the same pid.
    const auto dir =
        std::filesystem::temp_directory_path() / ("drelt-bench-open-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::shared_ptr<matrix::store::Store> store =
        std::move(matrix::store::Store::open(dir, "00112233445566778899aabbccddeeff").value());
    fill(*store);

    asio::io_context io;
    // Without the guard, io.run() would return as soon as it found no work, and the coroutines
    // spawned later would have no thread to run on.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto client = *matrix::Client::restore(io.get_executor(), {.homeserver = server.url()},
                                           matrix::Session{me, "DEV", "bench-token", std::nullopt});
    auto sync = std::move(matrix::sync::SyncService::create(io.get_executor(), client, store).value());
    // Store, client, sync and account are made once for all rounds, so a later opening can meet
    // state left by an earlier one. The first opening is therefore printed apart from the median.
    auto account = std::make_shared<core::MatrixAccount>(client, store);
    core::MatrixAccount::Sending sending;
    sending.timelines = std::make_shared<matrix::timeline::TimelineRegistry>();
    account->set_sending(sending);

    const int rounds = 30;
    std::vector<double> first, settled;
    std::vector<std::size_t> requests;
    std::size_t items = 0;
    bool failed = false;
    for (int r = 0; r < rounds && !failed; ++r) {
        // The server's list grows over the whole run, so each round counts only what was added
        // after this point.
        const std::size_t seen_before = server.seen().size();
        // Guards the round's times and the item count, which the sink writes while the main thread
        // waits. The sink holds these locals by reference, so it must not be called after the
        // round ends.
        std::mutex m;
        std::optional<double> first_ms, pins_ms;
        std::promise<void> pins_seen;
        const auto t0 = Clock::now();
        core::OpenSink sink = [&](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lk(m);
            if (name == "timeline" && !first_ms) {
                first_ms = ms_since(t0);
                items = payload["items"].size();
            }
            // Only the first "pins" counts. A second set_value on the same promise would throw.
            if (name == "pins" && !pins_ms) {
                pins_ms = ms_since(t0);
                pins_seen.set_value();
            }
        };
        // The coroutine reaches its captures through this lambda object, so the lambda needs a
        // name that outlives the coroutine; get() below blocks until it has finished.
        auto open = [&]() -> asio::awaitable<std::shared_ptr<core::Open>> {
            auto made = co_await core::Open::make(room, sink, sync, account);
            if (!made) {
                std::fprintf(stderr, "open_chat failed: %s\n", made.error().c_str());
                co_return nullptr;
            }
            co_return std::make_shared<core::Open>(std::move(*made));
        };
        // Open::make runs on the runner thread while main waits. The times are taken in the sink,
        // so the wait itself adds nothing to them.
        auto opened = asio::co_spawn(io, open(), asio::use_future).get();
        // A null result means the error is already printed, and the wait for pins is skipped.
        if (!opened ||
            pins_seen.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            if (opened) std::fprintf(stderr, "no pins event\n");
            failed = true;
            break;
        }
        // The secure flag's read ends on its own; give it time to reach the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard lk(m);
            first.push_back(*first_ms);
            settled.push_back(*pins_ms);
        }
        // Counted after the pause, so requests sent after "pins" are included.
        requests.push_back(server.seen().size() - seen_before);
        opened->drop();
    }
    // Both exits need this: destroying a thread that was not joined ends the program. The join
    // comes before the removal so that no handler is still running when the folder goes.
    auto stop = [&] {
        work.reset();
        io.stop();
        runner.join();
        std::filesystem::remove_all(dir);
    };
    if (failed) {
        stop();
        return 1;
    }
    // Takes a copy, so sorting leaves the caller's order alone and front() still means the first
    // opening. With 30 values it picks index 15, the upper of the two middle ones.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("open_chat, 1000 cached events, %d openings:\n", rounds);
    std::printf("  first \"timeline\" (%zu items): median %.2f ms, first opening %.2f ms\n", items,
                median(first), first.front());
    std::printf("  settled (\"pins\"): median %.2f ms\n", median(settled));
    std::printf("  requests per opening: %zu (first opening), %zu (last)\n", requests.front(),
                requests.back());
    // The list is in order of arrival, so its first requests.front() entries are the first
    // opening's, provided nothing was sent before round 0.
    const auto seen = server.seen();
    for (std::size_t i = 0; i < requests.front() && i < seen.size(); ++i)
        std::printf("    %s %s\n", seen[i].method.c_str(), seen[i].target.c_str());

    stop();
    return 0;
}
