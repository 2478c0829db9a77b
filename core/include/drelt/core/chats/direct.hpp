#pragma once
// New direct chats and sharing a text into a chat.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::lib {

// The joined direct chat with the typed user, else a new encrypted one with them invited and recorded in
// the account's m.direct. Refuses the own address and, when the server says so, an unknown one.
boost::asio::awaitable<Result<std::string, std::string>> start_dm(std::shared_ptr<Core> core, std::string user);

// The trimmed text as a plain message into the chat, around the open chat's send queue; a blank text
// sends nothing and needs no session.
boost::asio::awaitable<Status> share_text(std::shared_ptr<Core> core, std::string to, std::string text);

}  // namespace drelt::core::lib
