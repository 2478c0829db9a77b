#pragma once
// The access layer of the owner's AI server ("мозг"): where it is, which paths may be asked at all, and two
// request helpers. Who the account is at the helper service ("/me") is base/identity.hpp.
//
// The AI server lives on the helper service's host, on the port the identity names. Every request to it
// carries the session's token as a bearer and goes through lib::service_client.
//   auto port = co_await talk::available(core);          // owner with a server, or a user text
//   auto token = co_await core.access_token();
//   auto list = co_await brain::get(*port, "/chats", {}, *token);
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drelt/core/base/chain_error.hpp"
#include "drelt/core/base/service_client.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::brain {

inline constexpr const char* refused_text = "такого у мозга не прошу";
inline constexpr const char* silent_text = "Мозг не ответил";
inline constexpr std::chrono::seconds get_timeout{60};

// 1 to 79 bytes, each an ASCII letter or digit, "-" or "_".
bool safe_id(std::string_view text);

// Query pairs, appended in this order.
using Query = std::vector<std::pair<std::string, std::string>>;

// The address of a path on the AI server at `port`, with "?" and the pairs form-encoded behind it (the
// "?" stands even with no pairs). Fails with "такого у мозга не прошу" for a path off the allow-list, or
// holding "..", "%", "\", "?", "#", a blank, a control or non-ASCII character or anything else a URL
// parser would read otherwise than it stands; with the parser's message when the address does not parse.
Result<std::string, std::string> url(std::uint16_t port, std::string_view path, const Query& query = {});


// GET with the token (60 s): the answer's body bytes. A status from 400 to 599 fails with
// "мозг ответил " and the status; a refused path with its text; a failed transfer with its cause.
boost::asio::awaitable<Result<std::string, ChainError>> get(std::uint16_t port, std::string path, Query query,
                                                            std::string token);

struct Body {
    std::string bytes;
    std::string type;  // its media type, sent as "Content-Type"
};
struct Answer {
    long status = 0;
    nlohmann::json json;  // null when the body is not JSON
};
// GET without a body, POST with one; the status is the caller's to judge. A transfer that fails is
// "Мозг не ответил" with the transport error as its cause.
boost::asio::awaitable<Result<Answer, ChainError>> post(std::uint16_t port, std::string path, std::string token,
                                                        std::optional<Body> body, std::chrono::seconds timeout);

}  // namespace drelt::core::brain

namespace drelt::core::brain {

inline constexpr const char* unpack_text = "Ответ мозга не разжался";
inline constexpr std::chrono::seconds proxy_timeout{90};
inline constexpr std::chrono::seconds stt_timeout{120};
// The proxy's answers as they come and once unpacked, and the recognised text's answer.
inline constexpr std::uint64_t proxy_max_body = 8u << 20;
inline constexpr std::size_t unpacked_max = 16u << 20;
inline constexpr std::uint64_t stt_max_body = 1u << 20;

// A gzip stream unpacked; fails with zlib's reason, or when the unpacked text would pass `limit` bytes.
Result<std::string, std::string> gunzip(std::string_view packed, std::size_t limit = unpacked_max);

// The command `brain`: the path (allow-listed) on the signed-in account's AI server, GET without a body,
// POST of its compact JSON with one; the answer asked for as gzip and unpacked here when it still comes
// packed. Answers the server's JSON (null when it sent none) for a 2xx status, else fails with the
// answer's `error` text or "мозг ответил " and the status. A good "/feed" starts the feed-picture
// clean-up on `blocking` without waiting for it.
boost::asio::awaitable<Result<nlohmann::json, std::string>> proxy(Core& core, std::string path, Query query,
                                                                  std::optional<nlohmann::json> body,
                                                                  boost::asio::any_io_executor blocking);

// The container of recorded audio by its leading bytes: the media type and the file name ending.
struct AudioKind {
    std::string type;
    std::string ending;
    bool operator==(const AudioKind&) const = default;
};
AudioKind audio_kind(std::string_view bytes);

// The recognised text of audio bytes at the AI server's "/stt" (120 s), trimmed; journals the outcome.
// Fails with "Мозг не ответил" (transport) or "Мозг не распознал: " and the server's reason.
boost::asio::awaitable<Result<std::string, ChainError>> recognise(std::uint16_t port, std::string token,
                                                                  std::string audio);

}  // namespace drelt::core::brain

namespace drelt::core::brain {
// The command `voice_stt`: the voice message of `src` fetched as the player fetches it (decrypted,
// checked), then recognised. A "danger:" failure of the check is passed on and not journalled here.
boost::asio::awaitable<Result<std::string, std::string>> stt(std::shared_ptr<Core> core, nlohmann::json src);
}  // namespace drelt::core::brain
