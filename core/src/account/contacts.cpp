// The contacts list, aliases, blocking and muting.
#include "drelt/core/account/contacts.hpp"

#include <algorithm>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/matrix/api/account.hpp"
#include "base/text.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

// Builds the list of people to invite and changes three account-wide lists: aliases, blocked users
// and muted rooms. The list changes are split in two: plain functions turn the old JSON into the
// new one, and coroutines read, apply and store it. Aliases and mutes go through the shared
// account-data change, while blocking does its own read and write under the writer lock, so that
// it can skip a write that would change nothing. Sorting computes a key once per row and is
// stable, so rows with equal keys keep their order; the key "bob" precedes "анна", whose first
// byte is 0xD0.
void sort_contacts(std::vector<ContactRow>& rows) {
    std::vector<std::pair<std::string, ContactRow>> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) keyed.emplace_back(chat::text::lower(row.name), std::move(row));
    // std::string compares as unsigned bytes, which is the order of the UTF-8 texts' code points.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.clear();
    for (auto& [_, row] : keyed) rows.push_back(std::move(row));
}

// Trimmed before it is cut, so leading blanks do not use up the length limit. An alias of blanks
// only comes out empty, which with_alias takes as removal.
std::string clip_alias(std::string_view alias) {
    return chat::text::first_chars(chat::text::trim(alias), alias_chars);
}

// Repairs a missing or misshapen "users" map, then sets or removes one entry; other members stay.
// An empty alias erases the entry instead of storing "", and erasing an absent one changes
// nothing.
json with_alias(json aliases, const std::string& user, const std::string& alias) {
    if (!aliases.is_object()) aliases = json::object();
    if (!aliases.contains("users") || !aliases["users"].is_object()) aliases["users"] = json::object();
    if (alias.empty())
        aliases["users"].erase(user);
    else
        aliases["users"][user] = alias;
    return aliases;
}

// Builds a new object that holds only "rooms". With the list [a, b], muting a gives [b, a] and
// unmuting it gives [b].
json with_muted(const json& mute, const std::string& room, bool muted) {
    auto rooms = json_room_list(mute.is_object() ? mute : json::object());
    // Removing the room first keeps it from being listed twice when it is muted again.
    std::erase(rooms, room);
    if (muted) rooms.push_back(room);
    json out = json::object();
    out["rooms"] = std::move(rooms);
    return out;
}

// Returns the new list, or none when the user is already in the wanted state, which tells the
// caller that no write is needed.
std::optional<json> with_ignored(json list, const std::string& user, bool on) {
    if (!list.is_object()) list = json::object();
    if (!list.contains("ignored_users") || !list["ignored_users"].is_object()) {
        // Without a map of ignored users there is nobody to unblock.
        if (!on) return std::nullopt;
        list["ignored_users"] = json::object();
    }
    auto& users = list["ignored_users"];
    if (on) {
        if (users.contains(user)) return std::nullopt;
        // In Matrix the user id is the key and the value is an empty object; being present is what
        // counts.
        users[user] = json::object();
    } else if (users.erase(user) == 0) {
        return std::nullopt;
    }
    return list;
}

namespace {

bool holds(const std::vector<ContactRow>& rows, const std::string& user) {
    return std::any_of(rows.begin(), rows.end(), [&](const ContactRow& r) { return r.user == user; });
}

// The contacts entry's row: its profile's name when not blank (else the local part) and avatar; a profile
// that cannot be read only costs the name and the avatar.
asio::awaitable<ContactRow> profile_row(const Connected& c, std::string entry, std::string user_id) {
    // Starts with the local part as the name, so the row is usable even if the profile request
    // fails. `entry` is kept as the contacts list spells it, while the request uses the parsed id.
    ContactRow row{entry, user_local_part(entry), std::nullopt};
    matrix::api::GetProfile get{std::move(user_id)};
    auto profile = co_await c.mx().call(get.request());
    if (!profile) co_return row;
    if (auto name = lib::json_text(*profile, "displayname"); name && !chat::text::blank(*name))
        row.name = *name;
    row.avatar = lib::json_text(*profile, "avatar_url");
    co_return row;
}

}  // namespace

// Peers of direct chats come first, then the entries of the contacts list not yet present, one row
// per user string. A peer with several direct chats gets the name and avatar of the first such
// room.
asio::awaitable<Result<std::vector<ContactRow>, std::string>> contacts_for_invite(Core& core) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    std::vector<ContactRow> rows;
    for (const auto& row : core.state().rooms)
        if (row.dm && row.peer && !holds(rows, *row.peer)) rows.push_back({*row.peer, row.name, row.avatar});

    const json contacts = co_await lib::read_account_json(core, *c->account, contacts_kind);
    if (contacts.is_object() && contacts.contains("users") && contacts["users"].is_array())
        for (const auto& entry : lib::json_strings(contacts["users"])) {
            // Skipped before the profile request, so a peer known from a direct chat costs no
            // request and keeps that room's name.
            if (holds(rows, entry)) continue;
            // An entry that is no valid user id is left out, and the rest of the list still loads.
            auto id = parse_user_id(entry);
            if (!id) continue;
            // Profiles are awaited one after another, so the wait grows with the number of
            // contacts that have no direct chat.
            rows.push_back(co_await profile_row(*c, entry, id->str()));
        }
    sort_contacts(rows);
    journal::write(false, "контакты для приглашения: " + std::to_string(rows.size()));
    co_return rows;
}

asio::awaitable<Status> set_alias(Core& core, std::string user, std::string alias) {
    const std::string clipped = clip_alias(alias);
    // Only checks that there is a connection; the change below gets `core` and not this client.
    auto client = co_await core.connected_client();
    if (!client) co_return fail(std::move(client.error()));
    // Set when the change function runs, so the journal mentions the alias only if the stored data
    // was actually reached.
    bool stored_tried = false;
    lib::AccountChange change = [&stored_tried, user, clipped](json current) {
        stored_tried = true;
        return with_alias(std::move(current), user, clipped);
    };
    Status stored = co_await lib::change_account_json(core, aliases_kind, std::move(change));
    if (stored_tried)
        journal::write(false,
                       std::string("псевдоним собеседника ") + (stored ? "сохранён" : "не сохранился"));
    co_return stored;
}

// The steps are ordered so that the core's own mark changes last: a failed read or write returns
// early and leaves it as it was.
asio::awaitable<Status> block(Core& core, std::string user, bool on) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto id = parse_user_id(user);
    if (!id) co_return fail(std::move(id.error()));
    const char* action = on ? "блокировка" : "снятие блокировки";
    auto me = my_user_id(*c);
    if (!me) co_return fail(std::move(me.error()));
    // Only blocking is refused for the own account; the parsed id is compared, not the text passed
    // in.
    if (on && id->str() == *me) co_return fail(error_text(action, "себя заблокировать нельзя", std::nullopt));

    {
        // The same writer lock as every other change of account data, so two blocks never race.
        auto writer = co_await core.account_writer(ignored_kind).lock();
        matrix::api::GetAccountData get{*me, ignored_kind};
        auto current = co_await c->mx().send(get);
        // Not found means that no list was ever stored and counts as an empty one. Other errors
        // must stop here, or the write below would replace an unread list with one holding a
        // single user.
        if (!current && !current.error().not_found()) co_return fail(error_text(action, current.error()));
        auto next = with_ignored(current ? std::move(*current) : json::object(), id->str(), on);
        // When the user is already in the wanted state nothing is sent, yet the mark below is
        // still set.
        if (next) {
            matrix::api::SetAccountData set{*me, ignored_kind, *next};
            auto put = co_await c->mx().send(set);
            if (!put) co_return fail(error_text(action, put.error()));
            // The next sync brings it too; the local copy keeps the refresher from showing the old list.
            (void)c->account->store()->state().put_account_data("", ignored_kind, next->dump());
        }
    }
    // Runs after the scope above has released the writer lock.
    core.set_blocked(user, on);
    journal::write(false, std::string("собеседник ") + (on ? "заблокирован" : "разблокирован"));
    co_return Status{};
}

asio::awaitable<Status> set_muted(Core& core, std::string room, bool muted) {
    auto client = co_await core.connected_client();
    if (!client) co_return fail(std::move(client.error()));
    bool stored_tried = false;
    lib::AccountChange change = [&stored_tried, room, muted](json current) {
        stored_tried = true;
        return with_muted(current, room, muted);
    };
    Status stored = co_await lib::change_account_json(core, mute_kind, std::move(change));
    // As with aliases, a failure before the change function runs leaves no journal line.
    if (stored_tried)
        journal::write(false, std::string("уведомления группы ") + (muted ? "выключены" : "включены"));
    co_return stored;
}

}  // namespace drelt::core::group
