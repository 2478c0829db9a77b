// Round trip of a trivial command (`app_version`) from the real page and back: 1,000 calls one after another,
// timed in the page, median and p99. The page's clock moves in whole milliseconds (the engine coarsens it),
// so the percentiles are whole milliseconds; the mean of the 1,000 calls is finer. Needs the test display
// (DISPLAY); prints a note and stops without one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "program_home.hpp"
#include "webdriver.hpp"

namespace {

const char* kLoop = R"JS(
const [calls, wrapped, done] = arguments;
const run = async () => {
  const m = await import('./common/journal.js');
  const call = wrapped ? () => m.invoke('app_version') : () => window.__DRELT__.invoke('app_version');
  for (let i = 0; i < 50; i++) await call();  // warm-up
  const t = [];
  const begun = performance.now();
  for (let i = 0; i < calls; i++) {
    const s = performance.now();
    await call();
    t.push(performance.now() - s);
  }
  const total = performance.now() - begun;
  t.sort((a, b) => a - b);
  return { mean: total / t.length, median: t[Math.floor(t.length / 2)], p99: t[Math.min(t.length - 1, Math.ceil(t.length * 0.99) - 1)],
           min: t[0], max: t[t.length - 1] };
};
run().then(done, (e) => done({ error: String(e) }));
)JS";

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::printf("command round trip: no DISPLAY, skipped (run under the test display)\n");
        return 0;
    }
    const drelt::bench::ProgramHome home("roundtrip");
    const drelt::shelltest::Program program = home.program();
    int status = 0;
    try {
        drelt::shelltest::WebDriver driver(program);
        for (int i = 0; i < 200 && driver.run("return !!window.__DRELT__;") != true; ++i) ::usleep(50000);
        for (bool wrapped : {false, true}) {
            auto r = driver.run_async(kLoop, nlohmann::json::array({1000, wrapped}));
            if (r.contains("error")) {
                std::printf("command round trip: %s\n", r["error"].get<std::string>().c_str());
                status = 1;
                continue;
            }
            std::printf(
                "command round trip (%s), 1000 calls: median %.0f ms, p99 %.0f ms, max %.0f ms, mean %.3f "
                "ms\n",
                wrapped ? "invoke wrapper, journalled" : "bridge", r["median"].get<double>(),
                r["p99"].get<double>(), r["max"].get<double>(), r["mean"].get<double>());
        }
    } catch (const std::exception& e) {
        std::printf("command round trip: %s\n", e.what());
        status = 1;
    }
    return status;
}
