// Creating a group with the program's power levels, and inviting into a group.
#include "drelt/core/groups/group_cmds.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "base/text.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

// At 0 members may write, invite and join calls; 50 is needed to edit the group, change levels or
// ring, and 100 for encryption, history visibility, the server list and closing the room. So a
// member at 50 can change the photo, while the event group_history sends needs 100. Keys not given
// here, such as "users", keep what the homeserver generates.
json new_group_power_levels() {
    return {{"events_default", 0},
            {"invite", 0},
            {"events",
             {{"m.room.name", 50},
              {"m.room.avatar", 50},
              {"m.room.topic", 50},
              {"m.room.power_levels", 50},
              {"m.room.encryption", 100},
              {"m.room.history_visibility", 100},
              {"m.room.tombstone", 100},
              {"m.room.server_acl", 100},
              {"org.matrix.msc4075.rtc.notification", 50},
              {"org.matrix.msc3401.call.member", 0}}}};
}

// Builds the request without sending it. A topic of spaces is left out rather than sent empty.
matrix::api::CreateRoom creation_request(const std::string& name, const std::string& topic,
                                         const std::vector<matrix::UserId>& invite) {
    matrix::api::CreateRoom r;
    r.name = chat::text::trim(name);
    if (std::string t = chat::text::trim(topic); !t.empty()) r.topic = std::move(t);
    // This preset makes the room joinable by invitation; group_type and group_link change the join
    // rule later.
    r.preset = "private_chat";
    r.visibility = "private";
    for (const auto& id : invite) r.invite.push_back(id.str());
    // Encryption is part of the initial state, so it is on before the invited people can join, and
    // Matrix has no way to turn it off afterwards. The keys rotate after 604800000 ms, which is 7
    // days, or after 100 messages, whichever comes first.
    r.initial_state.push_back({"m.room.encryption",
                               "",
                               {{"algorithm", "m.megolm.v1.aes-sha2"},
                                {"rotation_period_ms", 604800000},
                                {"rotation_period_msgs", 100}}});
    r.power_level_content_override = new_group_power_levels();
    return r;
}

asio::awaitable<Result<std::string, std::string>> group_new(Core& core, std::string name, std::string topic,
                                                           std::vector<std::string> users) {
    if (chat::text::blank(name)) co_return fail(std::string("Впиши название группы."));
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto server = my_server_name(*c);
    if (!server) co_return fail(std::move(server.error()));
    // The whole list is parsed before the request, so one bad ID means no group is created, rather
    // than one with people left out.
    auto ids = parse_user_list(users, *server);
    if (!ids) co_return fail(std::move(ids.error()));
    auto request = creation_request(name, topic, *ids);
    auto made = co_await c->mx().send(std::move(request));
    if (!made) co_return fail(error_text("группа не создана", made.error()));
    journal::write(false, "группа создана, позвано " + std::to_string(users.size()));
    co_return std::move(made->room_id);
}

asio::awaitable<Status> group_invite(Core& core, std::string room, std::string user) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto server = my_server_name(*c);
    if (!server) co_return fail(std::move(server.error()));
    // The own server name is passed along, so full_user_id can complete a name typed without a
    // server.
    auto id = parse_user_id(full_user_id(user, *server));
    if (!id) co_return fail(std::move(id.error()));
    // Whether I may invite, and whether they are in already, is the homeserver's to say.
    matrix::api::Invite invite{info->room_id, id->str(), std::nullopt};
    auto sent = co_await c->mx().send(std::move(invite));
    if (!sent) co_return fail(error_text("приглашение в группу", sent.error()));
    journal::write(false, "позван в группу");
    co_return Status{};
}

}  // namespace drelt::core::group
