#pragma once
// Runs a coroutine to its end from a test's own thread. Every result type goes through one co_spawn of a
// void task: co_spawn with use_future, made anew for each result type, was most of a test file's compile time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace drelt::testsupport {

template <typename T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// Blocks until the task has ended on the executor; what it threw is thrown here.
inline void run_void(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    std::promise<void> done;
    auto finished = done.get_future();
    // The promise lives in the handler, so nothing on this stack is touched once the wait is over.
    boost::asio::co_spawn(executor, std::move(task), [done = std::move(done)](std::exception_ptr e) mutable {
        if (e)
            done.set_exception(e);
        else
            done.set_value();
    });
    finished.get();
}

template <typename T>
T run_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        run_void(executor, std::move(task));
    } else {
        std::optional<T> out;
        run_void(executor, keep_result(std::move(task), out));
        return std::move(*out);
    }
}

}  // namespace drelt::testsupport
