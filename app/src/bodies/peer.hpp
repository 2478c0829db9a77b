#pragma once
// The group commands of the shell: each hands its decoded arguments to the core's group module; the group
// photo is made here, and so is the small copy the group's public page shows.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.hpp"

namespace drelt::app::peer {

boost::asio::awaitable<Answer> group_info(Call& call);
boost::asio::awaitable<Answer> knocks(Call& call);
boost::asio::awaitable<Answer> chat_owner(Call& call);
boost::asio::awaitable<Answer> group_new(Call& call);
boost::asio::awaitable<Answer> group_invite(Call& call);
boost::asio::awaitable<Answer> group_name(Call& call);
boost::asio::awaitable<Answer> group_topic(Call& call);
boost::asio::awaitable<Answer> group_photo(Call& call);
boost::asio::awaitable<Answer> group_admin(Call& call);
boost::asio::awaitable<Answer> group_kick(Call& call);
boost::asio::awaitable<Answer> group_right(Call& call);
boost::asio::awaitable<Answer> group_type(Call& call);
boost::asio::awaitable<Answer> group_kind(Call& call);
boost::asio::awaitable<Answer> group_link(Call& call);
boost::asio::awaitable<Answer> group_history(Call& call);
boost::asio::awaitable<Answer> group_flag(Call& call);
boost::asio::awaitable<Answer> set_room_dm_mode(Call& call);
boost::asio::awaitable<Answer> room_dm_mode(Call& call);
boost::asio::awaitable<Answer> remove_chat(Call& call);

// The page photo after the room photo changed: made from the new photo, or withdrawn with none.
boost::asio::awaitable<void> group_photo_task(std::shared_ptr<core::Core> core, std::string room,
                                              std::optional<std::string> jpeg);
// The page photo made from the room photo as it stands, after the group got its address or link.
boost::asio::awaitable<void> group_page_photo_task(std::shared_ptr<core::Core> core, std::string room);

}  // namespace drelt::app::peer
