#pragma once
// Who the signed-in account is at the helper service ("/me"), kept by the core for a while, and the
// computer's name that the devices list, the QR sign-in and the vault show. Every request to the helper
// service and to the owner's AI server carries the session's token as a bearer.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/base/service_client.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::brain {

inline constexpr const char* no_answer_text = "Служба Дрелта не ответила";
inline constexpr std::chrono::seconds me_timeout{15};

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

// Adds the session's token as "Authorization: Bearer ...".
void bearer(lib::ServiceRequest& request, const std::string& token);

}  // namespace drelt::core::brain

namespace drelt::core::devices {

inline constexpr const char* unnamed_computer = "Компьютер";

// The computer's name: the host name, trimmed and cut to 60 characters; "Компьютер" when there is none.
// Read afresh on every call.
std::string computer_name();
// The same rules on a host name as read (none: it could not be read).
std::string computer_name_from(std::optional<std::string_view> host);

}  // namespace drelt::core::devices
