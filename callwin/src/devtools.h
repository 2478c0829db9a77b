#pragma once
// A DevTools protocol client over chromium's --remote-debugging-pipe: JSON messages ended by a NUL byte,
// commands with ids whose answers are matched back, events handed on as they come.
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace devtools {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Cuts the byte stream from chromium into messages; a message may span reads, a read may hold several.
class FrameReader {
public:
    std::vector<std::string> feed(std::string_view bytes);
    bool partial() const { return !partial_.empty(); }

private:
    std::string partial_;
};

// One message as it goes on the pipe.
std::string frame(const json& message);

struct Event {
    std::string method;
    json params;
    std::string session;  // empty for the browser itself
};

// The result object of a command, or why there is none.
using Answer = win::Result<json>;
using AnswerHandler = std::function<void(Answer)>;
using EventHandler = std::function<void(const Event&)>;

class Client {
public:
    // to_browser and from_browser are our ends of the pipes that are chromium's fds 3 and 4.
    Client(int to_browser, int from_browser, std::chrono::milliseconds wait = std::chrono::seconds(10));
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void on_event(EventHandler handler) { on_event_ = std::move(handler); }

    // Sends a command; on_answer runs once, with the result, the protocol's error or a missed deadline.
    void send(const std::string& method, json params = json::object(), const std::string& session = {},
              AnswerHandler on_answer = {});
    // Sends a command and waits for its answer; events that come meanwhile go to the event handler.
    Answer call(const std::string& method, json params = json::object(), const std::string& session = {});

    // For the caller's poll loop: read when this is readable, and wake by next_deadline().
    int read_fd() const { return from_; }
    // Reads what chromium sent and dispatches it; fails once the pipe has ended or broken.
    win::Status read_available();
    // Fails every command whose answer is overdue at now.
    void expire(Clock::time_point now);
    std::optional<Clock::time_point> next_deadline() const;
    bool ended() const { return ended_; }

private:
    struct Pending {
        std::string method;
        Clock::time_point deadline;
        AnswerHandler on_answer;
    };
    void dispatch(const std::string& text);
    void fail_all(const std::string& why);
    win::Status write_all(const std::string& bytes, Clock::time_point deadline);

    int to_;
    int from_;
    std::chrono::milliseconds wait_;
    long next_id_ = 1;
    std::map<long, Pending> pending_;
    FrameReader reader_;
    EventHandler on_event_;
    bool ended_ = false;
};

// Standard Base64, as the protocol carries bodies.
std::string base64(std::string_view bytes);

}  // namespace devtools
