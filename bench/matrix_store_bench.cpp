// The encrypted store under load: 20,000 sealed events written and read back, 1,000 rooms listed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drelt/matrix/store/store.hpp"

using namespace drelt::matrix::store;

namespace {

// Has to be a multiple of kBatch, because `fill_events` adds only whole batches: 20,000 / 100
// makes 200 appends.
constexpr int kEvents = 20'000;
// Events per append, and also the page size when reading back.
constexpr int kBatch = 100;
constexpr int kRooms = 1'000;
constexpr const char* kRoom = "!bench:example.org";
// Only for this scratch store, which is deleted afterwards.
constexpr const char* kPassphrase = "6268b93a63c801f2c34f5c651f6e3e1dc7c5bc611b076977eb45acd397eb5a11";

// A temporary folder that lives as long as the object. Declare it before the store that uses it:
// locals are destroyed in reverse order, so the store goes before its folder is removed.
struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "drelt-bench-XXXXXX").string();
        // mkdtemp replaces the X characters inside `pattern` itself, so the path is copied only
        // after it succeeds; on failure `path` stays empty.
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~Scratch() {
        // Takes the error instead of letting a failed removal throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Despite the name it does not end the process: on failure it marks the benchmark as skipped and
// returns null, so a caller that uses the store must check for null first.
std::unique_ptr<Store> open_or_die(const std::filesystem::path& folder, benchmark::State& state) {
    auto opened = Store::open(folder, kPassphrase);
    if (!opened) {
        state.SkipWithError(describe(opened.error()).c_str());
        return nullptr;
    }
    return std::move(*opened);
}

// Builds the events numbered `first` to `first + kBatch - 1`: 100 gives $event100 to $event199.
std::vector<CachedEvent> event_batch(int first) {
    std::vector<CachedEvent> out;
    for (int i = first; i < first + kBatch; ++i) {
        // BM_FindEventById builds the same form of id for its lookups, so the two must change
        // together.
        const std::string id = "$event" + std::to_string(i) + ":example.org";
        out.push_back({id, "{\"type\":\"m.room.message\",\"event_id\":\"" + id +
                               "\",\"sender\":\"@someone:example.org\",\"origin_server_ts\":1700000000000,"
                               "\"content\":{\"msgtype\":\"m.text\",\"body\":\"message number " +
                               std::to_string(i) + " with some ordinary length text in it\"}}"});
    }
    return out;
}

// Appends all kEvents in order, one batch per call. The first failure marks the benchmark as
// skipped and stops the filling.
void fill_events(Store& store, benchmark::State& state) {
    for (int first = 0; first < kEvents; first += kBatch) {
        auto added = store.events().append(kRoom, event_batch(first));
        if (!added) {
            state.SkipWithError(describe(added.error()).c_str());
            return;
        }
    }
}

void BM_WriteSealedEvents(benchmark::State& state) {
    for (auto _ : state) {
        // Creating the folder and opening an empty store are kept out of the timing; each
        // iteration fills a fresh one.
        state.PauseTiming();
        Scratch dir;
        auto store = open_or_die(dir.path, state);
        if (!store) return;
        state.ResumeTiming();
        fill_events(*store, state);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["commits"] = kEvents / kBatch;
}
// The count is fixed at three because every iteration writes all 20,000 events.
BENCHMARK(BM_WriteSealedEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadSealedEvents(benchmark::State& state) {
    Scratch dir;
    auto store = open_or_die(dir.path, state);
    if (!store) return;
    fill_events(*store, state);
    // Adds up over all iterations, so the items figure below is not multiplied by the iteration
    // count.
    std::size_t read = 0;
    for (auto _ : state) {
        // Backwards in pages, as a timeline paginates.
        std::optional<std::int64_t> before;
        // With no position given the first page starts at the newest end. A pass over 20,000
        // events takes 200 full pages and one empty page that ends it.
        for (;;) {
            auto page = store->events().items(kRoom, before, kBatch);
            if (!page) {
                state.SkipWithError(describe(page.error()).c_str());
                return;
            }
            if (page->empty()) break;
            read += page->size();
            // The first event of a page is its oldest, so the next page ends just before it. Using
            // the last one would fetch mostly the same events again.
            before = page->front().position;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(read));
}
BENCHMARK(BM_ReadSealedEvents)->Unit(benchmark::kMillisecond);

void BM_FindEventById(benchmark::State& state) {
    Scratch dir;
    auto store = open_or_die(dir.path, state);
    if (!store) return;
    fill_events(*store, state);
    int i = 0;
    for (auto _ : state) {
        const std::string id = "$event" + std::to_string(i++ * 7919 % kEvents) + ":example.org";
        auto found = store->events().find(kRoom, id);
        // Keeps the compiler from dropping a lookup whose result is otherwise unused.
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindEventById)->Unit(benchmark::kMicrosecond);

void BM_ListRooms(benchmark::State& state) {
    Scratch dir;
    auto store = open_or_die(dir.path, state);
    if (!store) return;
    // Groups the 1,000 writes into one batch. An error from `put_room` leaves the lambda at once
    // and is reported below, before any timing starts.
    auto filled = store->batch([&]() -> StoreStatus {
        for (int i = 0; i < kRooms; ++i) {
            const std::string summary = "{\"membership\":\"join\",\"name\":\"Room " + std::to_string(i) +
                                        "\",\"heroes\":[\"@a:example.org\",\"@b:example.org\"],\"unread\":3}";
            if (auto s = store->state().put_room("!room" + std::to_string(i) + ":example.org", summary); !s)
                return s;
        }
        return {};
    });
    if (!filled) {
        state.SkipWithError(describe(filled.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto rooms = store->state().rooms();
        // The room ids are all different, so a correct list has exactly kRooms entries; a shorter
        // one would make the rate meaningless.
        if (!rooms || rooms->size() != kRooms) {
            state.SkipWithError("the room list came back incomplete");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRooms);
}
BENCHMARK(BM_ListRooms)->Unit(benchmark::kMillisecond);

void BM_OpenStore(benchmark::State& state) {
    Scratch dir;
    { auto first = open_or_die(dir.path, state); }
    // The store already exists from the open above, so creating it is not timed. Each handle is
    // destroyed at the end of its iteration, before the next open.
    for (auto _ : state) {
        auto store = open_or_die(dir.path, state);
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
