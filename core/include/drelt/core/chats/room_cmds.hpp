#pragma once
// The room commands: open, close and read a chat, the own id and presence.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::lib {

boost::asio::awaitable<Status> open_chat(std::shared_ptr<Core> core, std::string id);
boost::asio::awaitable<void> close_chat(std::shared_ptr<Core> core);
// The missed-call mark goes first, so it is gone even when the receipt fails.
boost::asio::awaitable<Status> read(std::shared_ptr<Core> core);
boost::asio::awaitable<std::optional<std::string>> me(std::shared_ptr<Core> core);

boost::asio::awaitable<Status> set_presence(std::shared_ptr<Core> core, bool online);
// [[user, online], ...] for the users whose presence was learnt, in the order asked (all asked at once);
// "ещё не вошли" without a session.
boost::asio::awaitable<Result<nlohmann::json, std::string>> presence(std::shared_ptr<Core> core,
                                                                     std::vector<std::string> users);
// Whole seconds since 1970 for the presence failure line's 600 s; tests move their own by hand.
std::function<std::int64_t()>& presence_clock();

}  // namespace drelt::core::lib
