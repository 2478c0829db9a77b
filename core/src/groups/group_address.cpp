// The public address and type of a group, its join link, the history for newcomers and its own flags.
#include "drelt/core/groups/group_address.hpp"

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_flags.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "base/text.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The room info holds a missing alias as an empty string, while alias_local_part and group_link_of
// take an optional, so empty becomes nullopt here.
std::optional<std::string> non_empty(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// The third field is the state key, left empty, so the room keeps one current event of the type
// and a send replaces its whole content. Callers therefore pass complete content, not just the
// changed part. The action text is used for the error message alone.
asio::awaitable<Status> send_state(const Connected& c, std::string room, std::string type, json content,
                                   std::string action) {
    matrix::api::SendState send{std::move(room), std::move(type), "", std::move(content)};
    auto sent = co_await c.mx().send(std::move(send));
    if (!sent) co_return fail(error_text(action, sent.error()));
    co_return Status{};
}

asio::awaitable<Status> set_join_rule(const Connected& c, std::string room, std::string rule,
                                      std::string action) {
    json content = {{"join_rule", std::move(rule)}};
    co_return co_await send_state(c, std::move(room), "m.room.join_rules", std::move(content),
                                  std::move(action));
}

asio::awaitable<Status> set_listed(const Connected& c, std::string room, const char* visibility,
                                   std::string action) {
    matrix::api::SetRoomVisibility set{std::move(room), visibility};
    auto sent = co_await c.mx().send(std::move(set));
    if (!sent) co_return fail(error_text(action, sent.error()));
    co_return Status{};
}

// Without an alias the content stays an empty object. Matrix state can be overwritten but not
// deleted, so sending that object is how the main alias is cleared. The directory entry is
// separate and is removed by drop_old_alias.
asio::awaitable<Status> set_canonical(const Connected& c, std::string room, std::optional<std::string> alias,
                                      std::string action) {
    json content = json::object();
    if (alias) content["alias"] = std::move(*alias);
    co_return co_await send_state(c, std::move(room), "m.room.canonical_alias", std::move(content), action);
}

// An old alias taken out of the directory; its failure is only journalled.
asio::awaitable<void> drop_old_alias(const Connected& c, std::string alias, std::string line) {
    auto removed = co_await remove_alias(c, std::move(alias));
    if (!removed) journal::write(true, std::string(line) + removed.error().describe());
}

// The steps run in the order listing, join rule, alias, and the first failure returns at once
// without undoing the earlier ones. Running it again repeats them harmlessly, since each sets a
// fixed value. The empty optional in the result means the group has no public link any more.
asio::awaitable<Result<std::optional<std::string>, std::string>> make_private(
    const Connected& c, const matrix::room::RoomInfo& room) {
    if (Status s = co_await set_listed(c, room.room_id, "private", "группа из каталога"); !s)
        co_return fail(std::move(s.error()));
    if (Status s = co_await set_join_rule(c, room.room_id, "invite", "вход по приглашению"); !s)
        co_return fail(std::move(s.error()));
    // The room stops naming the alias before the directory entry goes, so the main alias does not
    // point at an entry already removed. If clearing it fails, the entry stays too and the two
    // still agree.
    if (!room.canonical_alias.empty()) {
        if (Status s = co_await set_canonical(c, room.room_id, std::nullopt, "адрес группы"); !s)
            co_return fail(std::move(s.error()));
        co_await drop_old_alias(c, room.canonical_alias, "адрес группы не снялся: ");
    }
    journal::write(false, "группа стала приватной");
    co_return std::optional<std::string>{};
}

// The typed address is trimmed and lowercased before it is checked: " Chess " on the server
// example.org becomes "chess", and the alias "#chess:example.org". The alias is settled first,
// then the join rule, and the catalogue entry comes last, so the group is not listed until people
// can enter it. The result is the link, the configured base followed by the address.
asio::awaitable<Result<std::optional<std::string>, std::string>> make_public(
    const Connected& c, const matrix::room::RoomInfo& room, const std::string& server,
    const std::string& typed) {
    const std::string address = chat::text::lower(chat::text::trim(typed));
    if (!address_ok(address)) co_return fail(std::string(bad_address));
    auto alias = parse_group_alias("#" + address + ":" + server);
    if (!alias) co_return fail(std::move(alias.error()));
    const std::string wanted = alias->str();

    // When the wanted alias is already the main one, all alias work is skipped, and a repeated
    // call just brings the join rule and the listing in line.
    if (room.canonical_alias != wanted) {
        auto state = co_await alias_state(c, wanted, room.room_id);
        if (!state) co_return fail(error_text("адрес группы", state.error()));
        if (*state == AliasState::taken) co_return fail(address_taken(address));
        // An alias this room already holds is finished, not published again: a change that stopped
        // half-way goes on from there.
        if (*state == AliasState::free) {
            // Two kinds of failure come back: the outer one is a failed request, the inner false
            // is reported as a taken address. The second check is needed although the state was
            // free above, because somebody else can claim the alias between the two requests.
            auto published = co_await publish_alias(c, wanted, room.room_id);
            if (!published) co_return fail(error_text("адрес группы", published.error()));
            if (!*published) co_return fail(address_taken(address));
        }
        // The alias has to be in the directory by now, because a homeserver refuses a main alias
        // that does not point to this room.
        if (Status s = co_await set_canonical(c, room.room_id, wanted, "главный адрес группы"); !s)
            co_return fail(std::move(s.error()));
        // The room info was read before the change, so this is still the former alias. It goes
        // only after the new one is in force, and a failure to remove it does not fail the call. A
        // "#g-" alias made by group_link is dropped here as well, which ends that link.
        if (!room.canonical_alias.empty())
            co_await drop_old_alias(c, room.canonical_alias, "прежний адрес группы не снялся: ");
    }
    if (room.join_rule != "public")
        if (Status s = co_await set_join_rule(c, room.room_id, "public", "вход сразу"); !s)
            co_return fail(std::move(s.error()));
    if (Status s = co_await set_listed(c, room.room_id, "public", "группа в каталог"); !s)
        co_return fail(std::move(s.error()));
    journal::write(false, "группа стала публичной");
    co_return std::optional<std::string>(config::group_link_base() + address);
}

}  // namespace

std::string address_taken(const std::string& address) {
    return "Адрес «" + address + "» уже занят — выбери другой.";
}

// No address asks for a private group, an address for a public one. The client, the room and the
// server name are all resolved before either branch, so a failure there leaves the group
// unchanged.
asio::awaitable<Result<std::optional<std::string>, std::string>> group_type(
    Core& core, std::string room, std::optional<std::string> address) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto server = my_server_name(*c);
    if (!server) co_return fail(std::move(server.error()));
    if (!address) co_return co_await make_private(*c, *info);
    co_return co_await make_public(*c, *info, *server, *address);
}

asio::awaitable<Result<GroupKind, std::string>> group_kind(Core& core, std::string room) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto me = my_user_id(*c);
    if (!me) co_return fail(std::move(me.error()));
    // A failed read counts as no flags here, so the group is still described, with both flags off.
    // group_flag cannot be this lenient, because it writes back what it read.
    json flags = (co_await read_group_flags(c->account->mx(), room)).value_or(json::object());
    auto server = my_server_name(*c);
    if (!server) co_return fail(std::move(server.error()));

    GroupKind kind;
    auto local = alias_local_part(non_empty(info->canonical_alias), *server);
    // A local part that address_ok rejects is not shown as the address, and the field keeps its
    // default.
    if (local && address_ok(*local)) kind.address = std::move(*local);
    kind.open = info->join_rule == "public";
    auto levels = co_await read_power_levels(*c, *info);
    if (!levels) co_return fail(std::move(levels.error()));
    kind.admin = role_of_level(*levels, *me) != role_member;
    // These two values let a newcomer read messages from before joining; "invited" and "joined" do
    // not. group_history writes "shared" or "joined", but another client may have set the others.
    kind.history = info->history_visibility == "shared" || info->history_visibility == "world_readable";
    // Comparing with true also rejects values of another type: a flag stored as 1 or "true" reads
    // as off.
    kind.hide = flags.contains("hide_members") && flags["hide_members"] == true;
    kind.secure = flags.contains("secure") && flags["secure"] == true;
    co_return kind;
}

asio::awaitable<Result<std::string, std::string>> group_link(Core& core, std::string room, bool reset) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto server = my_server_name(*c);
    if (!server) co_return fail(std::move(server.error()));
    const auto canonical = non_empty(info->canonical_alias);

    // The link of a public group is its address, so reset has no effect here and nothing is
    // written. Without a usable alias the caller gets no_address instead of a new token link.
    if (info->join_rule == "public") {
        auto link = group_link_of(canonical, *server);
        if (!link) co_return fail(std::string(no_address));
        co_return std::move(*link);
    }
    auto current = group_link_of(canonical, *server);
    std::string link;
    if (!current || reset) {
        auto token = random_link_token();
        if (!token) co_return fail(error_text("адрес ссылки", token.error(), std::nullopt));
        // The token appears in two forms: "abc" gives the alias "#g-abc:example.org" and a link
        // ending in "+abc". Change both together, and in step with group_link_of, which derives
        // the link from the alias on the next call.
        auto alias = parse_group_alias("#g-" + *token + ":" + *server);
        if (!alias) co_return fail(std::move(alias.error()));
        auto published = co_await publish_alias(*c, alias->str(), info->room_id);
        if (!published) co_return fail(error_text("адрес ссылки", published.error()));
        if (!*published) co_return fail(std::string(link_not_made));
        if (Status s = co_await set_canonical(*c, info->room_id, alias->str(), "главный адрес группы"); !s)
            co_return fail(std::move(s.error()));
        // By now the new alias is the main one. The old alias is removed only if it gave a link;
        // any other main alias stays in the directory.
        if (current && canonical) co_await drop_old_alias(*c, *canonical, "старый адрес группы не снялся: ");
        journal::write(false, std::string("ссылка на группу ") + (current ? "сброшена" : "создана"));
        link = config::group_link_base() + "+" + *token;
    } else {
        link = std::move(*current);
    }
    // This runs for a reused link too, so a call that stopped after setting the alias is completed
    // by the next one. With "knock" a person who opens the link can ask to join and waits for
    // approval.
    if (info->join_rule != "knock")
        if (Status s = co_await set_join_rule(*c, info->room_id, "knock", "вход по заявке"); !s)
            co_return fail(std::move(s.error()));
    co_return link;
}

// Matrix applies the visibility in force when a message was sent, so the change does not reach
// back to messages sent under the other setting.
asio::awaitable<Status> group_history(Core& core, std::string room, bool on) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    json content = {{"history_visibility", on ? "shared" : "joined"}};
    Status sent = co_await send_state(*c, info->room_id, "m.room.history_visibility", std::move(content),
                                      "видимость истории");
    if (!sent) co_return sent;
    journal::write(false, std::string("новым видна история: ") + (on ? "да" : "нет"));
    co_return Status{};
}

asio::awaitable<Status> group_flag(Core& core, std::string room, std::string key, bool on) {
    if (key != "hide_members" && key != "secure") co_return fail(std::string(unknown_setting));
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    // The event is replaced as a whole, so the current flags are read first: turning on "secure"
    // over {"hide_members": true} must send both. A failed read stops the call, since writing from
    // an empty object would wipe the other flag. A missing event is no failure and arrives as an
    // empty object.
    auto flags = co_await read_group_flags(c->account->mx(), info->room_id);
    if (!flags) co_return fail(std::string(flags_unread));
    (*flags)[key] = on;
    // Always the program's own type, also when the phone's was read.
    Status sent = co_await send_state(*c, info->room_id, flags_kind, std::move(*flags), "настройка группы");
    if (!sent) co_return sent;
    journal::write(false, "настройка группы " + key + ": " + (on ? "true" : "false"));
    co_return Status{};
}

}  // namespace drelt::core::group
