#pragma once
// The bodies of the composing commands: send, reply, edit, react, delete and pin in the open chat, the
// in-chat lists and forwarding.
#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"

namespace drelt::app::main {

boost::asio::awaitable<Answer> send_cmd(Call& call);
// An article: to `room`, the chat its card was opened for, when given.
boost::asio::awaitable<Answer> send_article_cmd(Call& call);
boost::asio::awaitable<Answer> reply_cmd(Call& call);
boost::asio::awaitable<Answer> edit_cmd(Call& call);
boost::asio::awaitable<Answer> react_cmd(Call& call);
boost::asio::awaitable<Answer> delete_cmd(Call& call);
boost::asio::awaitable<Answer> pin_cmd(Call& call);
boost::asio::awaitable<Answer> todo_new_cmd(Call& call);
boost::asio::awaitable<Answer> todo_set_cmd(Call& call);
boost::asio::awaitable<Answer> todo_check_cmd(Call& call);
boost::asio::awaitable<Answer> forward_cmd(Call& call);

}  // namespace drelt::app::main
