#pragma once
// The account's identity at the helper service ("/me") and the access layer of the owner's AI server
// ("мозг"): where it is, which paths may be asked at all, and two request helpers.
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

#include "drelt/core/chain_error.hpp"
#include "drelt/core/service_client.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::brain {

inline constexpr const char* refused_text = "такого у мозга не прошу";
inline constexpr const char* silent_text = "Мозг не ответил";
inline constexpr const char* no_answer_text = "Служба Дрелта не ответила";
inline constexpr std::chrono::seconds me_timeout{15};
inline constexpr std::chrono::seconds get_timeout{60};

// What the helper service knows of the signed-in account.
struct Me {
    bool owner = false;         // the account owns an AI server
    std::string tier = "none";  // "none" when the service gives none
    std::optional<std::uint16_t> port;  // the AI server's port on the service host; none without one
    std::vector<std::string> features;  // in the service's order
    bool operator==(const Me&) const = default;
};

// A "/me" reply read by the service's rules: `owner` only when literally true, `tier` only when a text,
// the port only a whole number 0..65535 inside `brain`, the text elements of `features`. Anything that is
// not an object gives the defaults.
Me read_me(const nlohmann::json& reply);

// `Who`, the answer of the command `who`: keys `owner`, `tier`, `port` (null without one), `features`.
nlohmann::ordered_json who_json(const Me& me);

// One "/me" request with the token (15 s). Journals the answer's gist, or the cause of a failure as an
// error line, and then fails with "Служба Дрелта не ответила".
boost::asio::awaitable<Result<Me, std::string>> who_am_i(std::string token);
// The signed-in account's identity as every feature asks for it: the core's cached copy (Core::identity).
boost::asio::awaitable<Result<Me, std::string>> who_am_i(Core& core);
// The command `who`.
boost::asio::awaitable<Result<nlohmann::ordered_json, std::string>> who(Core& core);

// 1 to 79 bytes, each an ASCII letter or digit, "-" or "_".
bool safe_id(std::string_view text);

// Query pairs, appended in this order.
using Query = std::vector<std::pair<std::string, std::string>>;

// The address of a path on the AI server at `port`, with "?" and the pairs form-encoded behind it (the
// "?" stands even with no pairs). Fails with "такого у мозга не прошу" for a path off the allow-list, or
// holding "..", "%", "\", "?", "#", a blank, a control or non-ASCII character or anything else a URL
// parser would read otherwise than it stands; with the parser's message when the address does not parse.
Result<std::string, std::string> url(std::uint16_t port, std::string_view path, const Query& query = {});

// Adds the session's token as "Authorization: Bearer ...".
void bearer(lib::ServiceRequest& request, const std::string& token);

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

// A gzip stream unpacked; fails with zlib's reason.
Result<std::string, std::string> gunzip(std::string_view packed);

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
