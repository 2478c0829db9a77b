// The emoji sheet in the real page: its first showing (the set fetched from the program, parsed, and its
// first tab built and laid out) beside a second sheet on the loaded set, over five fresh page loads. The
// panel stays hidden, so the figure ends at layout, before painting.
// Needs the test display (DISPLAY); prints a note and stops without one.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "median.hpp"
#include "program_home.hpp"
#include "webdriver.hpp"

namespace {

using drelt::bench::median;

const char* kShow = R"JS(
const [done] = arguments;
(async () => {
  const { Emoji } = await import('./chat/emoji.js');
  localStorage.removeItem('emoji');
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:300px;display:flex;flex-direction:column';
  host.className = 'emoji';
  document.body.appendChild(host);
  const time = async () => {
    const s = performance.now();
    if (!(await Emoji.into(host, () => {}))) throw new Error('the set did not load');
    void host.querySelector('.emoGrid').scrollHeight;
    return performance.now() - s;
  };
  const first = await time();
  const second = await time();
  done({ first, second, cells: host.querySelectorAll('.emoCell').length });
})().catch((e) => done({ error: String(e) }));
)JS";

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::printf("emoji sheet: no DISPLAY, skipped (run under the test display)\n");
        return 0;
    }
    const drelt::bench::ProgramHome home("emoji");
    const drelt::shelltest::Program program = home.program();
    int status = 0;
    try {
        drelt::shelltest::WebDriver driver(program);
        std::vector<double> first, second;
        for (int round = 0; round < 5 && status == 0; ++round) {
            if (round > 0) driver.run("location.reload();");
            for (int i = 0; i < 200 && driver.run("return !!window.__DRELT__ && document.readyState === 'complete';") != true;
                 ++i)
                ::usleep(50000);
            auto r = driver.run_async(kShow);
            if (r.contains("error")) {
                std::printf("emoji sheet: %s\n", r["error"].get<std::string>().c_str());
                status = 1;
                break;
            }
            first.push_back(r["first"].get<double>());
            second.push_back(r["second"].get<double>());
        }
        if (status == 0) {
            const double f = median(first), s = median(second);
            std::printf("emoji sheet, median of 5 page loads: first showing %.1f ms (load, parse, layout), second "
                        "%.1f ms, ratio %.1f\n",
                        f, s, s > 0 ? f / s : 0.0);
        }
    } catch (const std::exception& e) {
        std::printf("emoji sheet: %s\n", e.what());
        status = 1;
    }
    return status;
}
