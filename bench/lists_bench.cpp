// lists::merge_snapshots over the most a lists room task loads (240 snapshots), each near the size limit
// of a snapshot: the longest a `list_act` may wait for the lists lock while a cycle merges.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drelt/core/lists/lists.hpp"
#include "drelt/core/state/core.hpp"

namespace {

using nlohmann::json;
using namespace drelt::core;

constexpr std::uint64_t now = 1'750'000'000'000;

// A shopping list of about 44,000 bytes as a snapshot: items and tombstones (archived ones among them).
lists::ListDoc near_limit(int version) {
    lists::ListDoc d;
    for (int i = 0; i < 260; ++i) {
        const std::uint64_t u = now - 86'400'000ULL + static_cast<std::uint64_t>(i) * 1000 +
                                (i % 40 == version % 40 ? static_cast<std::uint64_t>(version) : 0);
        d.items.push_back({{"id", listdata::new_id()}, {"name", "Продукт номер " + std::to_string(i)}, {"qty", 1 + i % 3},
                           {"price", i % 5 == 0 ? -1 : 10 * i}, {"done", i % 7 == 0}, {"c", u - 500}, {"u", u}});
    }
    for (int i = 0; i < 60; ++i) {
        json t = {{"id", listdata::new_id()}, {"u", now - static_cast<std::uint64_t>(i) * 3'600'000}};
        if (i % 2 == 0) {
            t["arch"] = true;
            t["it"] = {{"id", t["id"]}, {"name", "Куплено " + std::to_string(i)}, {"qty", 2}, {"done", true}};
        }
        d.gone.push_back(std::move(t));
    }
    return d;
}

struct Room {
    std::vector<lists::CollectedSnapshot> snapshots;
    lists::ListDoc local;
};

// The same list posted 240 times by two devices, a few items changed between posts, ids shared.
Room room() {
    Room r;
    const lists::ListDoc base = near_limit(0);
    for (int k = 0; k < 240; ++k) {
        lists::CollectedSnapshot s;
        s.kind = "shop";
        s.dev = k % 2 ? "phone001" : "tablet02";
        s.ts = now - static_cast<std::uint64_t>(240 - k) * 60'000;
        s.doc = base;
        for (std::size_t i = static_cast<std::size_t>(k % 40); i < s.doc.items.size(); i += 40)
            s.doc.items[i]["u"] = s.doc.items[i]["u"].get<std::uint64_t>() + static_cast<std::uint64_t>(k);
        r.snapshots.push_back(std::move(s));
    }
    r.local = base;
    return r;
}

std::shared_ptr<Core> core_with(const lists::ListDoc& local) {
    static std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "drelt-lists-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        setenv("XDG_DATA_HOME", pattern.c_str(), 1);
        return pattern;
    }();
    auto core = Core::create({});
    core->lists().state.shop = local;
    core->lists().state.user = "@me:hs";
    return core;
}

// A cycle that finds nothing new: every snapshot merged again, nothing changes.
void BM_MergeAgain(benchmark::State& state) {
    const Room r = room();
    auto core = core_with(r.local);
    lists::merge_snapshots(*core, r.snapshots, now, "@me:hs");
    const auto size = lists::fit_snapshot("shop", core->lists().state.shop, "00000000").content->dump().size();
    for (auto _ : state) benchmark::DoNotOptimize(lists::merge_snapshots(*core, r.snapshots, now, "@me:hs"));
    state.counters["snapshot_bytes"] = static_cast<double>(size);
    state.counters["snapshots"] = static_cast<double>(r.snapshots.size());
}
BENCHMARK(BM_MergeAgain)->Unit(benchmark::kMillisecond);

// The first cycle after history loaded: the local list is older, so entries change hands and the file
// is written once.
void BM_MergeFirst(benchmark::State& state) {
    const Room r = room();
    for (auto _ : state) {
        state.PauseTiming();
        auto core = core_with(r.local);
        state.ResumeTiming();
        benchmark::DoNotOptimize(lists::merge_snapshots(*core, r.snapshots, now, "@me:hs"));
    }
}
BENCHMARK(BM_MergeFirst)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
