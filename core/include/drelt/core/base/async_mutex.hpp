#pragma once
// A lock that a coroutine may hold across suspension points; waiters queue in arrival order and
// resume on their own executor.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace drelt::core {

class AsyncMutex {
public:
    // Holds the lock until destroyed or released; movable, not copyable.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();
        bool owns() const { return owner_ != nullptr; }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    // A parked coroutine, resumed by posting its handler to the handler's own executor.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume() = 0;
    };
    template <typename Handler>
    struct ParkedHandler final : Waiter {
        explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
        void resume() override {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
        }
        Handler handler;
    };
    void start_wait(std::unique_ptr<Waiter> waiter);
    void unlock();

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace drelt::core
