#pragma once
// A notify-one wake-up between threads and one waiting coroutine: a notice given while nobody waits is
// remembered (one at most) and ends the next wait at once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>

namespace drelt::core {

class WakeNotice {
public:
    // From any thread; never blocks.
    void notify();
    // Consumes a remembered notice without waiting; answers whether there was one.
    bool take();
    // Until a notice comes (a remembered one ends it at once). Answers true when it ended by a notice, false
    // when the wait was cancelled; a notice that raced the cancellation is remembered, not lost.
    boost::asio::awaitable<bool> wait();

private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex m_;
    bool pending_ = false;
    std::shared_ptr<Channel> waiter_;  // the wait under way, if any
};

}  // namespace drelt::core
