#pragma once
// Runs coroutines to completion from a test body, on an io_context with two threads of its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "drelt/testsupport/run_task.hpp"

namespace drelt::matrix::testing {

// co_spawn's futures need a default-constructible value; Result is not one.
template <typename Executor, typename T>
std::future<std::optional<T>> spawn_future(Executor ex, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(
        ex,
        [t = std::move(task)]() mutable -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        },
        boost::asio::use_future);
}

class Runtime {
public:
    explicit Runtime(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return testsupport::run_task(io_.get_executor(), std::move(task));
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace drelt::matrix::testing
