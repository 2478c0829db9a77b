#pragma once
// The program's C heap. glibc keeps what a burst of work frees (the first sync of a large account, a key
// backup's import, a long chat read back) in its arenas for reuse, spread over every thread that worked,
// so the program stays as large as its busiest moment. A check every few seconds hands those free pages
// back to the system once the resident size has grown by a step since the last time.
#include <cstddef>
#include <functional>

namespace drelt::app::heap {

// The program's resident size in bytes, from /proc/self/statm; 0 when it cannot be read.
std::size_t resident_bytes();

// Decides when free pages go back: after the resident size grew by `step` above the size the last trim
// left. `trim` runs there (malloc_trim by default), and the size after it is the new mark.
class Trimmer {
public:
    explicit Trimmer(std::size_t step, std::function<void()> trim = {});
    // One check; true when it trimmed.
    bool check();

private:
    std::size_t step_;
    std::function<void()> trim_;
    std::size_t mark_;
};

// A check every few seconds, timed on the main loop and run by `run_off_main` (the blocking pool): a
// trim takes each arena's lock in turn and may take some milliseconds on a large heap.
void start_trimming(std::function<void(std::function<void()>)> run_off_main);

}  // namespace drelt::app::heap
