// Group state read from and written to the homeserver.
#include "drelt/core/groups/group_state.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/core/state/types.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "base/text.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

// Reads and writes the state a group keeps on the server. connect produces the Connected value
// that most of the other functions take, holding the account and a sync service that may be null.
// Power levels go through read_state_raw and come back with the room's creation data; members pass
// through member_row, whether they come from the server or the local store. A missing state event
// or alias is treated as an answer, so callers can tell it from a failed request.
asio::awaitable<Result<Connected, std::string>> connect(Core& core) {
    auto held = co_await core.connected_client();
    if (!held) co_return fail(std::move(held.error()));
    auto account = std::dynamic_pointer_cast<MatrixAccount>(*held);
    if (!account) co_return fail(std::string(not_connected));
    Connected c;
    c.account = std::move(account);
    c.sync = co_await core.sync_service();
    co_return c;
}

Result<matrix::room::RoomInfo, std::string> room_by_id(const Connected& c, std::string_view room_id) {
    if (!matrix::RoomId::parse(room_id)) return fail(std::string(bad_room_id));
    std::optional<matrix::room::RoomInfo> info;
    // A running sync has the current rooms in memory. Without it they are loaded from the store
    // for this one call, and a failed load ends as an unknown chat.
    if (c.sync) {
        info = c.sync->rooms().get(room_id);
    } else {
        matrix::room::Rooms stored;
        if (stored.load(c.account->store()->state())) info = stored.get(room_id);
    }
    if (!info) return fail(std::string(no_such_chat));
    return std::move(*info);
}

Result<std::string, std::string> my_user_id(const Connected& c) {
    auto id = c.mx().user_id();
    if (!id) return fail(std::string(not_signed_in));
    return id->str();
}

Result<std::string, std::string> my_server_name(const Connected& c) {
    auto id = my_user_id(c);
    if (!id) return id;
    // The cut is at the first colon because the server name may have one of its own:
    // @ann:example.org:8448 gives example.org:8448.
    return id->substr(id->find(':') + 1);
}

asio::awaitable<Result<std::optional<json>, std::string>> read_state_raw(matrix::Client& client, std::string room,
                                                                         std::string type) {
    matrix::api::ApiRequest r;
    r.method = "GET";
    // The closing slash stands for the empty state key.
    r.path = matrix::api::path("/_matrix/client/v3/rooms/", matrix::api::seg(room), "/state/",
                               matrix::api::seg(type), "/");
    auto answer = co_await client.call(std::move(r));
    if (!answer) {
        // Success with an empty optional means the room has no such event. Other errors stay
        // errors, so a network fault is not taken for missing state.
        if (answer.error().is("M_NOT_FOUND")) co_return std::optional<json>{};
        co_return fail(answer.error().describe());
    }
    json body = std::move(*answer);
    // Some servers send the whole event instead of its content.
    if (body.is_object() && body.contains("type") && body["type"].is_string() && body.contains("content") &&
        body["content"].is_object()) {
        json content = body["content"];
        co_return std::optional<json>(std::move(content));
    }
    co_return std::optional<json>(std::move(body));
}

asio::awaitable<Result<PowerLevels, std::string>> read_power_levels(const Connected& c,
                                                                   const matrix::room::RoomInfo& room) {
    auto read = co_await read_state_raw(c.mx(), room.room_id, "m.room.power_levels");
    // The exact reason goes to the journal, while the caller gets one fixed sentence.
    if (!read) {
        journal::write(true, "права группы не прочитались: " + read.error());
        co_return fail(std::string(levels_unread));
    }
    PowerLevels out;
    // The creation data comes from the local room, since the power levels event does not carry it.
    out.creation = room.creation;
    out.present = read->has_value();
    if (out.present) out.content = std::move(**read);
    co_return out;
}

asio::awaitable<Status> write_power_levels(const Connected& c, std::string room, const PowerLevels& read,
                                           json content) {
    // A state event is replaced whole and never merged, so content has to hold the entries that
    // should survive. fit_power_levels gets the levels as they were read and has the last word on
    // what is sent.
    matrix::api::SendState send{std::move(room), "m.room.power_levels", "",
                                fit_power_levels(read, std::move(content))};
    auto sent = co_await c.mx().send(std::move(send));
    if (!sent) co_return fail(error_text("права группы не сохранились", sent.error()));
    co_return Status{};
}

asio::awaitable<matrix::MxResult<AliasState>> alias_state(const Connected& c, std::string alias,
                                                          std::string room) {
    matrix::api::GetAlias get{std::move(alias)};
    auto got = co_await c.mx().send(std::move(get));
    if (!got) {
        if (got.error().is("M_NOT_FOUND")) co_return AliasState::free;
        co_return fail(std::move(got.error()));
    }
    // Only the room id behind the alias decides between ours and taken, not who created it.
    co_return got->room_id == room ? AliasState::ours : AliasState::taken;
}

asio::awaitable<matrix::MxResult<bool>> publish_alias(const Connected& c, std::string alias,
                                                      std::string room) {
    matrix::api::SetAlias set{std::move(alias), std::move(room)};
    auto done = co_await c.mx().send(std::move(set));
    if (done) co_return true;
    // False means the address is already in use, which the caller can put to the user as a choice
    // of another name. Other failures come back as errors.
    if (done.error().status == 409 || done.error().is("M_ROOM_IN_USE")) co_return false;
    co_return fail(std::move(done.error()));
}

asio::awaitable<matrix::MxResult<bool>> remove_alias(const Connected& c, std::string alias,
                                                     matrix::CallOptions options) {
    // The alias is copied here because the delete below still needs it. When the lookup fails for
    // whatever reason, the answer is false with nothing deleted, so an error from this function
    // means a lookup or removal got as far as the delete and failed there.
    matrix::api::GetAlias get{alias};
    auto got = co_await c.mx().send(std::move(get), options);
    if (!got) co_return false;
    matrix::api::DeleteAlias drop{std::move(alias)};
    auto done = co_await c.mx().send(std::move(drop), options);
    if (!done) co_return fail(std::move(done.error()));
    co_return true;
}

std::optional<MemberRow> member_row(const json& event) {
    if (!event.is_object()) return std::nullopt;
    auto key = event.find("state_key");
    // The member is named by state_key and not by the sender, who for an invitation or a kick is
    // somebody else. Without a usable key there is no row.
    if (key == event.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
    MemberRow row;
    row.user = key->get<std::string>();
    // A static empty object lets content stay a reference in both cases, so the event's content is
    // not copied and a missing one simply has no fields.
    static const json none = json::object();
    auto content_it = event.find("content");
    const json& content = content_it != event.end() && content_it->is_object() ? *content_it : none;
    auto text = [&](const char* name) -> std::string {
        auto it = content.find(name);
        return it != content.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string display = text("displayname");
    // A name of nothing but blanks counts as none, so the row has something to show.
    row.name = chat::text::blank(display) ? user_local_part(row.user) : display;
    // A missing membership becomes an empty string, which matches none of the states the callers
    // look for.
    row.membership = text("membership");
    if (std::string avatar = text("avatar_url"); !avatar.empty()) row.avatar = std::move(avatar);
    return row;
}

asio::awaitable<std::optional<std::vector<MemberRow>>> room_members(const Connected& c, std::string room) {
    matrix::api::Members members{std::move(room), std::nullopt, std::nullopt, std::nullopt};
    auto got = co_await c.mx().send(std::move(members));
    // Callers can tell a failed read from an empty room by the missing value. On success the list
    // holds every membership, including people who left or are banned, so callers filter it
    // themselves.
    if (!got) {
        journal::write(true, "участники не прочитались: " + got.error().describe());
        co_return std::nullopt;
    }
    std::vector<MemberRow> rows;
    rows.reserve(got->chunk.size());
    for (const auto& event : got->chunk)
        if (auto row = member_row(event)) rows.push_back(std::move(*row));
    co_return rows;
}

std::optional<std::vector<MemberRow>> local_members(const Connected& c, const std::string& room) {
    auto entries = c.account->store()->state().state_of_type(room, "m.room.member");
    if (!entries) return std::nullopt;
    std::vector<MemberRow> rows;
    for (const auto& e : *entries) {
        // An event that does not parse becomes a discarded value, which member_row refuses, so one
        // damaged record costs one row. Unlike room_members, this keeps only those who are in,
        // invited or knocking.
        auto row = member_row(json::parse(e.event, nullptr, false));
        if (row && (row->membership == "join" || row->membership == "invite" || row->membership == "knock"))
            rows.push_back(std::move(*row));
    }
    return rows;
}

asio::awaitable<Result<json, std::string>> load_account_object(Client& client, std::string type) {
    auto read = co_await types::account_data_of_kind(client, type, true);
    if (!read) co_return fail(account_read_error(type, read.error()));
    // Data that is absent or no object becomes an empty object, ready for keys to be added. A
    // failed read stays an error; taken as empty, it could lead a caller to write back over data
    // that exists.
    if (!read->has_value() || !(*read)->is_object()) co_return json::object();
    co_return std::move(**read);
}

}  // namespace drelt::core::group
