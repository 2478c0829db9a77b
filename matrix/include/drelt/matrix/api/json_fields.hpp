#pragma once
// The one reader of JSON that comes from outside: homeservers, other members, the maker's and the owner's
// services, the news service and the page. Each reader answers a field of the wanted type or nothing, and
// never throws: a field of another type counts as absent, integers stay integers (50.0 is not 50), and a
// value that is not an object has no fields. Only required_string insists.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drelt::matrix::api {

using json = nlohmann::json;

// The member of any type, or null when `object` is no object or lacks it.
const json* field(const json& object, std::string_view key);

std::optional<std::string> opt_string(const json& object, std::string_view key);
// The string member, or an empty text.
std::string text(const json& object, std::string_view key);
// A whole number that fits int64 (negative ones included); floats and larger unsigned numbers are absent.
std::optional<int64_t> opt_int(const json& object, std::string_view key);
// Any number, whole or not.
std::optional<double> opt_number(const json& object, std::string_view key);
std::optional<bool> opt_bool(const json& object, std::string_view key);
// True only for a JSON true.
bool flag(const json& object, std::string_view key);
// The string elements of an array member, in order; other elements are skipped.
std::vector<std::string> string_list(const json& object, std::string_view key);
// The object member, or an empty object.
json object_or_empty(const json& object, std::string_view key);
// The same without a copy; an empty object or array when the member is missing or of another type.
const json& object_at(const json& object, std::string_view key);
const json& array_at(const json& object, std::string_view key);
// A temporary would leave the answer dangling.
const json& object_at(json&& object, std::string_view key) = delete;
const json& array_at(json&& object, std::string_view key) = delete;

// A value itself (an array element, say) as a string or a whole number, or nothing.
std::optional<std::string> string_of(const json& value);
std::optional<int64_t> int_of(const json& value);

// A required string member; throws json::type_error (read_answer turns it into a Decode error).
std::string required_string(const json& object, std::string_view key);

}  // namespace drelt::matrix::api
