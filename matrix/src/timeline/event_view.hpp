#pragma once
// Reading the parts of an event's JSON the timeline cares about. Missing or mistyped fields read as
// empty: events come from other clients and must never stop the timeline.
#include <optional>
#include <string>

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/timeline/item.hpp"

namespace drelt::matrix::timeline::detail {

// The Matrix layer's reader, under the names the timeline uses.
inline constexpr auto& string_at = api::text;
inline std::int64_t int_at(const json& object, std::string_view key) {
    return api::opt_int(object, key).value_or(0);
}
using api::object_at;  // an empty object when absent

struct Relation {
    std::string rel_type;  // "m.replace", "m.annotation", ...
    std::string event_id;
    std::string key;  // of an annotation
    std::optional<std::string> in_reply_to;
};

Relation relation_of(const json& event);
// The target of a redaction event (`redacts` at the top, or in the content from room version 11).
std::optional<std::string> redacts_of(const json& event);
bool is_state_event(const json& event);
// The server sent the event already redacted.
bool arrived_redacted(const json& event);
ContentKind kind_of(const json& event);

}  // namespace drelt::matrix::timeline::detail
