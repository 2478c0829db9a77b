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
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking() { return blocking_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    boost::asio::thread_pool blocking_;
};

}  // namespace drelt::app
