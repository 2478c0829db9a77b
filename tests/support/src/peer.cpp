/*
 * Runs the peer as a child process and talks to it in JSON lines over two pipes, with its stderr
 * going to a log file. The constructor spawns it and waits for the ready line; call then writes a
 * numbered request and reads lines until the answer with that number comes, queueing pushed events
 * on the way. All reading goes through read_line, which keeps surplus bytes in buffer_ for the
 * next call. Errors pass through fail, which adds the end of the log. There is no locking, so one
 * Peer belongs to one thread at a time.
 */
#include "drelt/testsupport/peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "drelt/testsupport/testenv.hpp"

extern char** environ;

namespace drelt::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Holds at most `lines` lines while reading, so a long log costs little memory. A file that cannot
// be opened gives an empty string.
std::string tail_of(const std::string& path, size_t lines) {
    std::ifstream in(path);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (last.size() > lines) last.pop_front();
    }
    std::string out;
    for (auto& l : last) out += "\n  " + l;
    return out;
}

// Returns 0, or the errno of the failed write (EPIPE: the reader has gone).
int write_all(int fd, const std::string& data) {
    size_t done = 0;
    // A pipe may take only part of the data, so the loop goes on from what was written.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return errno ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

Peer::Peer(const std::string& name) : name_(name) {
    const std::string command = env("DRELT_TEST_PEER");
    const std::string dir = state_dir() + "/peers";
    ::mkdir(dir.c_str(), 0755);
    // The counter separates peers of the same name within a process, and the pid separates test
    // processes that share the folder.
    static std::atomic<int> count{0};
    log_path_ = dir + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".log";

    // A test process may ignore SIGPIPE (ours does, below); the peer starts with the default.
    ::signal(SIGPIPE, SIG_IGN);

    int to_child[2], from_child[2];
    // Close-on-exec keeps the parent's ends out of the children. A child that inherited the write
    // end of its own stdin would not see it close. The dup2 actions below give it descriptors 0
    // and 1 without the flag.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // An ignored signal stays ignored across exec, and the default set above takes effect only
    // with this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    // exec: the shell only splits the command line, so the pid is the peer's own.
    std::string line = "exec " + command;
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), line.data(), nullptr};
    int rc = posix_spawn(&pid_, "/bin/sh", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        pid_ = -1;
        throw std::runtime_error("the test peer could not be started (" + command + "): " + std::strerror(rc));
    }
    // Only the parent's ends remain open here. Had the child's stdout end stayed open too, read
    // would not report end of file when the peer exits.
    in_ = to_child[1];
    out_ = from_child[0];

    // The peer announces itself once its modules are loaded.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The deadline is fixed before the loop, so other output does not extend the 30 s. Lines that
    // are not JSON parse to a discarded value and are passed over.
    for (;;) {
        auto msg = nlohmann::json::parse(read_line(deadline), nullptr, false);
        if (msg.is_object() && msg.value("event", "") == "ready") break;
    }
}

Peer::~Peer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        // Closed stdin makes the peer stop its client and exit; give it a moment, then kill it.
        for (int i = 0; i < 20; ++i) {
            // With WNOHANG a running child gives 0. Twenty rounds of 50 ms allow it about one
            // second.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(50 * 1000);
        }
        // The blocking waitpid after SIGKILL collects the child, which would otherwise stay a
        // zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Closed last, so that a peer still writing while it shuts down does not hit a broken pipe.
    if (out_ >= 0) ::close(out_);
}

void Peer::fail(const std::string& what) {
    throw std::runtime_error("test peer '" + name_ + "': " + what + "; its log " + log_path_ + " ends:" +
                             tail_of(log_path_, 15));
}

std::string Peer::read_line(Clock::time_point deadline) {
    for (;;) {
        // Buffered lines are served before the clock is looked at. If one read brings "a\nb\n",
        // this call returns a and the next returns b without polling, even past its deadline.
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) fail("no answer in time");
        pollfd p{.fd = out_, .events = POLLIN};
        // Waits for at most a second at a time, which also keeps the value within an int; the loop
        // then checks the deadline again.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
        if (r <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means that no process holds the write end any more. An unfinished last line
        // is dropped.
        if (n <= 0) fail("it exited");
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

nlohmann::json Peer::call(nlohmann::json request, std::chrono::milliseconds timeout) {
    // Ids are not reused, so a late answer to a call that timed out is not taken for the answer to
    // a later one.
    const long id = next_id_++;
    request["id"] = id;
    // A request's own wait gets 30 s on top: 120000 raises the default 90 s to 150 s, while 60000
    // leaves it at 90 s.
    if (request.contains("timeout_ms") && request["timeout_ms"].is_number())
        timeout = std::max(timeout, std::chrono::milliseconds(request["timeout_ms"].get<long>() + 30000));
    // dump() escapes line breaks inside strings, so the added newline is the only one and ends the
    // request.
    if (int err = write_all(in_, request.dump() + "\n")) {
        if (err == EPIPE) fail("it exited before taking the request");
        fail(std::string("the request could not be sent: ") + std::strerror(err));
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string line = read_line(deadline);
        auto msg = nlohmann::json::parse(line, nullptr, false);
        if (!msg.is_object()) continue;
        // Both tests are needed: the answer to wait_event carries an "event" member as well, and
        // only its id marks it as an answer.
        if (msg.contains("event") && !msg.contains("id")) {
            events_.push_back(std::move(msg));
            continue;
        }
        if (msg.contains("id") && msg["id"].is_number_integer() && msg["id"].get<long>() == id) return msg;
    }
}

nlohmann::json Peer::must(nlohmann::json request, std::chrono::milliseconds timeout) {
    // Read before the request is moved away, for use in the error text.
    const std::string cmd = request.value("cmd", "?");
    auto answer = call(std::move(request), timeout);
    // An answer without "ok" counts as failed, and one without "error" is shown whole.
    if (!answer.value("ok", false)) fail(cmd + " failed: " + answer.value("error", answer.dump()));
    return answer;
}

// Does not read from the pipe: lines pushed after the last answer are queued only during the next
// call.
std::deque<nlohmann::json> Peer::take_events() { return std::exchange(events_, {}); }

}  // namespace drelt::testsupport
