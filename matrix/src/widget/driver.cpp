/*
 * Runs the host side of a widget as one coroutine between two queues: page messages, room events
 * and to-device events go in, and texts pushed by to_page() come out through the handle. create()
 * ties a driver and a handle to the same pair of queues. run() takes one input at a time, gives it
 * to the machine and performs the resulting actions through the caller's step, whose answers may
 * add more actions before the next input is taken. It ends when the input queue is closed and
 * empty, when abort() is called, or when a step fails.
 */
#include "drelt/matrix/widget/driver.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drelt::matrix::widget {

namespace asio = boost::asio;

namespace {

// Unbounded, many senders, one receiver; a closed queue takes nothing more and ends its receiver once
// what it holds has been taken. The mutex is a leaf: nothing else is taken while it is held.
template <typename T>
class UnboundedQueue {
public:
    bool push(T item) {
        std::lock_guard g(m_);
        if (closed_) return false;
        items_.push_back(std::move(item));
        wake();
        return true;
    }
    void close() {
        std::lock_guard g(m_);
        closed_ = true;
        wake();
    }
    bool closed() const {
        std::lock_guard g(m_);
        return closed_;
    }
    std::optional<T> try_pop() {
        std::lock_guard g(m_);
        return take();
    }
    asio::awaitable<std::optional<T>> pop() {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            {
                std::lock_guard g(m_);
                // Items are looked for before the closed flag, so whatever was queued before
                // close() is still delivered.
                if (auto item = take()) co_return item;
                if (closed_) co_return std::nullopt;
                // Made on the first wait, because only the waiting coroutine knows its executor.
                // Until then wake() has nobody to wake and does nothing.
                if (!signal_) signal_ = std::make_unique<Signal>(ex, 1);
            }
            boost::system::error_code ec;
            co_await signal_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return std::nullopt;
        }
    }

private:
    using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::optional<T> take() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Holds one wake-up, so a push between the check and the wait is not lost.
    void wake() {
        // When the one slot is already full this send fails and nothing is lost: the receiver
        // rechecks the queue after each wake-up, so two pushes need only one signal.
        if (signal_) signal_->try_send(boost::system::error_code{});
    }

    mutable std::mutex m_;
    std::deque<T> items_;
    bool closed_ = false;
    std::unique_ptr<Signal> signal_;
};

}  // namespace

class InputQueue : public UnboundedQueue<Input> {};
class OutputQueue : public UnboundedQueue<std::string> {};

DriverHandle::DriverHandle(std::shared_ptr<InputQueue> in, std::shared_ptr<OutputQueue> out)
    : in_(std::move(in)), out_(std::move(out)) {}

DriverHandle::~DriverHandle() {
    // Unlike abort(), this sets no flag: run() still works through the inputs already queued,
    // while to_page() returns false from here on.
    in_->close();
    out_->close();
}

bool DriverHandle::send(std::string page_message) {
    return in_->push(Input{Input::Kind::page, std::move(page_message), {}, false});
}

asio::awaitable<std::optional<std::string>> DriverHandle::recv() { co_return co_await out_->pop(); }

std::optional<std::string> DriverHandle::try_recv() { return out_->try_pop(); }

std::pair<std::shared_ptr<WidgetDriver>, std::shared_ptr<DriverHandle>> WidgetDriver::create(
    WidgetMachine::Setup setup) {
    auto in = std::make_shared<InputQueue>();
    auto out = std::make_shared<OutputQueue>();
    std::shared_ptr<WidgetDriver> driver(new WidgetDriver(std::move(setup), in, out));
    return {driver, std::make_shared<DriverHandle>(in, out)};
}

WidgetDriver::WidgetDriver(WidgetMachine::Setup setup, std::shared_ptr<InputQueue> in,
                           std::shared_ptr<OutputQueue> out)
    : machine_(std::move(setup)), in_(std::move(in)), out_(std::move(out)) {}

void WidgetDriver::feed_room_event(nlohmann::json event) {
    in_->push(Input{Input::Kind::room_event, {}, std::move(event), false});
}

void WidgetDriver::feed_to_device(nlohmann::json event, bool encrypted) {
    in_->push(Input{Input::Kind::to_device, {}, std::move(event), encrypted});
}

void WidgetDriver::abort() {
    // Set before the close, so a run() woken by it sees the flag and drops the input still queued.
    aborted_.store(true);
    in_->close();
}

bool WidgetDriver::to_page(std::string text) { return out_->push(std::move(text)); }

asio::awaitable<Result<void, std::string>> WidgetDriver::run(Step step) {
    std::deque<Action> pending;
    for (;;) {
        while (!pending.empty()) {
            if (aborted()) co_return Result<void, std::string>{};
            Action action = std::move(pending.front());
            pending.pop_front();
            auto done = co_await step(action);
            // A failed step ends the whole run with its error, and the actions still pending are
            // dropped.
            if (!done) co_return fail(std::move(done.error()));
            // A text for the page has no host answer; the page's own response arrives later as a
            // new input.
            if (action.kind == Action::Kind::to_page) continue;
            // What the page or the server sent is any shape: one input that cannot be read is dropped, and
            // the call's driver goes on.
            try {
                for (auto& next : machine_.answered(action, std::move(*done)))
                    pending.push_back(std::move(next));
            } catch (const std::exception&) {
            }
        }
        if (aborted()) co_return Result<void, std::string>{};
        auto input = co_await in_->pop();
        // The flag is read again because abort() may have come during the wait, with pop() still
        // handing over an item.
        if (!input || aborted()) co_return Result<void, std::string>{};
        std::vector<Action> actions;
        try {
            switch (input->kind) {
                case Input::Kind::page:
                    actions = machine_.page_message(input->text);
                    break;
                case Input::Kind::room_event:
                    actions = machine_.room_event(input->event);
                    break;
                case Input::Kind::to_device:
                    actions = machine_.to_device(input->event, input->encrypted);
                    break;
            }
        } catch (const std::exception&) {
            actions.clear();
        }
        // The pending list is empty here, so one input and everything that follows from it are
        // finished before the next input is looked at.
        for (auto& a : actions) pending.push_back(std::move(a));
    }
}

}  // namespace drelt::matrix::widget
