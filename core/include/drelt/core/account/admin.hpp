#pragma once
// The helper service's administrator switches: the accounts that used the program, whether each may use
// the AI service, and its extra features. The core checks no rights: the service answers its
// administrator only, and its refusal is the answer. No user id is journalled here.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::settings {

// `drelt_users`: the service's `users` as they came; [] when it sends no array.
boost::asio::awaitable<Result<nlohmann::json, std::string>> drelt_users(Core& core);
// `drelt_ai` {user, on}: the account's AI switch as it now stands (the asked value when the service
// does not say).
boost::asio::awaitable<Result<bool, std::string>> drelt_ai(Core& core, std::string user, bool on);
// `drelt_feature` {user, feature, on}: the account's features as they now stand; [] when not said.
boost::asio::awaitable<Result<nlohmann::json, std::string>> drelt_feature(Core& core, std::string user,
                                                                          std::string feature, bool on);

}  // namespace drelt::core::settings
