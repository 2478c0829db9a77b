#pragma once
// A call's widget driver in the core: the capability rules, one step of the driver, the task that runs
// it, the relay that hands it the room's events and this device's to-device messages, and starting a
// call, which gives the call window host everything in one `CallLaunch`.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "drelt/core/calls/call.hpp"
#include "drelt/matrix/decryption.hpp"
#include "drelt/matrix/widget/driver.hpp"
#include "drelt/matrix/widget/element_call.hpp"

namespace drelt::core::call {

inline constexpr const char* call_page = "drelt-call://call/element-call/index.html";
inline constexpr const char* client_id = "com.dastrin.drelt.desktop";

// A decrypted event reaches the call page with what its decryption proves of its sender, under this key of
// its "unsigned" part, in the short form the timeline keeps beside the event ("signed/direct" and the like).
inline constexpr const char* verdict_key = "ru.dastrin.drelt.decryption";
nlohmann::json with_verdict(nlohmann::json event, const std::optional<matrix::Decryption>& decryption);

// Everything asked but the delayed events; journals what the page may read and send.
matrix::widget::Capabilities grant_widget_capabilities(matrix::widget::Capabilities asked);
// "права виджета: читать R (состояние: L), отправлять S".
std::string capabilities_line(const matrix::widget::Capabilities& granted);

struct CallWidget {
    group::Connected c;
    matrix::room::RoomInfo room;
    std::shared_ptr<matrix::widget::WidgetDriver> driver;
};

// One action of the widget machine: a message for the page, the capability rules, or a request to the
// homeserver on the page's behalf. A failure stops the driver.
boost::asio::awaitable<Result<matrix::widget::Answer, std::string>> run_call_widget(
    CallWidget& widget, const matrix::widget::Action& action);

// Runs the driver until it ends; journals an error stop, never an abort.
boost::asio::awaitable<void> call_widget_task(CallWidget widget);

// Hands the room's events and the to-device messages from sync to the running call's driver. The
// session run registers it once; the relay's lock is a leaf.
class CallRelay {
public:
    void attach(std::shared_ptr<matrix::widget::WidgetDriver> driver, std::string room);
    void detach(const std::shared_ptr<matrix::widget::WidgetDriver>& driver);
    void room_events(const std::string& room, std::span<const nlohmann::json> events);
    void to_device(const nlohmann::json& event);

private:
    std::mutex m_;
    std::weak_ptr<matrix::widget::WidgetDriver> driver_;
    std::string room_;
};
CallRelay& call_relay();

// The homeserver's member events of the call's room; `fresh` until the first state update read it.
struct ServerMembers {
    std::map<std::string, nlohmann::json> records;
    std::atomic<bool> fresh{true};
};
// The homeserver's /members answer as records by state key.
std::map<std::string, nlohmann::json> member_records(const nlohmann::json& answer, const std::string& room_id);

class WidgetTask {
public:
    explicit WidgetTask(std::shared_ptr<matrix::widget::WidgetDriver> driver) : driver_(std::move(driver)) {}
    void abort() { driver_->abort(); }

private:
    std::shared_ptr<matrix::widget::WidgetDriver> driver_;
};

// Everything the call window host needs for one call. Released (destroyed), it aborts the widget task,
// then clears `call_active`.
class CallLaunch {
public:
    CallLaunch() = default;
    CallLaunch(CallLaunch&& other) noexcept;
    CallLaunch& operator=(CallLaunch&& other) noexcept;
    CallLaunch(const CallLaunch&) = delete;
    CallLaunch& operator=(const CallLaunch&) = delete;
    ~CallLaunch();

    std::string url;
    std::string widget;
    std::shared_ptr<matrix::widget::DriverHandle> driver;
    std::shared_ptr<ServerMembers> members;
    std::shared_ptr<WidgetTask> task;

private:
    void release();
};

// Prepares the chat's call for the call page and starts its widget task.
boost::asio::awaitable<Result<CallLaunch, std::string>> start_call(std::shared_ptr<Core> core, std::string room_id,
                                                                  bool video);

}  // namespace drelt::core::call
