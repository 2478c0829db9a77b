// The group sheet: members with roles, levels and apps, rights, join requests, the join link; and the
// two small reads beside it.
#include "drelt/core/groups/group_sheet.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/groups/group_flags.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/keys.hpp"
#include "base/text.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Puts together what the group sheet shows and turns it into JSON. build_group_sheet gathers local
// room state, members, power levels and account data into SheetInputs; sheet_from then works out
// the sheet from those inputs alone, without requests, using rights_of for the rights. What the
// user may see depends on their role, so the power levels must be known before the rest is
// fetched. knocks and chat_owner answer smaller questions from the same levels.
ordered_json text_or_null(const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json list_json(const std::vector<GroupMember>& members) {
    ordered_json out = ordered_json::array();
    for (const auto& m : members) out.push_back(to_json(m));
    return out;
}

constexpr auto& text_at = matrix::api::opt_string;

// All three are state events and are looked up with the state flag set; the ring type below is an
// ordinary event and is looked up without it.
constexpr const char* edit_types[] = {"m.room.name", "m.room.avatar", "m.room.topic"};
constexpr const char* ring_type = "org.matrix.msc4075.rtc.notification";

}  // namespace

ordered_json to_json(const GroupMember& m) {
    // ordered_json keeps the keys in the order they are added, where plain json would sort them by
    // name.
    ordered_json j;
    j["user"] = m.user;
    j["name"] = m.name;
    j["avatar"] = text_or_null(m.avatar);
    j["role"] = m.role;
    j["invited"] = m.invited;
    j["level"] = m.level;
    j["app"] = text_or_null(m.app);
    return j;
}

ordered_json to_json(const GroupRights& r) {
    ordered_json j;
    j["level"] = r.level;
    j["invite"] = r.invite;
    j["kick"] = r.kick;
    j["edit"] = r.edit;
    j["rights"] = r.rights;
    j["roles"] = r.roles;
    j["writeAll"] = r.write_all;
    j["inviteAll"] = r.invite_all;
    j["editAll"] = r.edit_all;
    j["callAll"] = r.call_all;
    return j;
}

ordered_json to_json(const GroupSheet& s) {
    ordered_json j;
    j["topic"] = text_or_null(s.topic);
    j["members"] = list_json(s.members);
    j["rights"] = to_json(s.rights);
    j["muted"] = s.muted;
    j["knocks"] = list_json(s.knocks);
    j["link"] = text_or_null(s.link);
    j["open"] = s.open;
    j["count"] = s.count;
    j["hidden"] = s.hidden;
    j["inside"] = s.inside;
    return j;
}

ordered_json to_json(const GroupKind& k) {
    ordered_json j;
    j["open"] = k.open;
    j["address"] = text_or_null(k.address);
    j["admin"] = k.admin;
    j["history"] = k.history;
    j["hide"] = k.hide;
    j["secure"] = k.secure;
    return j;
}

ordered_json to_json(const ContactRow& c) {
    ordered_json j;
    j["user"] = c.user;
    j["name"] = c.name;
    j["avatar"] = text_or_null(c.avatar);
    return j;
}

GroupRights rights_of(const PowerLevels& levels, std::string_view me) {
    const json& pl = levels.content;
    const std::int64_t users_default = json_int_or(pl, "users_default", 0);
    const std::int64_t invite = json_int_or(pl, "invite", 0);
    // Editing counts as one right, so it takes the highest of the three levels. With name and
    // avatar at 50 and topic at 100, a user at 50 gets edit false. The minimum start value lets
    // even negative levels count.
    std::int64_t edit_needed = std::numeric_limits<std::int64_t>::min();
    for (const char* t : edit_types) edit_needed = std::max(edit_needed, event_level(pl, t, true));

    GroupRights r;
    r.level = user_level(levels, me);
    r.invite = r.level >= invite;
    r.kick = r.level >= json_int_or(pl, "kick", 50);
    r.edit = r.level >= edit_needed;
    r.rights = r.level >= event_level(pl, "m.room.power_levels", true);
    // This right follows the owner's role and not a number, unlike the lines around it.
    r.roles = role_of_level(levels, me) == role_owner;
    // The four values for everyone compare users_default, the level of a member without an entry
    // of their own. With users_default 0, an events_default of 0 gives true and one of 50 gives
    // false, even if some members are listed higher.
    r.write_all = users_default >= json_int_or(pl, "events_default", 0);
    r.invite_all = users_default >= invite;
    r.edit_all = users_default >= edit_needed;
    r.call_all = users_default >= event_level(pl, ring_type, false);
    return r;
}

std::map<std::string, std::string> apps_from_device_keys(const json& device_keys) {
    std::map<std::string, std::string> out;
    if (!device_keys.is_object()) return out;
    for (const auto& [user, devices] : device_keys.items()) {
        if (!devices.is_object()) continue;
        // The set drops repeats and fixes the order, so a user with three devices on one app gets
        // its name once, and the text does not change with the order of the devices.
        std::set<std::string> kinds;  // std::string orders by bytes
        for (const auto& [id, keys] : devices.items()) {
            std::string name;
            // The key is tested first because indexing a const object by a missing key is
            // undefined behaviour in this JSON library.
            if (keys.is_object() && keys.contains("unsigned"))
                name = text_at(keys["unsigned"], "device_display_name").value_or("");
            if (auto kind = member_app(name)) kinds.insert(std::move(*kind));
        }
        // A user with no recognised app gets no entry at all, which sheet_from leaves as no app
        // rather than an empty text.
        if (kinds.empty()) continue;
        std::string joined;
        for (const auto& k : kinds) joined += (joined.empty() ? "" : ", ") + k;
        out[user] = std::move(joined);
    }
    return out;
}

GroupSheet sheet_from(const SheetInputs& in) {
    GroupSheet sheet;
    sheet.topic = visible_topic(in.topic);
    // Anyone above a plain member counts as admin here, the owner included.
    const bool admin = role_of_level(in.levels, in.me) != role_member;
    const json users_aliases = in.aliases.is_object() && in.aliases.contains("users") ? in.aliases["users"] : json();

    std::vector<GroupMember> knock_rows;
    for (const auto& row : in.rows) {
        if (row.membership != "join" && row.membership != "invite" && row.membership != "knock") continue;
        GroupMember m;
        m.user = row.user;
        // A name this user gave the person in their own account data wins over the one the member
        // chose.
        m.name = text_at(users_aliases, row.user).value_or(row.name);
        m.avatar = row.avatar;
        m.role = role_of_level(in.levels, row.user);
        m.level = user_level(in.levels, row.user);
        // Requests to join are kept apart: they enter neither the members, nor the count, nor
        // inside, and reach the sheet only for an admin.
        if (row.membership == "knock") {
            knock_rows.push_back(std::move(m));
            continue;
        }
        m.invited = row.membership == "invite";
        if (admin)
            if (auto app = in.apps.find(m.user); app != in.apps.end()) m.app = app->second;
        sheet.members.push_back(std::move(m));
    }
    sheet.rights = rights_of(in.levels, in.me);

    // Hiding needs the JSON value true itself; the text "true", a missing flag or unread flags
    // leave the list visible.
    sheet.hidden = !admin && in.flags && in.flags->is_object() && in.flags->contains("hide_members") &&
                   (*in.flags)["hide_members"] == true;
    // Both are taken before the filter below, so they describe the whole group even when its list
    // is hidden. With 10 joined and 2 invited, count is 10 and inside has 12 ids.
    for (const auto& m : sheet.members) {
        sheet.inside.push_back(m.user);
        if (!m.invited) ++sheet.count;
    }
    if (sheet.hidden) {
        const std::set<std::string> wrote(in.wrote.begin(), in.wrote.end());
        // A hidden list still names the joined members who appear in wrote; invited ones go even
        // if they are in it.
        std::erase_if(sheet.members, [&](const GroupMember& m) { return m.invited || !wrote.contains(m.user); });
    }
    // Lower-cased once per member, not once per comparison.
    std::vector<std::pair<std::string, GroupMember>> keyed;
    // std::move is only a cast until the pair is built, and by then lower has returned its own
    // string, so the name is read before the member is moved away.
    for (auto& m : sheet.members) keyed.emplace_back(chat::text::lower(m.name), std::move(m));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Joined members come before invited ones, since false sorts before true. Role has its
        // sides swapped, which puts the larger value first, and names then rise. Full ties keep
        // the order of the input rows.
        return std::forward_as_tuple(a.second.invited, b.second.role, a.first) <
               std::forward_as_tuple(b.second.invited, a.second.role, b.first);
    });
    sheet.members.clear();
    for (auto& [key, m] : keyed) sheet.members.push_back(std::move(m));

    sheet.open = in.join_rule == "public";
    // A plain member gets the link only while the group is open to everyone.
    if (admin || sheet.open) sheet.link = group_link_of(in.canonical_alias, in.server);
    const auto muted = json_room_list(in.mute);
    sheet.muted = std::find(muted.begin(), muted.end(), in.room) != muted.end();
    if (admin) sheet.knocks = std::move(knock_rows);
    return sheet;
}

namespace {

// One keys query for every member; none (journalled) when it fails.
asio::awaitable<std::map<std::string, std::string>> member_apps(const Connected& c,
                                                               const std::vector<MemberRow>& rows) {
    matrix::api::KeysQuery query;
    // An empty device list asks for all devices of that user. Ids that do not parse are left out,
    // so they cannot spoil the one request shared by all members.
    for (const auto& r : rows)
        if ((r.membership == "join" || r.membership == "invite") && matrix::UserId::parse(r.user))
            query.users[r.user] = {};
    // With nobody to ask about, the request is skipped.
    if (query.users.empty()) co_return std::map<std::string, std::string>{};
    auto got = co_await c.mx().send(std::move(query));
    if (!got) {
        journal::write(true, "приложения участников: " + got.error().describe());
        co_return std::map<std::string, std::string>{};
    }
    co_return apps_from_device_keys(got->device_keys);
}

std::optional<std::string> non_empty(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

// The caller supplies the way members are read. Connection, room, own id and server name come
// first because each is required, and a failure there ends the call before the first room read.
asio::awaitable<Result<GroupSheet, std::string>> build_group_sheet(Core& core, std::string room,
                                                                  std::vector<std::string> wrote,
                                                                  MemberRead read_members) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto me = my_user_id(*c);
    if (!me) co_return fail(std::move(me.error()));
    auto server = my_server_name(*c);
    if (!server) co_return fail(std::move(server.error()));

    SheetInputs in;
    in.me = *me;
    in.server = *server;
    in.topic = non_empty(info->topic);
    in.room = room;
    in.wrote = std::move(wrote);
    in.join_rule = info->join_rule;
    in.canonical_alias = non_empty(info->canonical_alias);

    // If the given read fails, the members stored on this computer stand in. When those are
    // unavailable too, the sheet is still built, with no members and a count of 0.
    auto rows = co_await read_members(*c, room);
    if (!rows) rows = local_members(*c, room);
    if (rows) in.rows = std::move(*rows);

    // Unlike the members, the levels have no fallback: without them there is no telling what this
    // user may see or do.
    auto levels = co_await read_power_levels(*c, *info);
    if (!levels) co_return fail(std::move(levels.error()));
    in.levels = std::move(*levels);
    in.aliases = co_await lib::read_account_json(core, *c->account, "ru.dastrin.drelt.aliases");

    // This must stay the same test as in sheet_from. An admin's sheet uses apps and ignores the
    // flags, a member's the reverse, so only the needed one is requested; if the tests differed,
    // apps or the hiding of members would silently drop out.
    const bool admin = role_of_level(in.levels, in.me) != role_member;
    if (admin)
        in.apps = co_await member_apps(*c, in.rows);
    else
        in.flags = co_await read_group_flags(c->account->mx(), room);
    in.mute = co_await lib::read_account_json(core, *c->account, "ru.dastrin.drelt.mute");

    GroupSheet sheet = sheet_from(in);
    const auto knock_count =
        std::count_if(in.rows.begin(), in.rows.end(), [](const MemberRow& r) { return r.membership == "knock"; });
    journal::write(false, "лист группы: участников " + std::to_string(sheet.count) + ", заявок " +
                              std::to_string(knock_count) + ", " + (admin ? "админ" : "участник"));
    co_return sheet;
}

asio::awaitable<Result<std::uint64_t, std::string>> knocks(Core& core, std::string room) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    // Direct chats and plain members answer 0, which costs no member read. A failed member read
    // also gives 0, with the reason journalled by room_members, whereas unread levels are an
    // error.
    if (info->is_direct()) co_return std::uint64_t{0};
    auto me = my_user_id(*c);
    if (!me) co_return fail(std::move(me.error()));
    auto levels = co_await read_power_levels(*c, *info);
    if (!levels) co_return fail(std::move(levels.error()));
    if (role_of_level(*levels, *me) == role_member) co_return std::uint64_t{0};
    auto rows = co_await room_members(*c, room);
    std::uint64_t count = 0;
    if (rows)
        count = static_cast<std::uint64_t>(std::count_if(
            rows->begin(), rows->end(), [](const MemberRow& r) { return r.membership == "knock"; }));
    journal::write(false, "заявки в группу: " + std::to_string(count));
    co_return count;
}

asio::awaitable<Result<bool, std::string>> chat_owner(Core& core, std::string room) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto me = my_user_id(*c);
    if (!me) co_return fail(std::move(me.error()));
    auto levels = co_await read_power_levels(*c, *info);
    if (!levels) co_return fail(std::move(levels.error()));
    // The levels come fresh from the server here, while remove_chat goes by the local copy, so the
    // two can differ until the local state catches up.
    co_return role_of_level(*levels, *me) == role_owner;
}

}  // namespace drelt::core::group
