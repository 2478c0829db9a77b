/*
 * Decides what an event means for a room list: whether it can be the preview, moves the room up or
 * counts as unread. The three tests are independent and can differ for one event: m.call.invite
 * can be the preview and moves the room up, yet is not unread. latest_from_event copies an event
 * into a LatestEvent, which the JSON pair saves and restores.
 */
#include "drelt/matrix/room/latest_event.hpp"

#include <array>

#include "drelt/matrix/room/call_members.hpp"
#include "json_read.hpp"

namespace drelt::matrix::room {
using namespace detail;

namespace {

bool is_message_like(std::string_view type) {
    static constexpr std::array<std::string_view, 6> types = {
        "m.room.message", "m.room.encrypted", "m.sticker", "m.poll.start", "org.matrix.msc3381.poll.start",
        "m.call.invite"};
    for (auto t : types)
        if (type == t) return true;
    return false;
}

std::string rel_type(const json& event) {
    return str(obj(obj(event, "content"), "m.relates_to"), "rel_type");
}

}  // namespace

// The server puts the redacting event under unsigned, so its presence there marks this event as
// redacted.
bool is_redacted(const json& event) {
    return field(obj(event, "unsigned"), "redacted_because") != nullptr;
}

std::optional<std::string> edit_target(const json& event) {
    const json& rel = obj(obj(event, "content"), "m.relates_to");
    if (str(rel, "rel_type") != "m.replace") return std::nullopt;
    auto id = opt_str(rel, "event_id");
    // An edit that names no target gives nullopt, just like an event that is not an edit.
    if (!id || id->empty()) return std::nullopt;
    return id;
}

// Works by exclusion: a type that no rule here names is accepted, and so are state events in
// general.
bool can_be_latest(const json& event) {
    const std::string type = str(event, "type");
    if (type.empty() || type == "m.reaction" || type == "m.room.redaction" || type == call_member_type)
        return false;
    // Call signalling such as m.call.candidates is shut out by the prefix, with the invite as the
    // one exception.
    if (type.starts_with("m.call.") && type != "m.call.invite") return false;
    if (rel_type(event) == "m.replace") return false;
    return true;
}

bool bumps_recency(const json& event, std::string_view own_user_id) {
    const std::string type = str(event, "type");
    // State events are settled in this branch and never reach the message rules below, so another
    // user's join does not move the room.
    if (is_state_event(event)) {
        if (type == "m.room.create") return true;
        // Being invited to or joining a room brings it up.
        if (type == "m.room.member" && str(event, "state_key") == own_user_id) {
            const std::string m = str(obj(event, "content"), "membership");
            return m == "join" || m == "invite";
        }
        return false;
    }
    // An edit has the type of an ordinary message, so it must be refused before the type test
    // would accept it.
    if (rel_type(event) == "m.replace") return false;
    return is_message_like(type) || type == "org.matrix.msc4075.rtc.notification";
}

// An m.room.encrypted event normally counts, because its msgtype is hidden inside the ciphertext
// and cannot match m.notice here.
bool counts_as_unread(const json& event, std::string_view own_user_id) {
    if (is_state_event(event) || str(event, "sender") == own_user_id || is_redacted(event)) return false;
    const std::string type = str(event, "type");
    if (!is_message_like(type) || type == "m.call.invite") return false;
    if (rel_type(event) == "m.replace") return false;
    // Notices come from bots.
    return str(obj(event, "content"), "msgtype") != "m.notice";
}

// kind, sender_name, sender_avatar and edited are not set here and stay at their defaults.
LatestEvent latest_from_event(const json& event) {
    LatestEvent e;
    e.event_id = str(event, "event_id");
    e.sender = str(event, "sender");
    e.ts = opt_int(event, "origin_server_ts").value_or(0);
    e.type = str(event, "type");
    // Kept optional because an empty state key still marks a state event, while a message has no
    // key.
    e.state_key = opt_str(event, "state_key");
    e.content = obj(event, "content");
    e.encrypted = e.type == "m.room.encrypted";
    e.redacted = is_redacted(event);
    return e;
}

void to_json(json& j, const LatestEvent& e) {
    j = json{{"kind", e.kind == LatestEvent::Kind::invite ? "invite" : "event"},
             {"event_id", e.event_id},
             {"sender", e.sender},
             {"sender_name", e.sender_name},
             {"sender_avatar", e.sender_avatar},
             {"ts", e.ts},
             {"type", e.type},
             {"content", e.content},
             {"encrypted", e.encrypted},
             {"redacted", e.redacted},
             {"edited", e.edited}};
    // Written only when set, so that reading it back does not turn a message into a state event
    // with an empty key.
    if (e.state_key) j["state_key"] = *e.state_key;
}

void from_json(const json& j, LatestEvent& e) {
    // Any text other than "invite", or none, is read as an event.
    e.kind = str(j, "kind") == "invite" ? LatestEvent::Kind::invite : LatestEvent::Kind::event;
    e.event_id = str(j, "event_id");
    e.sender = str(j, "sender");
    e.sender_name = str(j, "sender_name");
    e.sender_avatar = str(j, "sender_avatar");
    e.ts = opt_int(j, "ts").value_or(0);
    e.type = str(j, "type");
    e.state_key = opt_str(j, "state_key");
    e.content = obj(j, "content");
    e.encrypted = flag(j, "encrypted");
    e.redacted = flag(j, "redacted");
    e.edited = flag(j, "edited");
}

}  // namespace drelt::matrix::room
