/*
 * Reads relations, redaction targets and the content kind out of raw event JSON. The functions
 * keep no state and go through the tolerant field readers, so a missing field turns into an empty
 * string, an empty optional or a fallback kind. kind_of() builds on the state and redaction
 * checks, and their order decides which kind wins.
 */
#include "event_view.hpp"

namespace drelt::matrix::timeline::detail {

Relation relation_of(const json& event) {
    const json& rel = object_at(object_at(event, "content"), "m.relates_to");
    Relation out;
    out.rel_type = string_at(rel, "rel_type");
    out.event_id = string_at(rel, "event_id");
    out.key = string_at(rel, "key");
    std::string reply = string_at(object_at(rel, "m.in_reply_to"), "event_id");
    // A plain reply has no rel_type, only this nested id, while a relation of another type may
    // carry both. An empty id counts as no reply.
    if (!reply.empty()) out.in_reply_to = std::move(reply);
    return out;
}

std::optional<std::string> redacts_of(const json& event) {
    if (string_at(event, "type") != "m.room.redaction") return std::nullopt;
    std::string target = string_at(event, "redacts");
    // The top-level field wins; the content is read only when that one is missing or empty.
    if (target.empty()) target = string_at(object_at(event, "content"), "redacts");
    if (target.empty()) return std::nullopt;
    return target;
}

bool is_state_event(const json& event) {
    // The checks must come in this order, since a const json may not be indexed with a missing
    // key. An empty string is a valid state key.
    return event.is_object() && event.contains("state_key") && event["state_key"].is_string();
}

bool arrived_redacted(const json& event) {
    return object_at(event, "unsigned").contains("redacted_because");
}

ContentKind kind_of(const json& event) {
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string() ||
        (event.contains("content") && !event["content"].is_object()))
        return ContentKind::failed_to_parse;
    const std::string type = event["type"].get<std::string>();
    // A redacted state event keeps its state kind, so a redacted member event still reads as
    // membership.
    if (arrived_redacted(event) && !is_state_event(event)) return ContentKind::redacted;
    if (is_state_event(event)) {
        if (type == "m.room.member") {
            const json& content = object_at(event, "content");
            const json& prev = object_at(object_at(event, "unsigned"), "prev_content");
            // Join to join means only the name or picture can have moved; invite to join, or a
            // join without previous content, is a membership change.
            if (string_at(prev, "membership") == "join" && string_at(content, "membership") == "join")
                return ContentKind::profile_change;
            return ContentKind::membership;
        }
        return ContentKind::state;
    }
    if (type == "m.room.message") return ContentKind::message;
    if (type == "m.sticker") return ContentKind::sticker;
    if (type == "m.room.encrypted") return ContentKind::unable_to_decrypt;
    if (type == "m.poll.start" || type == "org.matrix.msc3381.poll.start") return ContentKind::poll;
    // rfind with position 0 tests for a prefix, so "m.call.invite" and "m.call.hangup" both match.
    if (type.rfind("m.call.", 0) == 0 || type.rfind("org.matrix.msc3401.call", 0) == 0)
        return ContentKind::call;
    return ContentKind::other_message;
}

}  // namespace drelt::matrix::timeline::detail
