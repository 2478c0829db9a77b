/*
 * Turns a session into JSON text and back, and hands session changes to any number of receivers.
 * subscribe() gives each receiver its own bounded queue, while SessionChanges keeps only weak
 * pointers, so a dropped receiver's queue simply expires. publish() and close() snapshot the live
 * queues under mutex_, then visit each one under its own mutex and finish a pending wait. wait()
 * either takes a change at once or parks a waiter, which publish(), close() or a cancellation
 * later completes.
 */
#include "drelt/matrix/session.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "completion.hpp"

namespace drelt::matrix {

std::string session_to_json(const Session& s) {
    nlohmann::ordered_json j;
    j["user_id"] = s.user_id;
    j["device_id"] = s.device_id;
    j["access_token"] = s.access_token;
    if (s.refresh_token) j["refresh_token"] = *s.refresh_token;
    return j.dump();
}

// parse() is told not to throw, so malformed text comes back as a discarded value and fails the
// object check. The three keys in the loop must be non-empty strings; refresh_token may be absent
// or null, and either leaves the field unset.
MxResult<Session> session_from_json(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    // The text holds tokens: the error names what is wrong, never the content.
    if (!j.is_object()) return fail(Error::invalid("the stored session is not a JSON object"));
    Session s;
    for (auto [key, field] : {std::pair{"user_id", &s.user_id}, std::pair{"device_id", &s.device_id},
                              std::pair{"access_token", &s.access_token}}) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return fail(Error::invalid(std::string("the stored session has no ") + key));
        *field = it->get<std::string>();
    }
    if (auto it = j.find("refresh_token"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return fail(Error::invalid("the stored session's refresh_token is not text"));
        s.refresh_token = it->get<std::string>();
    }
    return s;
}

using Waiter = detail::Completion<boost::system::error_code, SessionChange>;

struct SessionChanges::Queue {
    std::mutex mutex;
    std::deque<SessionChange> changes;
    uint64_t missed = 0;
    bool closed = false;
    size_t capacity = 16;
    // Parked only after take() found nothing, under the same lock, so no change can slip in
    // between the check and the parking.
    std::optional<Waiter> waiter;
    uint64_t waiter_id = 0;

    // Takes the next change under the lock; nothing when the receiver must wait.
    std::optional<SessionChange> take() {
        // Lagged goes out ahead of the changes still queued. With capacity 16 and 18 unread
        // changes, the first 16 are queued and missed is 2, so the reader gets Lagged with 2, then
        // those 16.
        if (missed) {
            SessionChange lagged{SessionChange::Kind::Lagged, false, missed};
            missed = 0;
            return lagged;
        }
        if (!changes.empty()) {
            auto c = changes.front();
            changes.pop_front();
            return c;
        }
        // Closed is reported once the backlog is drained, and again on each later call.
        if (closed) return SessionChange{SessionChange::Kind::Closed};
        return std::nullopt;
    }

    void wake(std::unique_lock<std::mutex>& lock) {
        if (!waiter) return;
        auto next = take();
        if (!next) return;
        // The waiter is taken out and the lock released before it is called, so whatever the
        // completion runs can lock this queue again or park a new waiter.
        Waiter w = std::move(*waiter);
        waiter.reset();
        lock.unlock();
        w(boost::system::error_code(), *next);
    }
};

SessionChanges::Receiver SessionChanges::subscribe() {
    auto q = std::make_shared<Queue>();
    q->capacity = capacity_;
    std::lock_guard lock(mutex_);
    // closed_ is read in the same critical section that adds the queue, so a receiver arriving
    // around close() is either in the list close() walks or starts out closed.
    q->closed = closed_;
    std::erase_if(queues_, [](auto& w) { return w.expired(); });
    queues_.push_back(q);
    return Receiver(q);
}

void SessionChanges::publish(SessionChange change) {
    std::vector<std::shared_ptr<Queue>> targets;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        for (auto& w : queues_)
            if (auto q = w.lock()) targets.push_back(std::move(q));
    }
    for (auto& q : targets) {
        std::unique_lock lock(q->mutex);
        if (q->changes.size() >= q->capacity)
            ++q->missed;
        else
            q->changes.push_back(change);
        q->wake(lock);
    }
}

void SessionChanges::close() {
    std::vector<std::shared_ptr<Queue>> targets;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        for (auto& w : queues_)
            if (auto q = w.lock()) targets.push_back(std::move(q));
        queues_.clear();
    }
    for (auto& q : targets) {
        std::unique_lock lock(q->mutex);
        q->closed = true;
        q->wake(lock);
    }
}

// An empty result means nothing is pending yet; the end of the stream arrives as a Closed change
// instead.
std::optional<SessionChange> SessionChanges::Receiver::try_next() {
    std::lock_guard lock(queue_->mutex);
    return queue_->take();
}

asio::awaitable<SessionChange> SessionChanges::Receiver::next() {
    return wait(queue_);
}

// The queue is held from the moment next() is called, not only once the wait starts.
asio::awaitable<SessionChange> SessionChanges::Receiver::wait(std::shared_ptr<Queue> q) {
    auto executor = co_await asio::this_coro::executor;
    auto initiate = [q, executor](auto handler) {
        // Read before the handler is moved into the waiter on the next line.
        auto slot = asio::get_associated_cancellation_slot(handler);
        Waiter waiter(std::move(handler), executor);
        std::unique_lock lock(q->mutex);
        if (auto ready = q->take()) {
            lock.unlock();
            waiter(boost::system::error_code(), *ready);
            return;
        }
        // The id ties a cancellation to its own wait. If wait 1 was already completed and wait 2
        // is parked, a late cancellation of wait 1 sees waiter_id 2 and leaves the new waiter
        // alone.
        uint64_t id = ++q->waiter_id;
        q->waiter.emplace(std::move(waiter));
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Queue>(q), id](asio::cancellation_type) {
                auto me = weak.lock();
                if (!me) return;
                std::unique_lock lock(me->mutex);
                if (!me->waiter || me->waiter_id != id) return;
                Waiter w = std::move(*me->waiter);
                me->waiter.reset();
                lock.unlock();
                w(boost::system::error_code(asio::error::operation_aborted), SessionChange{});
            });
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(boost::system::error_code, SessionChange)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace drelt::matrix
