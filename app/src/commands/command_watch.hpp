#pragma once
// The core commands the page is waiting on. One that has not answered within the limit is named in the
// journal, once, so a core that is stuck shows as stuck and not as an account with nothing in it.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace drelt::app {

class CommandWatch : public std::enable_shared_from_this<CommandWatch> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit CommandWatch(Clock now = std::chrono::steady_clock::now,
                          std::chrono::seconds limit = std::chrono::seconds(30))
        : now_(std::move(now)), limit_(limit) {}

    // A command started; answers its ticket for `end`.
    std::uint64_t begin(std::string_view name);
    void end(std::uint64_t ticket);
    // Names every command past the limit that was not named yet; answers how many it named.
    std::size_t sweep();
    // Sweeps every second on the executor for as long as this watch lives.
    void run_on(const boost::asio::any_io_executor& executor);

    std::size_t waiting() const;

private:
    struct Running {
        std::string name;
        std::chrono::steady_clock::time_point since;
        bool named = false;
    };
    Clock now_;
    std::chrono::seconds limit_;
    mutable std::mutex m_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Running> running_;
};

}  // namespace drelt::app
