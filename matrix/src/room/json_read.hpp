#pragma once
// Lenient reads of fields in events from the server: a missing or mistyped field reads as absent.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace drelt::matrix::room::detail {

using nlohmann::json;

inline const json* field(const json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

inline std::string str(const json& j, std::string_view key) {
    const json* v = field(j, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline std::optional<std::string> opt_str(const json& j, std::string_view key) {
    const json* v = field(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

inline std::optional<std::int64_t> opt_int(const json& j, std::string_view key) {
    const json* v = field(j, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return std::nullopt;
}

// True only for a JSON true.
inline bool flag(const json& j, std::string_view key) {
    const json* v = field(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

inline const json& obj(const json& j, std::string_view key) {
    static const json empty = json::object();
    const json* v = field(j, key);
    return v && v->is_object() ? *v : empty;
}

inline const json& arr(const json& j, std::string_view key) {
    static const json empty = json::array();
    const json* v = field(j, key);
    return v && v->is_array() ? *v : empty;
}

inline bool is_state_event(const json& event) {
    const json* k = field(event, "state_key");
    return k && k->is_string();
}

}  // namespace drelt::matrix::room::detail
