// Jobs shared by the caller and helper tasks of a pool.
#include "drelt/matrix/crypto/spread.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace drelt::matrix::crypto {
namespace {

// Outlives the call: a helper the pool starts late finds no job left and touches only this.
struct Shared {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* job = nullptr;
    std::atomic<std::size_t> next{0};
    // Counts finished jobs, whereas next counts those handed out; the gap is what helpers are
    // still running.
    std::atomic<std::size_t> done{0};
    std::mutex m;
    std::condition_variable all_done;

    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            // job points at the caller's function, which may be gone once all jobs are done, so it
            // must not be touched before this check.
            if (i >= count) return;
            (*job)(i);
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
                // Without the lock the notification could fall between the waiter's check and its
                // sleep, and be lost.
                std::lock_guard lk(m);
                all_done.notify_all();
            }
        }
    }
};

}  // namespace

void run_in_order(std::size_t count, const std::function<void(std::size_t)>& job) {
    for (std::size_t i = 0; i < count; ++i) job(i);
}

Spread spread_over(boost::asio::any_io_executor pool, unsigned helpers) {
    return [pool, helpers](std::size_t count, const std::function<void(std::size_t)>& job) {
        if (count < 2 || helpers == 0) return run_in_order(count, job);
        auto shared = std::make_shared<Shared>();
        shared->count = count;
        shared->job = &job;
        // The caller works too, so 3 jobs need at most 2 helpers. If the pool is busy, the caller
        // can do them all.
        const std::size_t posted = std::min<std::size_t>(helpers, count - 1);
        for (std::size_t h = 0; h < posted; ++h) boost::asio::post(pool, [shared] { shared->work(); });
        shared->work();
        std::unique_lock lk(shared->m);
        // The acquire pairs with the release in work, so the caller sees what the jobs wrote.
        shared->all_done.wait(lk, [&] { return shared->done.load(std::memory_order_acquire) == count; });
    };
}

}  // namespace drelt::matrix::crypto
