#pragma once
// The privacy choices kept in the account data "ru.dastrin.drelt.privacy" (who may write, invite into
// groups and ring; `rooms` and unknown keys survive every change), and findability at the helper service.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/groups/group_privacy.hpp"
#include "drelt/core/groups/group_sheet.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::settings {

using group::privacy_kind;
using group::unknown_choice;
inline constexpr const char* privacy_not_saved = "Не сохранилось — нет соединения с сервером.";

// "all", "contacts" or "none", byte for byte.
bool is_mode(std::string_view mode);
// The stored value of the key when it is exactly "contacts" or "none", otherwise "all".
std::string mode_of(const nlohmann::json& privacy, std::string_view key);
// The users of the contacts list that are not blocked, sorted by bytes.
std::vector<std::string> find_book(const std::vector<group::ContactRow>& contacts,
                                   const std::vector<std::string>& blocked);

// `set_privacy` {key, mode}: key "write", "groups" or "calls".
boost::asio::awaitable<Status> set_privacy(Core& core, std::string key, std::string mode);
// `privacy_modes`: the modes of write, groups and calls, in that order.
boost::asio::awaitable<Result<std::vector<std::string>, std::string>> privacy_modes(Core& core);
// `set_find` {mode}: the findability mode in force afterwards.
boost::asio::awaitable<Result<std::string, std::string>> set_find(Core& core, std::string mode);

}  // namespace drelt::core::settings
