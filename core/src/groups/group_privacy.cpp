// The per-group choice of who may write to the user privately.
#include "drelt/core/groups/group_privacy.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/matrix/api/account.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

// Empty is a valid choice: the room has no setting of its own and follows the general one.
bool dm_mode_ok(const std::string& mode) {
    return mode.empty() || mode == "all" || mode == "contacts";
}

// Keys other than "rooms" are kept. An empty mode removes the room, and "rooms" itself goes with
// its last entry: {"rooms": {"!a": "all"}} with an empty mode for "!a" becomes {}.
json with_room_mode(json privacy, const std::string& room, const std::string& mode) {
    if (!privacy.is_object()) privacy = json::object();
    json rooms =
        privacy.contains("rooms") && privacy["rooms"].is_object() ? privacy["rooms"] : json::object();
    if (mode.empty())
        rooms.erase(room);
    else
        rooms[room] = mode;
    if (rooms.empty())
        privacy.erase("rooms");
    else
        privacy["rooms"] = std::move(rooms);
    return privacy;
}

// A missing entry, a wrong type and an unknown mode all read as empty, like a room without its own
// choice, since other clients can write this data too.
std::string room_mode_of(const json& privacy, const std::string& room) {
    if (!privacy.is_object() || !privacy.contains("rooms") || !privacy["rooms"].is_object()) return "";
    const json& rooms = privacy["rooms"];
    auto it = rooms.find(room);
    if (it == rooms.end() || !it->is_string()) return "";
    const auto& mode = it->get_ref<const std::string&>();
    return mode == "all" || mode == "contacts" ? mode : "";
}

asio::awaitable<Status> set_room_dm_mode(Core& core, std::string room, std::string mode) {
    if (!dm_mode_ok(mode)) co_return fail(std::string(unknown_choice));
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    // One writer of the kind on this computer at a time; another device may still write in between.
    auto writer = co_await core.account_writer(privacy_kind).lock();
    // Read under the lock, which is held until the coroutine ends. Account data is replaced as a
    // whole, so reading before locking could drop another room's choice.
    auto privacy = co_await load_account_object(*c->account, privacy_kind);
    if (!privacy) co_return fail(std::move(privacy.error()));
    json next = with_room_mode(std::move(*privacy), room, mode);
    const std::string user = c->account->user_id();
    // The content is copied, not moved, because the local store needs it after the send.
    matrix::api::SetAccountData set{user, privacy_kind, next};
    auto written = co_await c->mx().send(std::move(set));
    if (!written) co_return fail(error_text("личные сообщения от участников", written.error()));
    // The local copy follows at once, so the next read does not meet the older value.
    (void)c->account->store()->state().put_account_data("", privacy_kind, next.dump());
    journal::write(false, "личные сообщения от участников группы: " +
                              (mode.empty() ? std::string("как в общих") : mode));
    co_return Status{};
}

// Takes no writer lock, as it changes nothing.
asio::awaitable<Result<std::string, std::string>> room_dm_mode(Core& core, std::string room) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto privacy = co_await load_account_object(*c->account, privacy_kind);
    if (!privacy) co_return fail(std::move(privacy.error()));
    co_return room_mode_of(*privacy, room);
}

}  // namespace drelt::core::group
