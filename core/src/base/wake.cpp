// The notify-one wake-up: a channel per wait, so a waiter on any executor can be woken from any thread.
#include "drelt/core/base/wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drelt::core {

namespace asio = boost::asio;

void WakeNotice::notify() {
    std::lock_guard lk(m_);
    if (!waiter_) {
        pending_ = true;
        return;
    }
    // The waiter counts as woken from here on, even if its receive is being cancelled right now.
    (void)waiter_->try_send(boost::system::error_code{});
    waiter_.reset();
}

bool WakeNotice::take() {
    std::lock_guard lk(m_);
    return std::exchange(pending_, false);
}

asio::awaitable<bool> WakeNotice::wait() {
    auto mine = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lk(m_);
        if (std::exchange(pending_, false)) co_return true;
        waiter_ = mine;
    }
    std::tuple<boost::system::error_code> got = co_await mine->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!std::get<0>(got)) co_return true;
    std::lock_guard lk(m_);
    if (waiter_ == mine) {
        waiter_.reset();
    } else {
        // notify() chose this wait and sent after the receive was cancelled: keep that notice.
        pending_ = true;
    }
    co_return false;
}

}  // namespace drelt::core
