#pragma once
// A step of a test that must end: one that does not is a deadlock, and the process ends with the message,
// since the threads stuck in it can never be joined.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace drelt::core::test {

inline void without_deadlock(const std::string& what, std::function<void()> body,
                             std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::packaged_task<void()> task(std::move(body));
    auto done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not end\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    worker.join();
    done.get();
}

}  // namespace drelt::core::test
