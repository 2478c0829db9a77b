// The shell tests' channel into the running program: one line per connection, one reply line back.
#include "shell/test_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drelt::app {

// Answers one line per connection on a thread of its own, passing the line to a callback and
// sending back what it returns. spawn replaces any file at the path, then binds, listens and makes
// the stop pipe before it starts the thread; on failure it returns null and the destructor cleans
// up what was made. run handles connections one after another, so a slow callback holds up the
// next. Destruction wakes the thread through the pipe and joins it before closing descriptors.
std::unique_ptr<TestChannel> TestChannel::spawn(const std::filesystem::path& socket_path,
                                                std::function<std::string(const std::string&)> on_line) {
    std::unique_ptr<TestChannel> c(new TestChannel());
    c->path_ = socket_path;
    c->on_line_ = std::move(on_line);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = socket_path.native();
    if (s.empty() || s.size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, s.data(), s.size());
    ::unlink(s.c_str());
    c->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    c->bound_ = c->fd_ >= 0 && ::bind(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!c->bound_ || ::chmod(s.c_str(), 0600) != 0 || ::listen(c->fd_, 8) != 0 ||
        ::pipe2(c->stop_, O_CLOEXEC) != 0)
        return nullptr;
    c->thread_ = std::thread([raw = c.get()] { raw->run(); });
    return c;
}

void TestChannel::run() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Limits each recv to five seconds of silence, so an idle peer cannot hold the channel for
        // good.
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        char buf[4096];
        // Reading stops at the first line end, at one MiB, or when the peer closes, fails or goes
        // silent.
        while (line.find('\n') == std::string::npos && line.size() < (1u << 20)) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        // Bytes after the first line end are dropped. Without one, whatever arrived, even nothing,
        // still goes to the callback.
        if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
        const std::string reply = on_line_(line) + "\n";
        [[maybe_unused]] auto sent = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

TestChannel::~TestChannel() {
    if (stop_[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
    if (bound_) ::unlink(path_.c_str());
}

}  // namespace drelt::app
