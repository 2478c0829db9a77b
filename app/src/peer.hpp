#pragma once
// The group commands of the shell: each hands its decoded arguments to the core's group module.
#include <boost/asio/awaitable.hpp>

#include "command.hpp"

namespace drelt::app::peer {

boost::asio::awaitable<Answer> group_info(Call& call);
boost::asio::awaitable<Answer> knocks(Call& call);
boost::asio::awaitable<Answer> chat_owner(Call& call);
boost::asio::awaitable<Answer> group_new(Call& call);
boost::asio::awaitable<Answer> group_invite(Call& call);

}  // namespace drelt::app::peer
