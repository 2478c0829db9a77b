#pragma once
// Lenient reads of fields in events from the server: the Matrix layer's one reader (api/json_fields.hpp)
// under the names the room and sync code use.
#include <nlohmann/json.hpp>

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::room::detail {

using nlohmann::json;

using api::field;
using api::flag;
using api::opt_int;
inline constexpr auto& str = api::text;
inline constexpr auto& opt_str = api::opt_string;
inline constexpr const json& (&obj)(const json&, std::string_view) = api::object_at;
inline constexpr const json& (&arr)(const json&, std::string_view) = api::array_at;

inline bool is_state_event(const json& event) {
    const json* k = field(event, "state_key");
    return k && k->is_string();
}

}  // namespace drelt::matrix::room::detail
