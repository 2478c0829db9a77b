/*
 * Tracks commands in flight by ticket and journals those that run over the limit. begin stores a
 * start time under a new ticket, end removes it, and sweep, repeated every second by the loop that
 * run_on starts, looks for entries that are too old. One mutex guards the table and the ticket
 * counter, so these calls may come from different threads.
 */
#include "commands/command_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "base/panic.hpp"

#include "drelt/platform/escape.hpp"

namespace drelt::app {

namespace asio = boost::asio;

std::uint64_t CommandWatch::begin(std::string_view name) {
    const auto since = now_();
    std::lock_guard lk(m_);
    const std::uint64_t ticket = ++next_;
    running_.emplace(ticket, Running{std::string(name), since, false});
    return ticket;
}

void CommandWatch::end(std::uint64_t ticket) {
    std::lock_guard lk(m_);
    running_.erase(ticket);
}

std::size_t CommandWatch::sweep() {
    const auto now = now_();
    std::vector<std::string> late;
    {
        std::lock_guard lk(m_);
        for (auto& [ticket, r] : running_)
            if (!r.named && now - r.since >= limit_) {
                r.named = true;
                late.push_back(r.name);
            }
    }
    // Written after the lock goes: the journal is a component of its own.
    for (const auto& name : late)
        journal_write(true, "команда «" + name + "» не ответила за " + std::to_string(limit_.count()) + " с");
    return late.size();
}

std::size_t CommandWatch::waiting() const {
    std::lock_guard lk(m_);
    return running_.size();
}

void CommandWatch::run_on(const asio::any_io_executor& executor) {
    auto loop = [](std::weak_ptr<CommandWatch> weak, asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::steady_timer timer(ex);
        for (;;) {
            timer.expires_after(std::chrono::seconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            // The loop holds a strong reference only while it sweeps, so it does not keep the
            // watch alive; once the last owner is gone, the next tick ends it.
            auto self = weak.lock();
            if (!self) co_return;
            self->sweep();
        }
    };
    asio::co_spawn(executor, loop(weak_from_this(), executor), platform::report_escape);
}

}  // namespace drelt::app
