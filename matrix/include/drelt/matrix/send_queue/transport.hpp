#pragma once
// What the send queue needs from outside, as interfaces so its rules are tested without a server or
// a real clock: the server calls, and waiting.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "drelt/matrix/send_queue/types.hpp"

namespace drelt::matrix::send_queue {

using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

class Transport {
public:
    virtual ~Transport() = default;
    // Sends one event with its transaction id (a redaction when the type is m.room.redaction, with
    // `redacts` in the content); encrypts first in an encrypted room. Answers the event id.
    virtual boost::asio::awaitable<Result<std::string, SendError>> send_event(std::string room_id,
                                                                              std::string txn_id,
                                                                              std::string event_type,
                                                                              json content) = 0;
    // Uploads one file for the room: {"url": mxc} in a plain room, {"file": EncryptedFile} in an
    // encrypted one.
    virtual boost::asio::awaitable<Result<json, SendError>> upload(std::string room_id, std::string bytes,
                                                                   std::string content_type,
                                                                   ProgressFn progress) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now_ms() = 0;
    virtual boost::asio::awaitable<void> sleep_for(Millis wait) = 0;
};

// Wall time and an Asio timer.
class SystemClock : public Clock {
public:
    std::int64_t now_ms() override;
    boost::asio::awaitable<void> sleep_for(Millis wait) override;
};

}  // namespace drelt::matrix::send_queue
