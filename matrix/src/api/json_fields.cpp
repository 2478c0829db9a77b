#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::api {

std::optional<std::string> opt_string(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> opt_int(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

std::optional<bool> opt_bool(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::vector<std::string> string_list(const json& object, const char* key) {
    std::vector<std::string> out;
    if (!object.is_object()) return out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

json object_or_empty(const json& object, const char* key) {
    if (!object.is_object()) return json::object();
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return json::object();
    return *it;
}

std::string required_string(const json& object, const char* key) {
    auto value = opt_string(object, key);
    if (!value)
        throw json::type_error::create(302, std::string("the answer has no text field \"") + key + "\"",
                                       &object);
    return *value;
}

}  // namespace drelt::matrix::api
