#include "drelt/core/base/async_mutex.hpp"

#include <boost/asio/post.hpp>

namespace drelt::core {

namespace asio = boost::asio;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    if (owner_) {
        AsyncMutex* owner = owner_;
        owner_ = nullptr;
        owner->unlock();
    }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::start_wait(std::unique_ptr<Waiter> waiter) {
    std::unique_lock lk(m_);
    if (!locked_) {
        locked_ = true;
        lk.unlock();
        // Resume through the waiter's executor rather than inline, so the caller's stack stays flat.
        waiter->resume();
        return;
    }
    waiters_.push_back(std::move(waiter));
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // A free lock is taken without suspending, so nothing can be left holding it unseen.
    if (auto free = try_lock()) co_return std::move(*free);
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            start_wait(std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler)));
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::unique_lock lk(m_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Ownership passes straight to the first waiter; the lock never looks free in between.
    std::unique_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    next->resume();
}

}  // namespace drelt::core
