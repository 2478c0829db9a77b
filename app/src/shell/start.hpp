#pragma once
// Program start: the command-line flags, the single-instance guard and its show channel, the journal
// commands of the page.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "commands/command.hpp"

namespace drelt::app::start {

struct Flags {
    bool after_update = false;
    bool show = false;
};
// Whole arguments only, compared exactly, anywhere on the command line.
Flags parse_flags(int argc, const char* const* argv);

// The data folder for this user alone: every file the program writes from here on is made 0600 and every
// folder 0700 (the process's file mode mask, which its helpers inherit; downloads and the programs the
// desktop starts keep the user's own, base/file_mask.hpp), and a folder an earlier version left open loses,
// with all it holds, every right of the group and of others.
void keep_private(const std::filesystem::path& data_dir);

// Where a second launch reaches the running copy of the same data folder.
std::filesystem::path show_socket_path(const std::filesystem::path& data_dir);

enum class Guard { go, exit };

struct GuardOptions {
    std::filesystem::path data_dir;
    std::filesystem::path show_socket;
    bool after_update = false;
    int update_tries = 120;
    int show_tries = 20;
    int retry_ms = 250;
};

// main::single_instance without the exit: go means this copy runs (with or without the lock held, which is
// then kept for the life of the process); exit means another copy owns the program and exit status 0 follows.
Guard single_instance(const GuardOptions& options);

// Whether this process holds app.lock.
bool holds_lock();

// A second launch's knock on the show channel; true when the running copy took it.
bool signal_show(const std::filesystem::path& socket);

// The running copy's end of the show channel: a thread that calls `on_show` for every knock.
class ShowWaiter {
public:
    ShowWaiter(const ShowWaiter&) = delete;
    ShowWaiter& operator=(const ShowWaiter&) = delete;
    // Stops the thread and removes the socket (the program's own copy lives until the process ends).
    ~ShowWaiter();
    // Journals "одна копия: событие не создалось" and answers nullptr when the channel cannot be made. A socket
    // file already there is replaced only by the lock holder: without the lock it may be a live copy's.
    static std::unique_ptr<ShowWaiter> spawn(const std::filesystem::path& socket, std::function<void()> on_show,
                                             bool replace_leftover = true);

private:
    ShowWaiter() = default;
    void run();
    int fd_ = -1;
    bool bound_ = false;  // the socket file is ours to remove
    int stop_[2] = {-1, -1};
    std::filesystem::path path_;
    std::function<void()> on_show_;
    std::thread thread_;
};

// main::start_core: the core's start, awaited once on the run time. An exception out of it is journalled as
// a panic is ("падение: "), not lost with the task.
void start_core(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> start);

// The first `count` Unicode scalar values of UTF-8 text, never cutting inside one.
std::string_view first_chars(std::string_view text, std::size_t count);

// Commands `say` and `oops`: the first 400 characters of `line` as an info or an error line.
Answer journal_line(Call& call);
Answer journal_error_line(Call& call);

}  // namespace drelt::app::start
