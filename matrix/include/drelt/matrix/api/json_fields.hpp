#pragma once
// Strict readers for fields of server answers: integers stay integers (50.0 is not 50), and a field
// of the wrong type counts as absent, except where required() insists on it.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace drelt::matrix::api {

using json = nlohmann::json;

std::optional<std::string> opt_string(const json& object, const char* key);
// A whole number that fits int64 (negative ones included); floats and larger unsigned numbers are absent.
std::optional<int64_t> opt_int(const json& object, const char* key);
std::optional<bool> opt_bool(const json& object, const char* key);
// The string elements of an array member, in order; other elements are skipped.
std::vector<std::string> string_list(const json& object, const char* key);
// The object member, or an empty object.
json object_or_empty(const json& object, const char* key);

// A required string member; throws json::type_error (read_answer turns it into a Decode error).
std::string required_string(const json& object, const char* key);

}  // namespace drelt::matrix::api
