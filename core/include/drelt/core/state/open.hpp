#pragma once
// The record of the one open chat that the core's chat slot holds: its live timeline, what the item list
// needs, and the feed tasks that keep the page's copy current. Dropping it stops the feeds and cuts the
// timeline off from sync. chat/ builds and feeds it (chat/open_chat.hpp).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::matrix::sync {
class SyncService;
}
namespace drelt::matrix::timeline {
class Timeline;
}
namespace drelt::core::chat {
class OpenContext;
}

namespace drelt::core {

class MatrixAccount;
using OpenSink = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

namespace chat {

// Aborting sets the flag; the task checks it at each of its wait points.
struct TaskHandle {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    void abort() const { stop->store(true); }
};

// Feeds the sync service's events of one room into one timeline until it is detached.
class FeedRoute;
// Passes sync's edits and redactions of pinned messages to the pinned timeline.
class PinnedRelay;

}  // namespace chat

struct Open {
    std::string room;
    std::vector<chat::TaskHandle> tasks;
    std::shared_ptr<matrix::timeline::Timeline> timeline;
    std::shared_ptr<chat::OpenContext> context;
    std::shared_ptr<OpenSink> sink;
    std::shared_ptr<chat::FeedRoute> route;
    std::shared_ptr<matrix::timeline::Timeline> pinned;  // focused on the pinned events; none when it failed
    std::shared_ptr<chat::PinnedRelay> relay;

    Open() = default;
    explicit Open(std::string room_id) : room(std::move(room_id)) {}
    Open(Open&&) noexcept = default;
    Open& operator=(Open&& other) noexcept;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { drop(); }

    // Aborts the tasks in list order and releases the rest; safe to call twice.
    void drop();

    static boost::asio::awaitable<Result<Open, std::string>> make(
        std::string room_id, OpenSink sink, std::shared_ptr<matrix::sync::SyncService> sync,
        std::shared_ptr<MatrixAccount> account);

    // Pages back by `count` events; answers whether the room's start was reached.
    boost::asio::awaitable<Result<bool, std::string>> older(std::size_t count = 30);

    std::uint64_t route_generation_ = 0;
    std::uint64_t relay_generation_ = 0;
};

}  // namespace drelt::core
