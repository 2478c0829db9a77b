// Rights in the open chat from its power levels, and the pins row from its pinned-events timeline.
#include "drelt/core/chat/rights.hpp"

#include "drelt/core/chat/build_items.hpp"
#include "base/text.hpp"

namespace drelt::core::chat {

using json = nlohmann::json;
using matrix::timeline::ContentKind;

namespace {

// A power level: a number, or in older rooms a text of digits. Anything else counts as absent.
std::optional<std::int64_t> level_of(const json& value) {
    // Both signed and unsigned JSON integers pass here; a fraction such as 50.5 does not and falls
    // through to absent.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // With at most 18 characters the value fits into 64 bits, so stoll below cannot throw for
        // range.
        if (s.empty() || s.size() > 18) return std::nullopt;
        std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
        // A lone "-" or "+" has no digits, and stoll would throw on it.
        if (i == s.size()) return std::nullopt;
        for (std::size_t j = i; j < s.size(); ++j)
            if (s[j] < '0' || s[j] > '9') return std::nullopt;
        // Reached only when everything after the sign is a digit, so "-1" gives -1, while "50 " or
        // "5a" has already come back as absent.
        return std::stoll(s);
    }
    return std::nullopt;
}

// The fallback stands in for a missing key and for an unreadable value alike: "users_default":
// "abc" with fallback 0 gives 0.
std::int64_t level(const json& object, const char* key, std::int64_t fallback) {
    if (!object.is_object() || !object.contains(key)) return fallback;
    return level_of(object[key]).value_or(fallback);
}

// The same rule one map deeper, for "users" and "events"; a map of the wrong type counts as
// missing.
std::int64_t level_in(const json& pl, const char* map, const std::string& key, std::int64_t fallback) {
    if (!pl.contains(map) || !pl[map].is_object() || !pl[map].contains(key)) return fallback;
    return level_of(pl[map][key]).value_or(fallback);
}

}  // namespace

ChatRights rights_from(const json* pl, const std::string& own, bool unlimited_creator) {
    // An unlimited creator needs no power levels at all, so this comes before the check of pl. An
    // empty own id gets no rights on either path.
    if (unlimited_creator && !own.empty()) return {true, true, true};
    if (!pl || !pl->is_object() || own.empty()) return {};
    // The user's own entry wins over users_default, and users_default over 0.
    const std::int64_t mine = level_in(*pl, "users", own, level(*pl, "users_default", 0));
    const std::int64_t state_default = level(*pl, "state_default", 50);
    const std::int64_t events_default = level(*pl, "events_default", 0);
    ChatRights r;
    // An action's own entry under "events" comes first, then the default for its class:
    // state_default for pins, events_default for messages. With an empty power-levels object mine
    // is 0, so write holds (0 >= 0) and pin does not (0 < 50).
    r.pin = mine >= level_in(*pl, "events", "m.room.pinned_events", state_default);
    r.write = mine >= level_in(*pl, "events", "m.room.message", events_default);
    // Redacting takes two levels at once: the one for sending the redaction event and the room's
    // "redact" level. A user at 50 with "redact" set to 60 does not get it.
    r.redact = mine >= level_in(*pl, "events", "m.room.redaction", events_default) &&
               mine >= level(*pl, "redact", 50);
    return r;
}

std::set<std::string> admins_from(const std::vector<std::string>& creators, const json* pl,
                                  const std::string& own) {
    // Creators count whatever the power levels say, so they are returned even when pl is null or
    // has no readable users map.
    std::set<std::string> out(creators.begin(), creators.end());
    if (!pl || !pl->is_object() || own.empty() || !pl->contains("users") || !(*pl)["users"].is_object())
        return out;
    for (const auto& [user, value] : (*pl)["users"].items()) {
        // A level that is neither a number nor digits is skipped, not taken as 0. The set drops a
        // creator who is listed here as well.
        auto l = level_of(value);
        if (l && *l >= admin_level) out.insert(user);
    }
    return out;
}

json rights_json(const std::string& room, const ChatRights& r, bool secure) {
    return {{"pin", r.pin}, {"redact", r.redact}, {"room", room}, {"secure", secure}, {"write", r.write}};
}

std::vector<ChatPin> pins_from(std::span<const matrix::timeline::TimelineItem> items) {
    std::vector<ChatPin> out;
    // Walks from the end, so the last timeline item becomes the first pin. The test comes before
    // the decrement, which keeps the unsigned index right for an empty span too.
    for (std::size_t i = items.size(); i-- > 0;) {
        const auto* e = items[i].event();
        if (!e) continue;
        // An own message that has been sent but not yet replaced by the server's copy carries its
        // id in send_state, so it can be listed already.
        std::optional<std::string> id = e->event_id;
        if (!id && e->send_state && !e->send_state->event_id.empty()) id = e->send_state->event_id;
        if (!id || !matrix::timeline::is_message_like(e->kind) || e->kind == ContentKind::redacted) continue;
        std::string summary = content_summary(e->kind, e->content);
        // A pin with nothing to show in the row is left out, so the list may be shorter than the
        // timeline.
        if (text::blank(summary)) continue;
        std::string who = e->is_own || e->is_local_echo()
                              ? std::string("Ты")
                              : name_or_localpart(e->sender_profile.display_name, e->sender);
        out.push_back({*id, std::move(summary), std::move(who)});
    }
    return out;
}

json pins_json(const std::vector<ChatPin>& pins, const std::string& room) {
    // Starts as an array so that no pins come out as [] and not as null.
    json list = json::array();
    for (const auto& p : pins) list.push_back({{"event", p.event}, {"text", p.text}, {"who", p.who}});
    return {{"pins", std::move(list)}, {"room", room}};
}

// The set forgets order and repeats, so same_pins sees a change only when an event was added or
// removed, not when the pins were reordered or a summary was edited.
std::set<std::string> pin_ids(const std::vector<ChatPin>& pins) {
    std::set<std::string> out;
    for (const auto& p : pins) out.insert(p.event);
    return out;
}

bool same_pins(const std::set<std::string>& a, const std::set<std::string>& b) {
    return a == b;
}

}  // namespace drelt::core::chat
