/*
 * Each receiver owns its queue through a shared pointer, while the publisher keeps weak ones, so
 * dropping the last receiver of a queue ends its feed. Publishing and closing first snapshot the
 * live queues under the list lock, then lock the queues one by one, so the two kinds of lock are
 * never held together. A waiting receiver is woken through a channel in its queue and then looks
 * at the queue again.
 */
#pragma once
// One publisher, any number of receivers, each with its own bounded queue: a slow receiver loses the
// oldest values and is told how many, never holds the publisher up. Closing ends every receiver after
// what it has queued. Thread-safe; a receiver waits on its own executor.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
struct Delivery {
    enum class Kind { value, lagged, closed };
    Kind kind = Kind::closed;
    T value{};
    std::uint64_t missed = 0;  // lagged: values dropped since the last delivery
};

template <typename T>
class Broadcast {
    struct Queue {
        std::mutex mutex;
        std::deque<T> values;
        std::uint64_t missed = 0;
        bool closed = false;
        std::optional<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> wake;
    };

public:
    // Copies share one queue, so a value goes to just one of them. A default-built receiver needs
    // a queue assigned before it can be read.
    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}

        std::optional<Delivery<T>> try_next() {
            std::lock_guard lock(q_->mutex);
            return take_locked();
        }

        boost::asio::awaitable<Delivery<T>> next() {
            for (;;) {
                {
                    std::lock_guard lock(q_->mutex);
                    if (auto d = take_locked()) co_return std::move(*d);
                    // Made under the lock, so a publisher either sees the channel or has queued
                    // its value before the check above. The one buffered slot keeps a wake sent
                    // before the wait below begins.
                    if (!q_->wake) q_->wake.emplace(co_await boost::asio::this_coro::executor, 1);
                }
                co_await q_->wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
        }

    private:
        std::optional<Delivery<T>> take_locked() {
            // The loss comes first because the dropped values were older than those queued: with
            // capacity 2, publishing 1, 2, 3 delivers lagged with missed 1, then 2, then 3.
            if (q_->missed) {
                Delivery<T> d{Delivery<T>::Kind::lagged, T{}, q_->missed};
                q_->missed = 0;
                return d;
            }
            if (!q_->values.empty()) {
                Delivery<T> d{Delivery<T>::Kind::value, std::move(q_->values.front()), 0};
                q_->values.pop_front();
                return d;
            }
            if (q_->closed) return Delivery<T>{};
            return std::nullopt;
        }
        std::shared_ptr<Queue> q_;
    };

    explicit Broadcast(std::size_t capacity = 64) : capacity_(capacity) {}
    ~Broadcast() { close(); }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    Receiver subscribe() {
        auto q = std::make_shared<Queue>();
        std::lock_guard lock(mutex_);
        // Read under the list lock: a queue added during a close either copies the flag here or is
        // in the snapshot that close takes afterwards.
        q->closed = closed_;
        std::erase_if(queues_, [](const auto& w) { return w.expired(); });
        queues_.push_back(q);
        return Receiver(q);
    }

    void publish(const T& value) {
        for (auto& q : live()) {
            std::lock_guard lock(q->mutex);
            if (q->closed) continue;
            if (q->values.size() >= capacity_) {
                q->values.pop_front();
                ++q->missed;
            }
            q->values.push_back(value);
            // A full channel refuses this, harmlessly: the wake already pending makes the receiver
            // look again.
            if (q->wake) q->wake->try_send(boost::system::error_code{});
        }
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        for (auto& q : live()) {
            std::lock_guard lock(q->mutex);
            q->closed = true;
            if (q->wake) q->wake->try_send(boost::system::error_code{});
        }
    }

private:
    std::vector<std::shared_ptr<Queue>> live() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Queue>> out;
        for (auto& w : queues_)
            if (auto q = w.lock()) out.push_back(std::move(q));
        return out;
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Queue>> queues_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace drelt::matrix
