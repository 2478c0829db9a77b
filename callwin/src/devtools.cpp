// The DevTools pipe client. Both pipe ends are non-blocking: every wait is the caller's poll with a deadline.
#include "devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devtools {
namespace {

using namespace std::chrono;

// Sends numbered JSON commands down one pipe and reads answers and events from another. send()
// writes a command and files its handler in pending_, where it stays until dispatch() matches the
// answer's id, expire() finds it overdue or fail_all() gives up on it. A caller polls read_fd(),
// then runs read_available() and expire(); call() runs that same loop itself until its own answer
// is in. Once ended_ is set it stays set, and further commands are refused. Handlers run inside
// these methods, so they may call back into the client.
void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The added millisecond makes up for truncation: with 0.4 ms left the count is 0, and poll would
// return at once again and again until the deadline. The cap keeps the value within an int.
int millis_until(Clock::time_point t) {
    auto left = duration_cast<milliseconds>(t - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Tenths are cut, not rounded, and a zero tenth is left out: 1550 ms gives "1,5 с", 10000 ms gives
// "10 с".
std::string seconds_text(milliseconds ms) {
    auto tenths = ms.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "," + std::to_string(tenths % 10) : "") + " с";
}

}  // namespace

// Bytes after the last NUL wait in partial_ for the next call: "a\0b" yields "a", and a following
// "c\0" yields "bc". Empty messages are skipped.
std::vector<std::string> FrameReader::feed(std::string_view bytes) {
    std::vector<std::string> messages;
    partial_.append(bytes);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\0', start)) != std::string::npos; start = end + 1)
        if (end > start) messages.push_back(partial_.substr(start, end - start));
    partial_.erase(0, start);
    return messages;
}

std::string frame(const json& message) {
    // Replacing bad UTF-8 keeps one odd byte from a page or a file name from breaking the whole pipe.
    std::string bytes = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // JSON escapes control characters inside strings, so a NUL in the data cannot be mistaken for
    // this terminator.
    bytes += '\0';
    return bytes;
}

// Takes over both descriptors; the destructor closes them.
Client::Client(int to_browser, int from_browser, milliseconds wait)
    : to_(to_browser), from_(from_browser), wait_(wait) {
    set_nonblocking(to_);
    set_nonblocking(from_);
}

Client::~Client() {
    ::close(to_);
    ::close(from_);
}

// When the pipe has ended or the write fails, on_answer runs before send() returns, so whatever it
// refers to must be ready by then.
void Client::send(const std::string& method, json params, const std::string& session,
                  AnswerHandler on_answer) {
    const long id = next_id_++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    // One deadline covers both the writing and the wait for the answer.
    const auto deadline = Clock::now() + wait_;
    if (ended_) {
        if (on_answer)
            on_answer(win::Error{"chromium закрыл канал отладки, команда " + method + " не отправлена"});
        return;
    }
    // A failed write reports this command only; those already pending are left to their deadlines.
    if (auto sent = write_all(frame(message), deadline); !sent) {
        if (on_answer) on_answer(win::Error{sent.error() + " (" + method + ")"});
        return;
    }
    // Filing it after the write is early enough, since answers are dispatched only from
    // read_available(), which has not run in between.
    pending_.emplace(id, Pending{method, deadline, std::move(on_answer)});
}

Answer Client::call(const std::string& method, json params, const std::string& session) {
    std::optional<Answer> answer;
    // The handler refers to a local, which holds because the loop below does not end before the
    // handler has run.
    send(method, std::move(params), session, [&](Answer a) { answer.emplace(std::move(a)); });
    while (!answer) {
        // The earliest deadline of all pending commands, so others sent earlier also expire on
        // time during this wait.
        auto deadline = next_deadline();
        pollfd p{from_, POLLIN, 0};
        int n = ::poll(&p, 1, deadline ? millis_until(*deadline) : 1000);
        if (n < 0 && errno != EINTR)
            fail_all(std::string("ожидание chromium прервалось: ") + std::strerror(errno));
        if (n > 0) (void)read_available();  // a broken pipe fails the pending command, which ends the wait
        expire(Clock::now());
    }
    return std::move(*answer);
}

win::Status Client::read_available() {
    if (ended_) return win::Error{"chromium закрыл канал отладки"};
    char buf[64 * 1024];
    while (true) {
        ssize_t n = ::read(from_, buf, sizeof buf);
        if (n > 0) {
            for (auto& text : reader_.feed({buf, static_cast<size_t>(n)})) dispatch(text);
            // A handler run by dispatch() may itself have sent a command and found the pipe
            // closed.
            if (ended_) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is drained for now, which is the successful way out.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
        // Set before the handlers run, so that one which sends again is refused at once instead of
        // joining pending_.
        ended_ = true;
        fail_all(n == 0 ? "chromium закрыл канал отладки"
                        : std::string("канал отладки chromium не читается: ") + std::strerror(errno));
        break;
    }
    return win::Error{"chromium закрыл канал отладки"};
}

void Client::dispatch(const std::string& text) {
    json message = json::parse(text, nullptr, false);
    if (!message.is_object()) return;  // chromium sends only objects; anything else carries nothing for us
    if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
        auto it = pending_.find(id->get<long>());
        if (it == pending_.end()) return;  // its deadline already passed
        // Taken out of the map before its handler runs, so the handler can send or wait for other
        // commands without meeting this entry again.
        Pending p = std::move(it->second);
        pending_.erase(it);
        if (!p.on_answer) return;
        if (auto error = message.find("error"); error != message.end()) {
            std::string why = error->is_object() ? error->value("message", "") : "";
            p.on_answer(win::Error{"chromium отказал в " + p.method + ": " + why});
        } else {
            // An answer with neither error nor result counts as success with an empty object.
            p.on_answer(message.value("result", json::object()));
        }
        return;
    }
    if (!on_event_ || !message.contains("method") || !message["method"].is_string()) return;
    Event e{message["method"].get<std::string>(), message.value("params", json::object()),
            message.value("sessionId", "")};
    on_event_(e);
}

void Client::expire(Clock::time_point now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        Pending p = std::move(it->second);
        // Erased before the handler runs. A command the handler sends is safe to add, as inserting
        // into a std::map leaves the iterator valid.
        it = pending_.erase(it);
        if (p.on_answer)
            p.on_answer(win::Error{"chromium не ответил на " + p.method + " за " + seconds_text(wait_)});
    }
}

// Empty when nothing is pending, so the caller has no deadline to wake for.
std::optional<Clock::time_point> Client::next_deadline() const {
    std::optional<Clock::time_point> next;
    for (auto& [id, p] : pending_)
        if (!next || p.deadline < *next) next = p.deadline;
    return next;
}

void Client::fail_all(const std::string& why) {
    // Handlers may send new commands; those go into the emptied pending_, not into the map being
    // walked here.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending)
        if (p.on_answer) p.on_answer(win::Error{why + " (" + p.method + ")"});
}

// The pipe may take only part of a message, so done counts what went through and the loop resumes
// from there.
win::Status Client::write_all(const std::string& bytes, Clock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(to_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= deadline) {
                ended_ = true;  // a message cut short would garble every later one
                return win::Error{"chromium не принимает команды"};
            }
            // The result of poll is not needed: the loop tries the write again and checks the
            // deadline itself.
            pollfd p{to_, POLLOUT, 0};
            ::poll(&p, 1, millis_until(deadline));
            continue;
        }
        ended_ = true;
        return win::Error{std::string("канал отладки chromium закрыт: ") + std::strerror(errno)};
    }
    return {};
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spilling
    // into the other bits of v.
    auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four groups of six: "Man" is 0x4D616E and gives
        // "TWFu".
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
    }
    // One or two bytes are left over, the missing ones count as zero and "=" fills up the group:
    // "M" gives "TQ==", "Ma" gives "TWE=".
    if (size_t left = bytes.size() - i) {
        unsigned v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out += digits[v >> 18];
        out += digits[v >> 12 & 63];
        out += left == 2 ? digits[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace devtools
