// The group rules that need no server: typed ids, power-level fields, roles, failure texts, addresses,
// join links and client kinds.
#include "drelt/core/groups/group.hpp"

#include <limits>

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/platform/random.hpp"
#include "base/text.hpp"

namespace drelt::core::group {

using nlohmann::json;

// Completes what a person typed without checking it; parse_user_id does that. With own server
// "x.org", "@@Bob" gives "@bob:x.org". Only the part before the first colon is lowered, so
// "Bob:Y.org:8448" keeps its server and port as typed.
std::string full_user_id(std::string_view typed, std::string_view own_server) {
    const std::string trimmed = chat::text::trim(typed);
    // A view into trimmed, which therefore has to outlive it.
    std::string_view rest = trimmed;
    while (rest.starts_with('@')) rest.remove_prefix(1);
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos)
        return "@" + chat::text::lower(rest.substr(0, colon)) + std::string(rest.substr(colon));
    return "@" + chat::text::lower(rest) + ":" + std::string(own_server);
}

// Trims the ends but adds no sign or server, so the text must already be a full id. The parser's
// own error is replaced by one fixed text.
Result<matrix::UserId, std::string> parse_user_id(std::string_view text) {
    auto id = matrix::UserId::parse(chat::text::trim(text));
    if (!id) return fail(std::string(bad_user_id));
    return *id;
}

// Unlike parse_user_id, this does not trim, so the alias has to come exactly as it should be.
Result<matrix::RoomAlias, std::string> parse_group_alias(std::string_view text) {
    auto alias = matrix::RoomAlias::parse(text);
    if (!alias) return fail(std::string(bad_group_alias));
    return *alias;
}

// All or nothing: the first bad entry fails the whole list. Order and duplicates are kept, and an
// empty input gives an empty list.
Result<std::vector<matrix::UserId>, std::string> parse_user_list(const std::vector<std::string>& texts,
                                                                 std::string_view own_server) {
    std::vector<matrix::UserId> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
        auto id = parse_user_id(full_user_id(t, own_server));
        if (!id) return fail(std::move(id.error()));
        out.push_back(std::move(*id));
    }
    return out;
}

// Without a colon, find gives npos and substr takes the whole rest, so "@ann:x.org" and "ann" both
// give "ann".
std::string user_local_part(std::string_view user_id) {
    while (user_id.starts_with('@')) user_id.remove_prefix(1);
    return std::string(user_id.substr(0, user_id.find(':')));
}

std::vector<std::string> json_room_list(const json& object) {
    std::vector<std::string> out;
    if (!object.is_object()) return out;
    auto it = object.find("rooms");
    if (it == object.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Only whole JSON numbers count: 50 is read, while "50" in quotes and 50.0 give nothing, as does a
// missing key.
std::optional<std::int64_t> json_int(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Must come before the signed test, which is true for unsigned numbers too. A value above the
    // int64 maximum would otherwise turn negative in the conversion.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::int64_t json_int_or(const json& object, std::string_view key, std::int64_t fallback) {
    return json_int(object, key).value_or(fallback);
}

// Creators who rank above all levels come first, whatever the event lists. Next comes the case of
// no power-levels event, and then the user's own entry, with users_default and finally 0 behind
// it.
std::int64_t user_level(const PowerLevels& levels, std::string_view user) {
    if (levels.creation.creators_rank_above() && levels.creation.is_creator(user)) return creator_level;
    if (!levels.present) {
        const auto& creators = levels.creation.creators;
        // Without a power-levels event, the first creator has 100 and everybody else 0.
        return !creators.empty() && creators.front() == user ? 100 : 0;
    }
    const json& content = levels.content;
    const std::int64_t fallback = json_int_or(content, "users_default", 0);
    if (!content.is_object()) return fallback;
    auto users = content.find("users");
    if (users == content.end()) return fallback;
    // An entry that is not a whole number, or a users value that is no object, also falls back to
    // the default.
    return json_int_or(*users, user, fallback);
}

// Without an entry of its own, a state event needs state_default or else 50, and a message event
// needs events_default or else 0.
std::int64_t event_level(const json& content, std::string_view type, bool state) {
    const std::int64_t fallback =
        state ? json_int_or(content, "state_default", 50) : json_int_or(content, "events_default", 0);
    if (!content.is_object()) return fallback;
    auto events = content.find("events");
    if (events == content.end()) return fallback;
    return json_int_or(*events, type, fallback);
}

// The bounds are inclusive: 100 is an owner, 99 and 50 are admins, 49 is a member.
std::uint8_t role_of_level(const PowerLevels& levels, std::string_view user) {
    const std::int64_t level = user_level(levels, user);
    return level >= 100 ? role_owner : level >= 50 ? role_admin : role_member;
}

// Adjusts new content before it is written, judging by the levels as they were read. Content that
// is no object comes back unchanged.
json fit_power_levels(const PowerLevels& read, json content) {
    if (!content.is_object()) return content;
    const auto& creators = read.creation.creators;
    // Such creators have their rank from the room's creation, so they must not be listed among the
    // users as well.
    if (read.creation.creators_rank_above()) {
        auto users = content.find("users");
        if (users != content.end() && users->is_object())
            for (const auto& creator : creators) users->erase(creator);
    } else if (!read.present && !creators.empty()) {
        // The first creator's 100 was implied only while no event existed. Once one is written it
        // has to be spelled out: adding "@b:x" at 50 also lists creator "@a:x" at 100. A level
        // already given for the creator is left alone.
        json& users = content["users"];
        if (!users.is_object()) users = json::object();
        if (!users.contains(creators.front())) users[creators.front()] = 100;
    }
    return content;
}

// Journals the full cause first, then picks the text to show. A kind means the server itself
// answered with an error code; without one the failure lies elsewhere, and a cause that mentions
// "connect" in any case is shown as no connection.
std::string error_text(std::string_view action, std::string_view cause, std::optional<std::string_view> kind) {
    journal::write(true, std::string(action) + ": " + std::string(cause));
    if (kind) {
        if (*kind == "M_FORBIDDEN") return "Сервер не пустил: на это нет прав.";
        if (*kind == "M_LIMIT_EXCEEDED") return "Сервер просит подождать — попробуй через минуту.";
        if (*kind == "M_NOT_FOUND") return "Сервер такого не нашёл.";
        return "Сервер отказал: " + std::string(cause);
    }
    if (chat::text::lower(cause).find("connect") != std::string::npos) return "Нет соединения с сервером.";
    return "Не получилось: " + std::string(cause);
}

// Only a Matrix error carries a server code, so kind stays empty for the others. It is a view into
// failure, used before this call returns.
std::string error_text(std::string_view action, const matrix::Error& failure) {
    std::optional<std::string_view> kind;
    if (failure.kind == matrix::ErrorKind::Matrix) kind = failure.errcode;
    return error_text(action, failure.describe(), kind);
}

// Takes 5 to 32 characters: a small Latin letter first, then small letters, digits or underscores.
// "team_1" passes, while "1team" and "Team1" do not.
bool address_ok(std::string_view address) {
    if (address.size() < 5 || address.size() > 32) return false;
    if (address[0] < 'a' || address[0] > 'z') return false;
    for (char c : address)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Answers only for aliases on the own server. For "#g-abc:x.org" the suffix ":x.org" has 6 of the
// 12 characters, so 5 are taken after the sign: "g-abc".
std::optional<std::string> alias_local_part(const std::optional<std::string>& alias, std::string_view own_server) {
    if (!alias) return std::nullopt;
    const std::string suffix = ":" + std::string(own_server);
    const std::string& a = *alias;
    if (a.size() <= suffix.size() || !a.starts_with('#') || !a.ends_with(suffix)) return std::nullopt;
    return a.substr(1, a.size() - suffix.size() - 1);
}

// Two forms give a link: "g-abc" becomes "+abc" after the base, and a public address such as
// "team_1" follows it as it is. An address cannot hold a hyphen, so the two never mix.
std::optional<std::string> group_link_of(const std::optional<std::string>& alias, std::string_view own_server) {
    auto local = alias_local_part(alias, own_server);
    if (!local || local->size() < 2) return std::nullopt;
    if (local->starts_with("g-")) return config::group_link_base() + "+" + local->substr(2);
    if (address_ok(*local)) return config::group_link_base() + *local;
    return std::nullopt;
}

std::string link_token_from(std::span<const std::uint8_t, 10> bytes) {
    static constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
    std::string out;
    // The alphabet has exactly 32 characters, so the low five bits choose evenly among them and
    // stay in range: byte 33 gives index 1, "b".
    for (std::uint8_t b : bytes) out += alphabet[b & 31];
    return out;
}

Result<std::string, std::string> random_link_token() {
    auto bytes = platform::random_bytes(10);
    if (!bytes) return fail(std::move(bytes.error()));
    return link_token_from(std::span<const std::uint8_t, 10>(bytes->data(), 10));
}

// The first two names must start the device name in this exact case, while "element" may stand
// anywhere in any case. A blank name gives nothing, and an unknown one the word for "other".
std::optional<std::string> member_app(std::string_view device_name) {
    if (chat::text::blank(device_name)) return std::nullopt;
    if (device_name.starts_with("Дрелт")) return "Дрелт";
    if (device_name.starts_with("Каву")) return "Каву";
    if (chat::text::lower(device_name).find("element") != std::string::npos) return "Element";
    return "другое";
}

// Both deletion markers are kept in the topic itself, so they are held back here and not shown as
// a description.
std::optional<std::string> visible_topic(const std::optional<std::string>& topic) {
    if (!topic || chat::text::blank(*topic) || *topic == deleted_marker || *topic == phone_deleted_marker)
        return std::nullopt;
    return topic;
}

}  // namespace drelt::core::group
