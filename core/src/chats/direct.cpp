// New direct chats and sharing a text into a chat.
#include "drelt/core/chats/direct.hpp"


#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/calls/call.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/platform/random.hpp"
#include "base/text.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

inline constexpr const char* dm_failed = "Чат не открылся";
inline constexpr const char* share_failed = "Не отправилось";

// The signed-in account with its rooms, or "ещё не вошли" (also when it knows no own id yet).
asio::awaitable<Result<group::Connected, std::string>> signed_in(Core& core) {
    auto held = co_await core.client();
    if (!held) co_return fail(std::move(held.error()));
    auto account = std::dynamic_pointer_cast<MatrixAccount>(*held);
    if (!account || !account->mx()->user_id()) co_return fail(std::string(not_signed_in));
    group::Connected c;
    c.account = std::move(account);
    c.sync = co_await core.sync_service();
    co_return c;
}

// A joined room the account's m.direct names as a direct chat with the user.
std::optional<std::string> joined_direct_chat(const group::Connected& c, const std::string& user) {
    if (!c.sync) return std::nullopt;
    for (const auto& room : c.sync->rooms().with_membership(matrix::room::Membership::join))
        for (const auto& target : room.direct_targets)
            if (target == user) return room.room_id;
    return std::nullopt;
}

matrix::api::CreateRoom direct_room_request(const std::string& user) {
    matrix::api::CreateRoom r;
    r.invite = {user};
    r.is_direct = true;
    r.preset = "trusted_private_chat";
    r.initial_state.push_back({"m.room.encryption",
                               "",
                               {{"algorithm", "m.megolm.v1.aes-sha2"},
                                {"rotation_period_ms", 604800000},
                                {"rotation_period_msgs", 100}}});
    return r;
}

// Adds the room to the user's entry of m.direct as the server holds it now, so a write of another device
// since the last sync is kept.
asio::awaitable<Status> record_direct(const group::Connected& c, const std::string& own, const std::string& user,
                                      const std::string& room) {
    json direct = json::object();
    matrix::api::GetAccountData get{own, "m.direct"};
    auto got = co_await c.mx().send(std::move(get));
    if (got && got->is_object()) {
        direct = std::move(*got);
    } else if (!got && !got.error().not_found()) {
        co_return fail(got.error().describe());
    }
    json& rooms = direct[user];
    if (!rooms.is_array()) rooms = json::array();
    rooms.push_back(room);
    matrix::api::SetAccountData set{own, "m.direct", std::move(direct)};
    auto put = co_await c.mx().send(std::move(set));
    if (!put) co_return fail(put.error().describe());
    co_return Status{};
}

// The new room as the call-rights check reads it: its id, and its creation by the own user.
asio::awaitable<matrix::room::RoomInfo> created_room(const group::Connected& c, const std::string& own,
                                                     const std::string& room) {
    matrix::room::RoomInfo info;
    info.room_id = room;
    auto reading = group::read_state_raw(c.mx(), room, "m.room.create");
    auto create = co_await std::move(reading);
    if (create && *create) info.creation = matrix::room::RoomCreation::from_event({{"sender", own}, {"content", **create}});
    co_return info;
}

std::string share_txn_id() { return "drelt-share-" + platform::random_hex(12); }

// One m.text message straight into the room, sealed first when the room is encrypted; the event id or
// the failure's text. The room's stored state says whether it is; without a sync service to ask the server,
// a room whose encryption is not known is not written to at all.
asio::awaitable<Result<std::string, std::string>> send_plain(const group::Connected& c,
                                                             const matrix::room::RoomInfo& info,
                                                             std::string body) {
    const std::string room = info.room_id;
    json content = {{"msgtype", "m.text"}, {"body", std::move(body)}};
    std::string type = "m.room.message";
    bool encrypted = info.is_encrypted();
    if (!encrypted && !info.encryption_known) {
        if (!c.sync) co_return fail(std::string("шифрование чата не узнать: синхронизации нет"));
        auto known = co_await c.sync->is_encrypted(room);
        if (!known) co_return fail("шифрование чата не узнать: " + known.error().describe());
        encrypted = *known;
    }
    if (encrypted) {
        auto encryptor = c.account->sending().encryptor;
        if (!encryptor) co_return fail(std::string("шифрование не готово"));
        auto sealed = co_await encryptor->encrypt_event(room, type, std::move(content));
        if (!sealed) co_return fail(sealed.error().describe());
        content = std::move(*sealed);
        type = "m.room.encrypted";
    }
    matrix::api::SendMessage send{room, type, share_txn_id(), std::move(content)};
    auto put = co_await c.mx().send(std::move(send));
    if (!put) co_return fail(put.error().describe());
    co_return std::move(put->event_id);
}

}  // namespace

asio::awaitable<Result<std::string, std::string>> start_dm(std::shared_ptr<Core> core, std::string user) {
    auto c = co_await signed_in(*core);
    if (!c) co_return fail(std::move(c.error()));
    const std::string own = c->mx().user_id()->str();
    auto id = matrix::UserId::parse(group::full_user_id(user, matrix::UserId::parse(own)->server_name()));
    if (!id) co_return fail(std::string(group::bad_user_id));
    const std::string target = id->str();
    if (target == own) co_return fail(std::string("Это твой собственный адрес."));
    if (auto existing = joined_direct_chat(*c, target)) co_return *existing;

    // Only an answer that the account does not exist stops here; a server that keeps profiles to
    // itself still gets the invitation.
    matrix::api::GetProfile ask{target};
    auto profile = co_await c->mx().send(std::move(ask));
    if (!profile && profile.error().not_found()) co_return fail("Адреса " + target + " на сервере нет.");

    auto request = direct_room_request(target);
    auto made = co_await c->mx().send(std::move(request));
    if (!made) {
        journal::write(true, "личный чат не создан: " + made.error().describe());
        co_return fail(std::string(dm_failed));
    }
    const std::string room = made->room_id;
    journal::write(false, "личный чат создан");
    auto recording = record_direct(*c, own, target, room);
    if (auto recorded = co_await std::move(recording); !recorded)
        journal::write(true, "личный чат не записан в m.direct: " + recorded.error());
    auto info = co_await created_room(*c, own, room);
    auto checking = call::check_call_rights(*c, std::move(info), true);
    co_await std::move(checking);
    co_return room;
}

asio::awaitable<Status> share_text(std::shared_ptr<Core> core, std::string to, std::string text) {
    const std::string body = chat::text::trim(text);
    if (body.empty()) co_return Status{};
    auto c = co_await signed_in(*core);
    if (!c) co_return fail(std::move(c.error()));
    auto room = group::room_by_id(*c, to);
    if (!room) co_return fail(std::move(room.error()));
    // A chat left (or banned from) is gone for this account, though the store still holds it.
    if (room->membership == matrix::room::Membership::leave || room->membership == matrix::room::Membership::ban)
        co_return fail(std::string(group::no_such_chat));

    auto sending = send_plain(*c, *room, body);
    auto sent = co_await std::move(sending);
    if (!sent) {
        journal::write(true, "пост ленты не ушёл в чат: " + sent.error());
        co_return fail(std::string(share_failed));
    }
    journal::write(false, "пост ленты отправлен в чат, знаков " + std::to_string(chat::text::count_chars(body)));
    co_return Status{};
}

}  // namespace drelt::core::lib
