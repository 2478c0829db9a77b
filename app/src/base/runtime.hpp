#pragma once
// The one async run time (core tasks and async commands) and the pool for blocking work.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace drelt::app {

class Runtime {
public:
    explicit Runtime(unsigned workers = 4, unsigned blocking = 4);
    // Stops first when `stop` has not run.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking() { return blocking_; }

    // Ends the run: no handler runs any more and the threads of both pools are joined. The io_context stays
    // until the Runtime goes, so what holds its strands and timers may go first; the handlers it still
    // queues (and what they hold) go with it.
    void stop();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    boost::asio::thread_pool blocking_;
};

}  // namespace drelt::app
