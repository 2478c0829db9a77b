// Program start: flags, the single-instance guard on app.lock and the show channel a second launch knocks on.
#include "shell/start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "drelt/platform/escape.hpp"
#include "base/file_mask.hpp"
#include "base/panic.hpp"

namespace drelt::app::start {
namespace {

// Lets one copy run per data folder and lets later launches wake it. single_instance takes an
// flock on app.lock; the winner keeps the descriptor in lock_slot, and a loser sends this text
// through signal_show to the socket where the winner's ShowWaiter thread listens. Both ends
// compare against this one constant, and both must be given the same socket path, which
// show_socket_path derives from the data folder. The rest prepares the folder's rights, reads the
// flags and trims the page's journal lines.
constexpr std::string_view knock = "show\n";

std::string os_error(int code) {
    return std::system_category().message(code);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Holds the lock for the life of the process: set once, never closed.
int& lock_slot() {
    // The kernel drops an flock when its last descriptor closes, so the lock ends with the process
    // even after a crash. -1 means no lock is held.
    static int fd = -1;
    return fd;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // The size must stay below the array's, not equal it, so that the zeroed tail leaves a
    // terminating NUL. An empty path is refused because Linux reads an empty socket name as a
    // different kind of address.
    if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

}  // namespace

void keep_private(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    // The mask comes first, so a folder created below is private from the moment it exists.
    file_mask::make_private();
    if (data_dir.empty()) return;
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    const auto others = fs::perms::group_all | fs::perms::others_all;
    // A folder already the user's alone holds only what this mask made: no walk at every start.
    const bool opened = (fs::status(data_dir, ec).permissions() & others) != fs::perms::none;
    // The old rights were read just above; tightening the folder before reading them would hide
    // that its contents still need the walk.
    fs::permissions(data_dir, fs::perms::owner_all, ec);
    if (!opened) return;
    // Links are not followed: what they point to is not the program's to change.
    for (fs::recursive_directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Each entry has its own error code: one that cannot be read or changed is skipped, while
        // an error in `ec` ends the walk.
        std::error_code one;
        const auto st = it->symlink_status(one);
        if (one || st.type() == fs::file_type::symlink || (st.permissions() & others) == fs::perms::none)
            continue;
        // Takes away bits instead of setting a mode, so the owner's rights stay: 0644 becomes 0600
        // and 0755 becomes 0700.
        fs::permissions(it->path(), others, fs::perm_options::remove, one);
    }
}

Flags parse_flags(int argc, const char* const* argv) {
    Flags f;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i] ? argv[i] : "";
        if (a == "--after-update") f.after_update = true;
        if (a == "--show") f.show = true;
    }
    return f;
}

std::filesystem::path show_socket_path(const std::filesystem::path& data_dir) {
    // One channel per data folder, as the lock is per data folder; FNV-1a keeps the name short enough for
    // a socket address.
    std::uint64_t h = 1469598103934665603ull;
    // The path is hashed as spelled, so "/a/b" and "/a/b/" give different names; both launches
    // must spell the folder alike.
    for (unsigned char c : data_dir.native()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[40];
    std::snprintf(name, sizeof name, "drelt-show-%016llx", static_cast<unsigned long long>(h));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored, as it would depend on each launch's working directory.
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / name;
    return data_dir / name;
}

// True means the whole knock was sent; no answer is read back. MSG_NOSIGNAL turns a closed peer
// into a failed send instead of a SIGPIPE that would kill this process.
bool signal_show(const std::filesystem::path& socket_path) {
    sockaddr_un addr;
    if (!fill_address(socket_path, addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, knock.data(), knock.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(knock.size());
    ::close(fd);
    return ok;
}

Guard single_instance(const GuardOptions& o) {
    std::error_code ignored;
    std::filesystem::create_directories(o.data_dir, ignored);
    const auto lock_path = o.data_dir / "app.lock";
    // The file's presence means nothing, only the flock on it does, so an app.lock left from an
    // earlier run blocks nobody.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        journal_write(true, "одна копия: замок не открылся — " + os_error(errno));
        return Guard::go;
    }
    if (o.after_update) {
        // The new copy waits for the old one to let go and never knocks. With the defaults, 120
        // tries have 119 pauses of 250 ms between them, just under 30 s.
        for (int i = 0; i < o.update_tries; ++i) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                journal_write(false, "обновление: новая версия запустилась");
                lock_slot() = fd;
                return Guard::go;
            }
            if (i + 1 < o.update_tries) sleep_ms(o.retry_ms);
        }
        journal_write(true, "обновление: прежняя копия не закрылась за 30 с — выхожу");
        return Guard::exit;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock_slot() = fd;
        return Guard::go;
    }
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    // EWOULDBLOCK alone proves another holder. Other errors let the program run without the lock,
    // and holds_lock then answers false.
    if (err != EWOULDBLOCK) {
        journal_write(true, "одна копия: замок не взят — " + os_error(err));
        ::close(fd);
        return Guard::go;
    }
    ::close(fd);
    // Retried because the other copy can hold the lock before its socket listens. The defaults
    // give 19 pauses of 250 ms, about 4.75 s.
    for (int i = 0; i < o.show_tries; ++i) {
        if (signal_show(o.show_socket)) {
            journal_write(false, "второй запуск: панель показывает уже работающая копия");
            return Guard::exit;
        }
        if (i + 1 < o.show_tries) sleep_ms(o.retry_ms);
    }
    journal_write(true, "второй запуск: работающая копия не ответила за 5 с — выхожу");
    return Guard::exit;
}

bool holds_lock() { return lock_slot() >= 0; }

std::unique_ptr<ShowWaiter> ShowWaiter::spawn(const std::filesystem::path& socket_path,
                                              std::function<void()> on_show, bool replace_leftover) {
    std::unique_ptr<ShowWaiter> w(new ShowWaiter());
    w->path_ = socket_path;
    w->on_show_ = std::move(on_show);
    sockaddr_un addr;
    bool made = fill_address(socket_path, addr);
    if (made) {
        // A socket file left by a copy that died.
        if (replace_leftover) ::unlink(socket_path.c_str());
        w->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Kept apart from `made`: if a later step fails, the destructor must still remove the file
        // this bind created, but after a failed bind the file is not ours to remove.
        w->bound_ = w->fd_ >= 0 && ::bind(w->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // The mode is set before listen, so no connection gets through under wider rights.
        made = w->bound_ && ::chmod(socket_path.c_str(), 0600) == 0 && ::listen(w->fd_, 8) == 0 &&
               ::pipe2(w->stop_, O_CLOEXEC) == 0;
    }
    if (!made) {
        journal_write(true, "одна копия: событие не создалось");
        return nullptr;
    }
    // The thread takes the bare pointer since `w` is handed to the caller; the destructor joins
    // the thread, which keeps the pointer valid.
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    return w;
}

void ShowWaiter::run() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            journal_write(true, "одна копия: ожидание события сорвалось");
            return;
        }
        // Stopping wins over a waiting knock.
        if (fds[1].revents) return;
        // An error state on the listener would make poll return at once forever, so the thread
        // ends instead.
        if (!(fds[0].revents & POLLIN)) {
            journal_write(true, "одна копия: ожидание события сорвалось");
            return;
        }
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            journal_write(true, "одна копия: ожидание события сорвалось");
            return;
        }
        // A silent peer must not stall the channel.
        timeval tv{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[16];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        ::close(c);
        // One recv must bring exactly the five bytes; "show" without the line end is dropped in
        // silence.
        if (n == static_cast<ssize_t>(knock.size()) && std::string_view(buf, n) == knock) {
            journal_write(false, "второй запуск: показываю панель");
            // Runs on this thread, and the destructor waits for it to return.
            if (on_show_) on_show_();
        }
    }
}

ShowWaiter::~ShowWaiter() {
    // The byte wakes poll, which otherwise has no time limit. Descriptors are closed only after
    // the join, so the thread never polls a closed or reused number.
    if (stop_[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
    if (bound_) ::unlink(path_.c_str());
}

void start_core(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> start) {
    boost::asio::co_spawn(executor, std::move(start), platform::report_escape);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that is not a continuation byte starts a scalar value.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts just before the character that would exceed the count: "дом" with 2 stops at i
            // = 4 and yields the four bytes of "до". The result points into `text`, so it must not
            // outlive it.
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

Answer journal_line(Call& call) {
    // The cut view is used within this one expression, so the string it points into is still alive
    // while the journal writes.
    journal_write(false, first_chars(call.arg<std::string>("line"), 400));
    return null_reply();
}

Answer journal_error_line(Call& call) {
    journal_write(true, first_chars(call.arg<std::string>("line"), 400));
    return null_reply();
}

}  // namespace drelt::app::start
