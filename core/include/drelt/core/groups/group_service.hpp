#pragma once
// The general request to the maker's helper service: the session's token, a JSON or JPEG body, and the
// answer as JSON or one sentence for the user.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

inline constexpr std::chrono::seconds service_timeout{25};
inline constexpr const char* service_unreachable = "Нет соединения с Дрелтой.";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: a blank as "+", everything but letters, digits and "*-._" as %XX.
std::string form_encode(const QueryPairs& pairs);
// The service's base address, the path (which must begin with "/", so it can never change the host) and
// the pairs after "?" or after the path's own query; none for a path that is no path.
std::optional<std::string> service_address(const std::string& base, const std::string& path, const QueryPairs& query);

// A 2xx answer's JSON (null for an empty or non-JSON body); otherwise the answer's `error` text or
// "Служба Дрелта ответила N.", journalled with the path and status; "Нет соединения с Дрелтой." when no
// whole answer came; "ещё не вошли" before anything is sent when there is no session.
boost::asio::awaitable<Result<nlohmann::json, std::string>> service_request(
    Core& core, std::string method, std::string path, QueryPairs query = {},
    std::optional<nlohmann::json> json_body = std::nullopt, std::optional<std::string> jpeg_body = std::nullopt);

}  // namespace drelt::core::group
