// Chat rows for 1,000 rooms built from the store: the room summaries loaded, receipts read, rows built.
#include <benchmark/benchmark.h>

#include "drelt/core/chats/rows.hpp"
#include "fixture.hpp"

namespace {

// Seeding comes before the loop and stays out of the figure. Rooms is new in each pass, so loading
// from the store is timed every time.
void RowsFromStore(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto dir = drelt::bench::scratch_dir("drelt-bench-rows");
    auto opened = drelt::matrix::store::Store::open(dir, "bench-passphrase-bench-passphrase");
    if (!opened) {
        state.SkipWithError("store did not open");
        return;
    }
    auto& store = **opened;
    drelt::bench::seed_rooms(store, count);
    for (auto _ : state) {
        drelt::matrix::room::Rooms rooms;
        (void)rooms.load(store.state());
        drelt::core::lib::RowsInput in;
        in.rooms = rooms.with_membership(drelt::matrix::room::Membership::join);
        in.own_user_id = drelt::bench::own_user;
        // A room whose receipts can't be read counts as having none, so its row is still built.
        in.receipts = [&](const std::string& room) {
            auto r = drelt::matrix::room::load_receipts(store.state(), room);
            return r ? *r : drelt::matrix::room::Receipts{};
        };
        auto rows = drelt::core::lib::build_room_rows(in);
        benchmark::DoNotOptimize(rows);
        // seed_rooms sets no membership, so this also checks that all seeded rooms come through
        // the join filter.
        if (rows.size() != static_cast<std::size_t>(count)) state.SkipWithError("rows missing");
    }
    // The store is closed before its folder goes.
    opened->reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(RowsFromStore)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
