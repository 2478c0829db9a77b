#pragma once
// The signed-in session (who, which device, which tokens) and the broadcast of its changes that every
// request of the client feeds: the token refused, tokens refreshed, the client closed.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drelt/matrix/error.hpp"

namespace drelt::matrix {

namespace asio = boost::asio;

struct Session {
    std::string user_id;
    std::string device_id;
    std::string access_token;
    std::optional<std::string> refresh_token;

    bool operator==(const Session&) const = default;
};

// Compact JSON with the keys in the order user_id, device_id, access_token[, refresh_token].
std::string session_to_json(const Session& session);
MxResult<Session> session_from_json(std::string_view text);

struct SessionChange {
    enum class Kind {
        UnknownToken,     // the server refused the access token; see soft_logout
        TokensRefreshed,  // the refresh token gave a new access token
        Lagged,           // this receiver fell behind; `missed` changes were dropped
        Closed,           // the client is gone; no change follows
    };
    Kind kind = Kind::Closed;
    bool soft_logout = false;
    uint64_t missed = 0;

    bool operator==(const SessionChange&) const = default;
};

// One sender, any number of receivers; each receiver has its own bounded queue.
class SessionChanges {
public:
    class Receiver;
    explicit SessionChanges(size_t capacity = 16) : capacity_(capacity) {}
    ~SessionChanges() { close(); }

    Receiver subscribe();
    void publish(SessionChange change);
    // Every receiver gets Closed after what it has queued.
    void close();

    struct Queue;

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Queue>> queues_;
    size_t capacity_;
    bool closed_ = false;
};

class SessionChanges::Receiver {
public:
    explicit Receiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    // The next change; Closed for ever once the client has gone. Cancelling the wait throws
    // boost::system::system_error (operation_aborted), as Asio's own waits do.
    asio::awaitable<SessionChange> next();
    // Without waiting: a queued change, if any.
    std::optional<SessionChange> try_next();

private:
    static asio::awaitable<SessionChange> wait(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> queue_;
};

}  // namespace drelt::matrix
