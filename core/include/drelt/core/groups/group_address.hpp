#pragma once
// How people reach a group and what they see of it: the public address and type, the join link, the
// history for newcomers and the group's own flags. The join rule, canonical alias and history visibility
// are read from the synchronised room state, so a change made just before may not be seen yet.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "drelt/core/groups/group_sheet.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

inline constexpr const char* bad_address =
    "Адрес — от 5 до 32 знаков: латиница, цифры и «_», первая — буква.";
inline constexpr const char* no_address = "У группы нет адреса — задай его в «Настройке».";
inline constexpr const char* link_not_made = "Ссылка не создалась — попробуй ещё раз.";
inline constexpr const char* unknown_setting = "неизвестная настройка";
inline constexpr const char* flags_unread = "Настройки группы не прочитались — попробуй позже.";

// "Адрес «…» уже занят — выбери другой."
std::string address_taken(const std::string& address);

// `group_type`: the link of a group made public (or given a new address), null for one made private.
boost::asio::awaitable<Result<std::optional<std::string>, std::string>> group_type(
    Core& core, std::string room, std::optional<std::string> address);
// `group_kind`.
boost::asio::awaitable<Result<GroupKind, std::string>> group_kind(Core& core, std::string room);
// `group_link`: a public group's address link, else the private group's join link, made when it has none
// or when asked to be replaced.
boost::asio::awaitable<Result<std::string, std::string>> group_link(Core& core, std::string room, bool reset);
// `group_history`, `group_flag`.
boost::asio::awaitable<Status> group_history(Core& core, std::string room, bool on);
boost::asio::awaitable<Status> group_flag(Core& core, std::string room, std::string key, bool on);

}  // namespace drelt::core::group
