#pragma once
// Conversations with the owner's AI server: who may have them, the one WebSocket of the core that
// carries them, and the conversation commands.
//
// The socket: Boost.Beast over TLS trusting exactly the service roots, opened on demand (the tab opens
// it, every question opens it when it is down) and read by one task that raises every server message as
// the event "ai", and {"t":"lost"} when the socket ends. Nothing reconnects on its own.
// Lock order: the core's talk slot lock, then (never while holding it) a connection's writer lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "drelt/core/media/media_commands.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::talk {

inline constexpr const char* no_brain_text = "У аккаунта нет нейросети";
inline constexpr const char* not_owner_text = "Разговоры с нейросетью пока на телефоне";
inline constexpr const char* no_link_text = "Нет соединения с мозгом";
inline constexpr std::size_t max_message = 4'194'304;

// The socket's waits; tests shorten them.
struct Timing {
    std::chrono::milliseconds handshake{25'000};  // the whole handshake
    std::chrono::milliseconds connect{15'000};    // TCP and TLS of the handshake
    std::chrono::milliseconds silence{70'000};    // the longest wait for one whole server message
};
Timing& timing();

// The gate of the conversation features: the AI server's port when the signed-in account owns one;
// otherwise the identity's failure, "У аккаунта нет нейросети" or "Разговоры с нейросетью пока на телефоне".
boost::asio::awaitable<Result<std::uint16_t, std::string>> available(Core& core);

// One live socket: opens it when there is none or the last one ended.
boost::asio::awaitable<Status> open(Core& core);
// The value as one text frame of compact JSON, opening the socket first when needed.
boost::asio::awaitable<Status> send(Core& core, const nlohmann::json& value);
// Sends close 1000 without waiting for the answer; the reader ends without "lost". Never fails.
boost::asio::awaitable<void> close(Core& core);

// The conversation commands.
boost::asio::awaitable<Status> ask(Core& core, std::uint64_t id, std::string chat, std::string text, bool base);
boost::asio::awaitable<Status> stop(Core& core, std::string chat);
// The question's message: keys in byte order, `base` only when true, `files` empty.
nlohmann::json ask_message(std::uint64_t id, const std::string& chat, const std::string& text, bool base);
// 1 to 79 ASCII letters, digits and "-".
bool chat_id_ok(std::string_view chat);
// An attachment of a question, reduced on `blocking`, and a link card's thumbnail, as data URLs.
boost::asio::awaitable<Result<std::string, std::string>> picture(Core& core, std::string id, lib::ReducePicture reduce,
                                                                 boost::asio::any_io_executor blocking);
boost::asio::awaitable<Result<std::string, std::string>> thumb(Core& core, std::string id);

// The socket as the core keeps it.
struct Connection;

}  // namespace drelt::core::talk
