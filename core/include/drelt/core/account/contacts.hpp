#pragma once
// The people and groups the user has marked: the contacts list (direct-chat peers and the phone's
// contacts), the aliases given to peers, blocked users and muted groups; and the contact card at the
// helper service with what each peer may see of it.
//
// Account data of this file, each read with the phone's prefix as fallback:
//   ru.dastrin.drelt.contacts {users: [user id]}            the phone's; never written here
//   ru.dastrin.drelt.aliases  {users: {user id: alias}}     other keys kept on every change
//   ru.dastrin.drelt.mute     {rooms: [room id]}            stored anew with `rooms` alone
//   m.ignored_user_list       {ignored_users: {user id: {}}} the blocked users
// Each change is one read-modify-write with no other writer of its kind in between, so two quick
// changes both survive.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/groups/group_sheet.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

inline constexpr const char* aliases_kind = "ru.dastrin.drelt.aliases";
inline constexpr const char* ignored_kind = "m.ignored_user_list";
inline constexpr std::size_t alias_chars = 40;

// By the names lower-cased (full Unicode) as UTF-8 bytes; rows of equal names keep their order.
void sort_contacts(std::vector<ContactRow>& rows);
// Trimmed, then its first 40 characters.
std::string clip_alias(std::string_view alias);
// The aliases object with the user's alias set (or removed when empty); `users` made an object first.
nlohmann::json with_alias(nlohmann::json aliases, const std::string& user, const std::string& alias);
// {rooms: the text entries without the room, and the room at the end when muted}.
nlohmann::json with_muted(const nlohmann::json& mute, const std::string& room, bool muted);
// The ignore list with the user added or removed; none when nothing changes.
std::optional<nlohmann::json> with_ignored(nlohmann::json list, const std::string& user, bool on);

// The direct-chat peers of the run state's rows, then the contacts account data's users (each asked for
// its profile, one after another), sorted; journalled with the count.
boost::asio::awaitable<Result<std::vector<ContactRow>, std::string>> contacts_for_invite(Core& core);
// `set_alias` {user, alias}: an empty alias (after trimming) removes the user's.
boost::asio::awaitable<Status> set_alias(Core& core, std::string user, std::string alias);
// `block` {user, on}: ignores or unignores the user, and shows it in the run state at once.
boost::asio::awaitable<Status> block(Core& core, std::string user, bool on);
// `set_muted` {room, muted}: the room's notifications off (muted) or on.
boost::asio::awaitable<Status> set_muted(Core& core, std::string room, bool muted);

}  // namespace drelt::core::group

namespace drelt::core::settings {

// `contact_me`: the own card as the service answers it.
boost::asio::awaitable<Result<nlohmann::json, std::string>> contact_me(Core& core);
// `contact_save` {phone, about, tg}: all three sent as given.
boost::asio::awaitable<Result<nlohmann::json, std::string>> contact_save(Core& core, std::string phone,
                                                                         std::string about, std::string tg);
// `contact_of` {user}: the peer's card as the peer lets this user see it.
boost::asio::awaitable<Result<nlohmann::json, std::string>> contact_of(Core& core, std::string user);
// `contact_show` {user, fields}: with fields none, which fields the peer sees; with a list, that list
// made the whole set. Answers the text entries of the service's `fields`.
boost::asio::awaitable<Result<std::vector<std::string>, std::string>> contact_show(
    Core& core, std::string user, std::optional<std::vector<std::string>> fields);

}  // namespace drelt::core::settings
