#pragma once
// One publisher, any number of receivers, each with a bounded queue of its own: the sync service's state
// and room updates, a timeline's change batches, the send queue's failures. A receiver that falls behind
// loses the oldest items and is told how many, and never holds the publisher up; closing ends every
// receiver after what it has queued. Thread-safe; a receiver waits on its own executor.
//
// Locks: the broadcast's own mutex, then a receiver queue's; a receiver takes only its queue's.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace drelt::matrix {

template <typename T>
class Broadcast {
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Queue {
        std::mutex mutex;
        std::deque<T> items;
        std::uint64_t missed = 0;
        bool closed = false;
        // Holds one wake-up, so a publish between the check and the wait is not lost.
        std::unique_ptr<Signal> signal;

        void wake() {
            if (signal) signal->try_send(boost::system::error_code{});
        }
    };

public:
    // An item, or the count of items this receiver missed, or the end.
    struct Next {
        std::optional<T> item;
        std::uint64_t missed = 0;
        bool closed() const { return !item && missed == 0; }
        bool lagged() const { return missed > 0; }
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}

        // Waits for the next item. Cancelling the wait ends it as if the broadcast had closed.
        boost::asio::awaitable<Next> next() {
            auto ex = co_await boost::asio::this_coro::executor;
            for (;;) {
                {
                    std::lock_guard g(q_->mutex);
                    if (auto n = take()) co_return std::move(*n);
                    if (q_->closed) co_return Next{};
                    if (!q_->signal) q_->signal = std::make_unique<Signal>(ex, 1);
                }
                boost::system::error_code ec;
                co_await q_->signal->async_receive(
                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                if (ec) co_return Next{};
            }
        }
        // Until something is queued or the broadcast has closed, taking nothing: a wait that loses a race
        // with another one loses no item. Cancelling it ends it early.
        boost::asio::awaitable<void> ready() {
            auto ex = co_await boost::asio::this_coro::executor;
            for (;;) {
                {
                    std::lock_guard g(q_->mutex);
                    if (q_->missed > 0 || !q_->items.empty() || q_->closed) co_return;
                    if (!q_->signal) q_->signal = std::make_unique<Signal>(ex, 1);
                }
                boost::system::error_code ec;
                co_await q_->signal->async_receive(
                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                if (ec) co_return;
            }
        }
        // Without waiting: what is queued, the end, or nothing yet.
        std::optional<Next> try_next() {
            std::lock_guard g(q_->mutex);
            if (auto n = take()) return n;
            if (q_->closed) return Next{};
            return std::nullopt;
        }

    private:
        std::optional<Next> take() {
            if (q_->missed > 0) {
                Next n{std::nullopt, q_->missed};
                q_->missed = 0;
                return n;
            }
            if (q_->items.empty()) return std::nullopt;
            Next n{std::move(q_->items.front()), 0};
            q_->items.pop_front();
            return n;
        }
        std::shared_ptr<Queue> q_;
    };

    explicit Broadcast(std::size_t capacity = 64) : capacity_(capacity) {}
    ~Broadcast() { close(); }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // A new receiver, `first` already queued for it (the current state, for instance).
    Receiver subscribe(std::optional<T> first = std::nullopt) {
        auto q = std::make_shared<Queue>();
        if (first) q->items.push_back(std::move(*first));
        std::lock_guard g(mutex_);
        q->closed = closed_;
        std::erase_if(queues_, [](const auto& w) { return w.expired(); });
        queues_.push_back(q);
        return Receiver(std::move(q));
    }

    void publish(const T& item) {
        std::lock_guard g(mutex_);
        std::erase_if(queues_, [](const auto& w) { return w.expired(); });
        for (auto& w : queues_) {
            auto q = w.lock();
            if (!q) continue;
            std::lock_guard qg(q->mutex);
            if (q->closed) continue;
            if (q->items.size() >= capacity_) {
                q->items.pop_front();
                ++q->missed;
            }
            q->items.push_back(item);
            q->wake();
        }
    }

    void close() {
        std::lock_guard g(mutex_);
        closed_ = true;
        for (auto& w : queues_)
            if (auto q = w.lock()) {
                std::lock_guard qg(q->mutex);
                q->closed = true;
                q->wake();
            }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Queue>> queues_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace drelt::matrix
