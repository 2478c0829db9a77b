// A live timeline of 1,000 cached events built from the store, and the time from send() to the local
// echo in the item stream. Figures in milliseconds.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "drelt/matrix/timeline/timeline.hpp"

namespace {

using namespace drelt::matrix;
using timeline::json;
namespace asio = boost::asio;

const std::string room = "!bench:hs";
const std::string me = "@me:hs";

// Sends nothing: the echo is what is measured.
class Silent : public send_queue::Transport {
public:
    // Fails at once without waiting for anything, so a queued message never leaves the process.
    asio::awaitable<drelt::Result<std::string, send_queue::SendError>> send_event(std::string, std::string,
                                                                                  std::string,
                                                                                  json) override {
        co_return drelt::fail(send_queue::SendError{"bench", false, std::nullopt});
    }
    asio::awaitable<drelt::Result<json, send_queue::SendError>> upload(std::string, std::string, std::string,
                                                                       send_queue::ProgressFn) override {
        co_return drelt::fail(send_queue::SendError{"bench", false, std::nullopt});
    }
};

// One store, client and queue for each benchmark call. io is declared ahead of the client and the
// queue that use its executor, so it is destroyed after them.
struct Fixture {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("drelt-bench-timeline-" + std::to_string(::getpid()));
    asio::io_context io;
    std::unique_ptr<store::Store> store;
    std::shared_ptr<Client> client;
    std::shared_ptr<send_queue::SendQueue> queue;

    Fixture() {
        // The folder is named by process id, and an id can come round again, so leftovers of an
        // earlier process are removed before opening.
        std::filesystem::remove_all(dir);
        store = std::move(store::Store::open(dir, "00112233445566778899aabbccddeeff").value());
        client = *Client::restore(io.get_executor(), {.homeserver = "http://127.0.0.1:9"},
                                  Session{me, "DEV", "bench-token", std::nullopt});
        queue = send_queue::SendQueue::create(io.get_executor(), *store, std::make_shared<Silent>(),
                                              std::make_shared<send_queue::SystemClock>());
        (void)queue->start();
        std::vector<store::CachedEvent> events;
        // Messages lie one minute apart, and every third event is the user's own. With the
        // reactions below, the 1000 events are 900 messages and 100 reactions.
        for (int i = 0; i < 1000; ++i) {
            std::string id = "$e" + std::to_string(i);
            json e = {{"event_id", id},
                      {"sender", i % 3 ? "@alice:hs" : me},
                      {"type", "m.room.message"},
                      {"origin_server_ts", 1'700'000'000'000 + i * 60'000},
                      {"content", {{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}}}};
            // Event 9 reacts to $e8 and event 19 to $e18, so the target is a message that comes
            // earlier in the list. Type and content are replaced before dump(), which turns the
            // event into the text that is cached.
            if (i % 10 == 9) {  // every tenth a reaction to the one before
                e["type"] = "m.reaction";
                e["content"] = {{"m.relates_to",
                                 {{"rel_type", "m.annotation"},
                                  {"event_id", "$e" + std::to_string(i - 1)},
                                  {"key", "+1"}}}};
            }
            events.push_back({id, e.dump()});
        }
        (void)store->events().append(room, events);
    }
    ~Fixture() {
        // The queue was made over *store, so it is stopped and let go before the store closes; the
        // folder is removed last.
        queue->stop();
        queue.reset();
        store.reset();
        std::filesystem::remove_all(dir);
    }

    // Runs the coroutine to its end on the calling thread and hands back the timeline, or null
    // when it could not be built.
    std::shared_ptr<timeline::Timeline> build() {
        auto future = asio::co_spawn(
            io,
            [this]() -> asio::awaitable<std::shared_ptr<timeline::Timeline>> {
                timeline::TimelineServices services{client, store.get(), queue, nullptr};
                timeline::TimelineSetup setup{.room_id = room, .initial_events = 1000};
                auto built = co_await timeline::Timeline::build(std::move(services), std::move(setup));
                co_return built ? *built : nullptr;
            },
            asio::use_future);
        // A run() that ends for lack of work leaves the context stopped, and the next run() would
        // return at once with the coroutine untouched. restart() makes repeated builds possible.
        io.restart();
        io.run();
        return future.get();
    }
};

void BM_BuildFromCache(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto tl = f.build();
        benchmark::DoNotOptimize(tl->items().size());
    }
}
BENCHMARK(BM_BuildFromCache)->Unit(benchmark::kMillisecond);

// Nothing runs io inside the loop, so the echo has to come from send() itself, and try_next()
// looks for it without waiting.
void BM_SendToEcho(benchmark::State& state) {
    Fixture f;
    auto tl = f.build();
    auto [items, changes] = tl->subscribe();
    for (auto _ : state) {
        auto txn = tl->send({{"msgtype", "m.text"}, {"body", "hello"}});
        auto batch = changes.try_next();  // the echo is announced before send() returns
        if (!txn || !batch) state.SkipWithError("no echo in the stream");
        // The message is cancelled and the stream drained, so the first batch of the next pass is
        // the new echo and not a leftover. Neither step is timed.
        state.PauseTiming();
        (void)f.queue->cancel(room, *txn);
        while (changes.try_next()) {
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SendToEcho)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
