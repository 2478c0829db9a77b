#pragma once
// The call window host: finding drelt-call and the page, the call folder, starting the window with its
// pipes, the reader and writer threads, the forwarder of the widget driver's messages, and the commands
// `call_start`, `call_can` and `call_live`.
//
// Locks: the call-window lock guards the running window's sender and room only; it is held for a test, a
// copy or a replacement, never across a wait, and never together with the ring lock. The journal's lock
// may be taken inside it, never the other way round.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"
#include "commands/command.hpp"
#include "panel/call_lines.hpp"

namespace drelt::app::call {

// What the host reaches outside itself; the shell fills it at setup, tests with their own.
struct HostHooks {
    std::shared_ptr<core::Core> core;
    boost::asio::any_io_executor executor;  // the async run time
    // An event to every page, from any thread.
    std::function<void(std::string_view name, std::string payload_json)> emit;
    // Runs the function on the main thread; false when it cannot be posted.
    std::function<bool(std::function<void()>)> post_main;
    std::filesystem::path program_dir;  // empty: the running program's folder
    std::filesystem::path data_dir;     // empty: the data folder
};
void set_host_hooks(HostHooks hooks);
HostHooks host_hooks();

inline constexpr const char* not_installed = "Окно звонка не установлено.";
inline constexpr const char* not_opened = "Окно звонка не открылось.";

struct CallProgram {
    std::filesystem::path program;
    std::filesystem::path root;
};
// drelt-call in the folder, and the first of call and ../call that holds element-call/index.html.
Result<CallProgram, std::string> find_call_window(const std::filesystem::path& program_dir);
// The running program's folder, or the cause.
Result<std::filesystem::path, std::string> program_folder();

// The window's icon as kept in the program (256 × 256 RGBA PNG).
const std::string& call_icon_png();
// Writes the icon unless the file already holds exactly it; false when the write failed (cause given).
bool write_icon_if_changed(const std::filesystem::path& file, std::string& cause);

// The eight options and their values, in order.
std::vector<std::string> call_window_arguments(const std::string& url, const std::string& widget,
                                               const std::filesystem::path& root, const std::string& config,
                                               const std::filesystem::path& ca, const std::string& hosts,
                                               const std::string& title, const std::filesystem::path& icon);

// Starts the call window for the room, or brings the running one back on screen.
boost::asio::awaitable<Result<void, std::string>> open_call_window(std::string room, bool video);

// Queues a one-letter line for the running window; nothing without one.
void send_call_window_command(char letter);
// A new sender of the running window's queue; none without a window.
std::optional<LineSender> call_window_sender();
// The room of the running call window.
std::optional<std::string> live_call_room();

// The minimised-call flag: hiding the panel sent "S" and no "A" followed yet.
std::atomic<bool>& minimised_call_flag();

// May the own user start a call in the room (its error text otherwise).
boost::asio::awaitable<Result<bool, std::string>> can_start_call(std::shared_ptr<core::Core> core,
                                                                std::string room);

// Reads the window's output to its end, one line at a time.
void read_window_lines(int fd, const std::function<void(OutputLine)>& take);
// Writes queued lines and "\n" to the window's input until the queue closes or a write fails; closes fd.
void call_window_writer(std::shared_ptr<LineQueue> queue, int fd);
// The driver's messages for the page, one "T" line each, in order.
boost::asio::awaitable<void> call_window_forwarder(LineSender sender,
                                                   std::shared_ptr<matrix::widget::DriverHandle> handle,
                                                   std::shared_ptr<core::call::ServerMembers> members);
// The forwarder as a task on a strand of its own, so aborting it from another thread is posted there.
class ForwarderTask {
public:
    ForwarderTask(const boost::asio::any_io_executor& ex, LineSender sender,
                  std::shared_ptr<matrix::widget::DriverHandle> handle,
                  std::shared_ptr<core::call::ServerMembers> members);
    void abort();

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

// A death by signal counts as 128 + the signal.
int exit_code_of(int wait_status);

boost::asio::awaitable<Answer> call_start(Call& call);
boost::asio::awaitable<Answer> call_can(Call& call);
Answer call_live(Call& call);

}  // namespace drelt::app::call
