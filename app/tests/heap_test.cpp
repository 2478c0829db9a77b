// The heap check: what one thread allocated and freed goes back to the system once the program has
// grown by a step, and nothing is trimmed below it.
#include "base/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using drelt::app::heap::resident_bytes;
using drelt::app::heap::Trimmer;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// 64 MiB in small blocks on a thread of its own (so in an arena of its own), written so the pages are
// resident, then freed but for one block in 64: those stay alive, as live data does among the garbage of
// a sync answer, so the arena cannot shrink by itself.
std::vector<void*> burst_on_a_thread() {
    std::vector<void*> kept;
    std::thread([&] {
        std::vector<void*> blocks;
        blocks.reserve(64 * kMiB / 1024);
        for (std::size_t used = 0; used < 64 * kMiB; used += 1024) {
            blocks.push_back(std::malloc(1000));
            std::memset(blocks.back(), 1, 1000);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i)
            if (i % 64 == 63)
                kept.push_back(blocks[i]);
            else
                std::free(blocks[i]);
    }).join();
    return kept;
}

void release(const std::vector<void*>& blocks) {
    for (void* b : blocks) std::free(b);
}

}  // namespace

TEST(Heap, FreedPagesGoBackOnceTheProgramGrewByAStep) {
    Trimmer trimmer(16 * kMiB);
    const auto kept = burst_on_a_thread();
    const std::size_t before = resident_bytes();
    ASSERT_TRUE(trimmer.check());
    EXPECT_LT(resident_bytes() + 32 * kMiB, before);
    // The size the trim left is the new mark: no second trim without new growth.
    EXPECT_FALSE(trimmer.check());
    release(kept);
}

TEST(Heap, NoTrimBelowTheStep) {
    int trims = 0;
    Trimmer trimmer(512 * kMiB, [&] { ++trims; });
    const auto kept = burst_on_a_thread();
    EXPECT_FALSE(trimmer.check());
    EXPECT_EQ(trims, 0);
    release(kept);
}
