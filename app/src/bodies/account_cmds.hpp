/*
 * Declares coroutines that take any named arguments out of a Call, await the core and turn the
 * outcome into an Answer. A core failure becomes an error answer, and a success without a value
 * becomes null. The Call is held by reference across suspensions, so it must live until the
 * coroutine has finished. Arguments are moved out of it, so one Call serves one run.
 */
#pragma once
// The account, contact and administrator commands, forwarded to the core; the own photo is prepared here
// first, on the picture pool.
#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"

namespace drelt::app::account {

boost::asio::awaitable<Answer> account_part(Call& call);
boost::asio::awaitable<Answer> set_birth(Call& call);
boost::asio::awaitable<Answer> birth_cities(Call& call);
boost::asio::awaitable<Answer> profile(Call& call);
boost::asio::awaitable<Answer> set_name(Call& call);
// With no "path" the photo is removed; otherwise the file is made into a JPEG first.
boost::asio::awaitable<Answer> my_photo(Call& call);
boost::asio::awaitable<Answer> set_privacy(Call& call);
boost::asio::awaitable<Answer> privacy_modes(Call& call);
boost::asio::awaitable<Answer> set_find(Call& call);
boost::asio::awaitable<Answer> contact_me(Call& call);
boost::asio::awaitable<Answer> contact_save(Call& call);
boost::asio::awaitable<Answer> contact_of(Call& call);
// "fields" may be left out, which the core sees as different from an empty list.
boost::asio::awaitable<Answer> contact_show(Call& call);
boost::asio::awaitable<Answer> contacts(Call& call);
boost::asio::awaitable<Answer> set_alias(Call& call);
boost::asio::awaitable<Answer> block(Call& call);
boost::asio::awaitable<Answer> set_muted(Call& call);
boost::asio::awaitable<Answer> drelt_users(Call& call);
boost::asio::awaitable<Answer> drelt_ai(Call& call);
boost::asio::awaitable<Answer> drelt_feature(Call& call);
boost::asio::awaitable<Answer> devices(Call& call);
boost::asio::awaitable<Answer> device_alias(Call& call);
boost::asio::awaitable<Answer> device_off(Call& call);
boost::asio::awaitable<Answer> logout(Call& call);

}  // namespace drelt::app::account
