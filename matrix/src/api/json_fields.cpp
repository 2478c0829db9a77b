/*
 * Reads fields out of JSON that came from a server and may have any shape. Nearly all readers go
 * through field() and then test the value's type, so a wrong type is treated like a missing key:
 * it becomes nullopt, false or an empty value. required_string is the exception and throws, which
 * lets a from_json reject an answer.
 */
#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::api {

// The pointer leads into object and is valid only while that lives unchanged. A key holding null
// gives a non-null pointer; the callers' type tests turn it down.
const json* field(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<int64_t> int_of(const json& value) {
    // Unsigned values come first because is_number_integer is true for them as well, and reading
    // 9223372036854775808 as int64_t would turn it negative. Such values give nullopt.
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

std::optional<std::string> opt_string(const json& object, std::string_view key) {
    const json* v = field(object, key);
    return v ? string_of(*v) : std::nullopt;
}

// Missing, wrongly typed and empty text all come out as ""; use opt_string where the difference
// counts.
std::string text(const json& object, std::string_view key) {
    const json* v = field(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<int64_t> opt_int(const json& object, std::string_view key) {
    const json* v = field(object, key);
    return v ? int_of(*v) : std::nullopt;
}

// Accepts integers as well as fractions, unlike opt_int, which turns 1.0 down.
std::optional<double> opt_number(const json& object, std::string_view key) {
    const json* v = field(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> opt_bool(const json& object, std::string_view key) {
    const json* v = field(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

bool flag(const json& object, std::string_view key) {
    return opt_bool(object, key).value_or(false);
}

// Skips items that are no text, so ["a", 1, "b"] gives a and b, and positions may shift.
std::vector<std::string> string_list(const json& object, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& item : array_at(object, key))
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Returns a copy, for callers that store the value or iterate over it after the source is gone.
json object_or_empty(const json& object, std::string_view key) {
    return object_at(object, key);
}

// Returns a reference into object or to a shared empty one, so object must not be a temporary if
// the result is kept.
const json& object_at(const json& object, std::string_view key) {
    // Static, so that the returned reference stays valid after the call.
    static const json empty = json::object();
    const json* v = field(object, key);
    return v && v->is_object() ? *v : empty;
}

const json& array_at(const json& object, std::string_view key) {
    static const json empty = json::array();
    const json* v = field(object, key);
    return v && v->is_array() ? *v : empty;
}

// Throws json::type_error when the key is missing or no text; empty text passes.
std::string required_string(const json& object, std::string_view key) {
    auto value = opt_string(object, key);
    if (!value)
        throw json::type_error::create(302, "the answer has no text field \"" + std::string(key) + "\"",
                                       &object);
    return *value;
}

}  // namespace drelt::matrix::api
