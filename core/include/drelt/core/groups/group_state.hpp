#pragma once
// Group state as the homeserver holds it: the connected client, the room by id, one state event as raw
// JSON, the power levels with the room's creators, the member list, and account data loaded for editing.
// Everything is read from the server on each call; nothing is cached.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/groups/group.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/room/room_info.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

// The signed-in account with the rooms it holds.
struct Connected {
    std::shared_ptr<MatrixAccount> account;
    std::shared_ptr<matrix::sync::SyncService> sync;  // none before the session run built it

    matrix::Client& mx() const { return *account->mx(); }
};

// Core::connected_client with the rooms beside it; "Мессенджер ещё не подключился." without a client.
boost::asio::awaitable<Result<Connected, std::string>> connect(Core& core);

// A room the client holds in any membership, by its id exactly as given: "неверный адрес чата" when the
// text is no room id, "Чата уже нет." when the client does not hold it.
Result<matrix::room::RoomInfo, std::string> room_by_id(const Connected& c, std::string_view room_id);
// The own user id and its server part; "ещё не вошли" without one.
Result<std::string, std::string> my_user_id(const Connected& c);
Result<std::string, std::string> my_server_name(const Connected& c);

// The content of the room's state event of that type with an empty key, none when the server has none,
// or the failure's text. A whole event sent in place of the content is unwrapped.
boost::asio::awaitable<Result<std::optional<nlohmann::json>, std::string>> read_state_raw(matrix::Client& client,
                                                                                         std::string room,
                                                                                         std::string type);

inline constexpr const char* levels_unread = "Права группы не прочитались.";
// The server's m.room.power_levels with the room's creators; "Права группы не прочитались." (journalled)
// when it cannot be read.
boost::asio::awaitable<Result<PowerLevels, std::string>> read_power_levels(const Connected& c,
                                                                          const matrix::room::RoomInfo& room);
// Sends the content, changed from what was read, as the room's power levels (fitted to the room's
// creators by fit_power_levels); the user text of error_text when refused.
boost::asio::awaitable<Status> write_power_levels(const Connected& c, std::string room,
                                                  const PowerLevels& read, nlohmann::json content);

// Where an alias of the room directory leads, as seen from one room.
enum class AliasState { free, ours, taken };
boost::asio::awaitable<matrix::MxResult<AliasState>> alias_state(const Connected& c, std::string alias,
                                                                 std::string room);
// Maps the alias to the room; false when another mapping got there first.
boost::asio::awaitable<matrix::MxResult<bool>> publish_alias(const Connected& c, std::string alias,
                                                             std::string room);
// Deletes the alias's mapping when it resolves; false, and nothing asked further, when it does not.
boost::asio::awaitable<matrix::MxResult<bool>> remove_alias(const Connected& c, std::string alias,
                                                            matrix::CallOptions options = {});

struct MemberRow {
    std::string user;
    std::string name;        // the display name when not blank, else the user id's local part
    std::string membership;  // "join", "invite", "knock", "leave", "ban"…; empty when absent
    std::optional<std::string> avatar;
};
// One m.room.member event; none without a non-empty state key.
std::optional<MemberRow> member_row(const nlohmann::json& event);
// Every member event of the room in the server's order, or none (journalled) when it cannot be fetched.
boost::asio::awaitable<std::optional<std::vector<MemberRow>>> room_members(const Connected& c, std::string room);
// The joined, invited and knocking members as the local store holds them; none when it cannot be read.
std::optional<std::vector<MemberRow>> local_members(const Connected& c, const std::string& room);

// The account-data kinds that the group, contact, privacy and call rules read and write.
inline constexpr const char* privacy_kind = "ru.dastrin.drelt.privacy";
inline constexpr const char* contacts_kind = "ru.dastrin.drelt.contacts";
inline constexpr const char* mute_kind = "ru.dastrin.drelt.mute";

// The account data of the type as a JSON object to edit and write back ({} when absent or not an
// object); a failed read answers "Не прочиталось — попробуй позже." (journalled with the type).
boost::asio::awaitable<Result<nlohmann::json, std::string>> load_account_object(Client& client, std::string type);

}  // namespace drelt::core::group
