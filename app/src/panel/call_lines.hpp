#pragma once
// The call window's lines as drelt handles them, free of processes and windows: the line queue that feeds
// the window's input, splitting its output into lines, the widget bridge's rewrite of the driver's
// room-state updates, and the settings texts of its command line.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/calls/call_widget.hpp"

namespace drelt::app::call {

// --- the line queue ---------------------------------------------------------------------------------

// Unbounded, many senders, one receiver; closed once the last sender is gone. Its mutex is a leaf.
class LineQueue {
public:
    // False once the receiver has gone or the queue closed.
    bool push(std::string line);
    // Waits for the next line; none once the queue is closed and empty.
    std::optional<std::string> pop();
    // The receiver stops taking lines: later pushes fail.
    void stop();

private:
    friend class LineSender;
    void add_sender();
    void drop_sender();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    std::size_t senders_ = 0;
    bool stopped_ = false;
};

// A sending end; copies count as senders of their own.
class LineSender {
public:
    LineSender() = default;
    explicit LineSender(std::shared_ptr<LineQueue> queue);
    LineSender(const LineSender& other);
    LineSender& operator=(const LineSender& other);
    LineSender(LineSender&& other) noexcept;
    LineSender& operator=(LineSender&& other) noexcept;
    ~LineSender();

    // False when the line was dropped (no receiver).
    bool send(std::string line) const;
    explicit operator bool() const { return queue_ != nullptr; }

private:
    void reset();
    std::shared_ptr<LineQueue> queue_;
};

// The receiver and a first sender.
std::pair<std::shared_ptr<LineQueue>, LineSender> make_line_queue();

// --- the window's output ----------------------------------------------------------------------------

// Every invalid UTF-8 sequence as U+FFFD, so a stray byte costs a character, never the reading.
std::string repair_utf8(std::string_view bytes);

// Cuts the output into lines: "\n" ends one, a "\r" before it goes too; a last line without "\n" counts.
class LineSplitter {
public:
    // The lines completed by these bytes.
    std::vector<std::string> feed(std::string_view bytes);
    // The unfinished last line at the end of the output, if any.
    std::optional<std::string> finish();

private:
    std::string partial_;
};

// What one output line of the window asks for.
struct OutputLine {
    enum class Kind { ignored, widget, journal };
    Kind kind = Kind::ignored;
    std::string text;
};
OutputLine read_output_line(std::string line);

// --- the widget bridge ------------------------------------------------------------------------------

// The driver's message with the homeserver's member records in place of older ones (and, on the first
// room-state update, the members it lacks); the text unchanged when there is nothing to rewrite.
std::string replace_member_records(core::call::ServerMembers& members, const std::string& text);

// The text a "T" line may carry: unchanged when it holds no line break, else compact JSON; none when it
// breaks lines and does not parse.
std::optional<std::string> page_line_text(std::string text);

// --- the command line's settings --------------------------------------------------------------------

// The host of an https address: without its scheme, port and path; an IPv6 literal without brackets.
std::string address_host(std::string_view url);
// "service host,homeserver host".
std::string service_hosts(std::string_view service_url, std::string_view homeserver_url);
// The page's configuration: the LiveKit service on the service host and the key rotation wait.
std::string call_page_config(std::string_view service_host);
// The authorities for ca.pem, joined by one "\n".
std::string call_ca_pem(const std::vector<std::string>& authorities);

}  // namespace drelt::app::call
