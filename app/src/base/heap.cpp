/*
 * Measures the program's resident size and gives freed heap pages back when it has grown enough. A
 * repeating main-loop timer hands one check at a time to the caller's runner, and the check trims
 * and then measures again to set the next mark. A flag shared by timer and runner keeps checks
 * from overlapping, as Trimmer has no lock of its own.
 */
#include "base/heap.hpp"

#include <glib.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace drelt::app::heap {

namespace {

constexpr std::size_t kStep = std::size_t{16} << 20;
constexpr unsigned kEverySeconds = 5;

}  // namespace

std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%lu %lu", &size, &resident) == 2;
    std::fclose(f);
    return read ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

Trimmer::Trimmer(std::size_t step, std::function<void()> trim)
    : step_(step), trim_(trim ? std::move(trim) : [] { ::malloc_trim(0); }), mark_(resident_bytes()) {}

bool Trimmer::check() {
    const std::size_t now = resident_bytes();
    // The mark follows the size down, so the unsigned subtraction below cannot wrap. With a 16 MiB
    // step, a mark of 100 MiB and a size of 80, the mark becomes 80 and the next trim comes at 96.
    if (now < mark_) mark_ = now;
    if (now == 0 || now - mark_ < step_) return false;
    trim_();
    mark_ = resident_bytes();
    return true;
}

void start_trimming(std::function<void(std::function<void()>)> run_off_main) {
    struct State {
        Trimmer trimmer{kStep};
        std::atomic<bool> busy{false};
        std::function<void(std::function<void()>)> run;
    };
    // Lives as long as the program: the main loop's timer holds it to the end.
    auto* state = new State;
    state->run = std::move(run_off_main);
    g_timeout_add_seconds(
        kEverySeconds,
        +[](gpointer p) -> gboolean {
            auto* s = static_cast<State*>(p);
            // exchange gives the old value: true means the last check has not finished, so this
            // tick is skipped and the timer goes on.
            if (s->busy.exchange(true)) return G_SOURCE_CONTINUE;
            s->run([s] {
                s->trimmer.check();
                s->busy = false;
            });
            return G_SOURCE_CONTINUE;
        },
        state);
}

}  // namespace drelt::app::heap
