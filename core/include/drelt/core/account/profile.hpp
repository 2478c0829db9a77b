#pragma once
// The signed-in user's own name and photo: the Matrix display name and avatar, and the account section
// "name" at the helper service. The picture is prepared by the shell; here it is only uploaded.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::settings {

inline constexpr const char* profile_unread = "Имя и фото не загрузились.";
inline constexpr const char* type_a_name = "Впиши имя.";
inline constexpr const char* name_not_set = "нет соединения с сервером.";
inline constexpr const char* not_a_picture = "Это не картинка.";
inline constexpr const char* photo_not_set = "Фото не сохранилось.";
inline constexpr const char* photo_not_removed = "Фото не убралось.";

// The display name as shown: "" for none, a blank one or one equal to the own user id; any other as
// received, blanks and all.
std::string shown_name(const std::optional<std::string>& display_name, std::string_view user);
// Runs of white space become one blank, the ends trimmed.
std::string normalise_name(std::string_view name);

// `profile`: {user, name, avatar} in that order.
boost::asio::awaitable<Result<nlohmann::ordered_json, std::string>> profile(Core& core);
// `set_name`: the display name, then the section "name"; a failed section write is only journalled.
boost::asio::awaitable<Status> set_name(Core& core, std::string name);
// `my_photo` with a picture: the prepared JPEG uploaded and made the avatar; answers its content address.
boost::asio::awaitable<Result<std::string, std::string>> set_my_photo(Core& core, std::string jpeg);
// `my_photo` without one: the avatar removed.
boost::asio::awaitable<Status> remove_my_photo(Core& core);

}  // namespace drelt::core::settings
