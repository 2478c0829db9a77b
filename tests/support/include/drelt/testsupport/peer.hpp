#pragma once
// The second Matrix client of the tests ($DRELT_TEST_PEER: matrix-js-sdk with Rust crypto), one child
// process per Peer, scripted with JSON lines. See tests/peers/peer.mjs for the commands.
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

namespace drelt::testsupport {

class Peer {
public:
    // Starts the peer and waits until it is ready; its log goes to $DRELT_TEST_STATE/peers/.
    explicit Peer(const std::string& name = "peer");
    ~Peer();  // ends the child (stdin closed, then SIGKILL) and reaps it
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Sends one request ({"cmd": ...}; the id is added) and returns the peer's answer, ok or not.
    // Throws when no answer comes within the time-out (at least 30 s past the request's own
    // "timeout_ms") or the peer has died.
    nlohmann::json call(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(90));

    // Like call, but throws with the peer's error text when the answer is not ok.
    nlohmann::json must(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(90));

    // Lines the peer pushed ({"event": ...}) while answers were awaited, oldest first; empties the queue.
    std::deque<nlohmann::json> take_events();

    const std::string& log_path() const { return log_path_; }

private:
    std::string read_line(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void fail(const std::string& what);

    std::string name_;
    std::string log_path_;
    pid_t pid_ = -1;
    int in_ = -1;   // the child's stdin
    int out_ = -1;  // the child's stdout
    std::string buffer_;
    long next_id_ = 1;
    std::deque<nlohmann::json> events_;
};

}  // namespace drelt::testsupport
