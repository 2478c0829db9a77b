#pragma once
// The widget driver of one call page: its two unbounded message queues (the page's messages in, messages
// for the page out) and the loop that runs the widget machine, handing every action to a step of the
// caller's. Sending into the driver never waits.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "drelt/matrix/widget/machine.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::matrix::widget {

// What reaches the driver: a page message, or an event of the room or a to-device message from sync.
struct Input {
    enum class Kind { page, room_event, to_device };
    Kind kind = Kind::page;
    std::string text;
    nlohmann::json event;
    bool encrypted = false;
};

class InputQueue;
class OutputQueue;

// The two ends the call window host uses. Shared: with the last share both ends close.
class DriverHandle {
public:
    DriverHandle(std::shared_ptr<InputQueue> in, std::shared_ptr<OutputQueue> out);
    ~DriverHandle();
    DriverHandle(const DriverHandle&) = delete;
    DriverHandle& operator=(const DriverHandle&) = delete;

    // Never waits; false once the driver has ended (the message is dropped).
    bool send(std::string page_message);
    // The next message for the page, in order; none once the driver has ended and all were taken.
    boost::asio::awaitable<std::optional<std::string>> recv();
    // Without waiting.
    std::optional<std::string> try_recv();

private:
    std::shared_ptr<InputQueue> in_;
    std::shared_ptr<OutputQueue> out_;
};

class WidgetDriver {
public:
    // The driver and the handle of its ends.
    static std::pair<std::shared_ptr<WidgetDriver>, std::shared_ptr<DriverHandle>> create(WidgetMachine::Setup setup);

    // Events the driver's room and this device receive; dropped once the driver has ended.
    void feed_room_event(nlohmann::json event);
    void feed_to_device(nlohmann::json event, bool encrypted);

    // Carries out one action and says what it came to; a failure stops the run with it.
    using Step = std::function<boost::asio::awaitable<Result<Answer, std::string>>(const Action&)>;
    // Until the page's messages end (without error), a step fails, or abort().
    boost::asio::awaitable<Result<void, std::string>> run(Step step);
    // From any thread: the run ends at its next action or wait, with no error.
    void abort();
    bool aborted() const { return aborted_.load(); }

    // For a step's `to_page`: false once the page's end has closed.
    bool to_page(std::string text);

    const WidgetMachine& machine() const { return machine_; }

private:
    WidgetDriver(WidgetMachine::Setup setup, std::shared_ptr<InputQueue> in, std::shared_ptr<OutputQueue> out);

    WidgetMachine machine_;  // only inside run
    std::shared_ptr<InputQueue> in_;
    std::shared_ptr<OutputQueue> out_;
    std::atomic<bool> aborted_{false};
};

}  // namespace drelt::matrix::widget
