#pragma once
// Tasks and loops fed by servers and members: whatever they are fed, a throw becomes one journal line
// naming what threw, never a silent end. The line names the exception's kind, never the content.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace drelt::core::guard {

// Journals an error line of `what`, a colon and the exception's kind.
void report(std::string_view what, std::exception_ptr error);

// Runs `body`; answers false when it threw (journalled under `what`).
template <typename F>
bool run(std::string_view what, F&& body) {
    try {
        std::forward<F>(body)();
        return true;
    } catch (...) {
        report(what, std::current_exception());
        return false;
    }
}

// One step of a long-running task: answers false when it threw (journalled under `what`), so the task goes
// on with its next step. A cancellation still ends the task.
boost::asio::awaitable<bool> step(std::string what, boost::asio::awaitable<void> body);

// Starts a detached task; one that ends by a throw leaves a journal line with its name.
template <typename Task>
void spawn(const boost::asio::any_io_executor& ex, std::string name, Task&& task) {
    boost::asio::co_spawn(ex, std::forward<Task>(task), [name = std::move(name)](std::exception_ptr error) {
        if (error) report("задача «" + name + "» оборвалась", error);
    });
}

}  // namespace drelt::core::guard
