// Patching Element Call's script bundle (the one the build lays out), as drelt-call does once per bundle.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "patch.h"

namespace {

std::string shipped_bundle() {
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(DRELT_CALL_ROOT) / "element-call/assets")) {
        const std::string name = e.path().filename().string();
        // The name "index-.js" has 9 characters, so a longer one has something between prefix and
        // suffix. The first match in directory order wins, and that order is unspecified.
        if (name.rfind("index-", 0) == 0 && name.size() > 9 && name.substr(name.size() - 3) == ".js") {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }
    }
    return {};
}

void PatchShippedBundle(benchmark::State& state) {
    // Read once, outside the timed loop, so that the disk does not count.
    const std::string bundle = shipped_bundle();
    if (bundle.empty()) return state.SkipWithError("no bundle in the call folder");
    size_t lines = 0;
    for (auto _ : state) {
        std::string out = patch::patch_call_bundle(bundle, [&](const std::string&) { ++lines; });
        // Keeps the compiler from dropping the patched text, which nothing else uses.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle.size()));
    // Millions of bytes, not mebibytes: 2,500,000 bytes show as 2.5.
    state.counters["MB"] = static_cast<double>(bundle.size()) / 1e6;
}
BENCHMARK(PatchShippedBundle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
