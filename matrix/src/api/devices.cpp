/*
 * Describes the calls that list, rename and delete a user's devices, and handles the password step
 * that deleting can require. A DeleteDevices sent without auth may be refused with a challenge;
 * uia_challenge reads the session from that error, password_auth builds the auth object for it,
 * and the same request is then sent again with auth set.
 */
#include "drelt/matrix/api/devices.hpp"

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::api {

namespace {
const char* const v3 = "/_matrix/client/v3";
}

void from_json(const json& j, Device& d) {
    d.device_id = required_string(j, "device_id");
    d.display_name = opt_string(j, "display_name");
    d.last_seen_ip = opt_string(j, "last_seen_ip");
    d.last_seen_ts = opt_int(j, "last_seen_ts");
}

void to_json(json& j, const Device& d) {
    j = {{"device_id", d.device_id}};
    if (d.display_name) j["display_name"] = *d.display_name;
    if (d.last_seen_ip) j["last_seen_ip"] = *d.last_seen_ip;
    if (d.last_seen_ts) j["last_seen_ts"] = *d.last_seen_ts;
}

void from_json(const json& j, DevicesResponse& r) {
    r.devices.clear();
    // contains is false for anything but an object, so null or an array ends in this exception
    // too. The list was cleared before, so it is empty after this failure.
    if (!j.contains("devices") || !j["devices"].is_array())
        throw json::type_error::create(302, "the answer has no devices list", &j);
    // One entry without a text device_id throws and fails the whole call, leaving the devices
    // before it in the list.
    for (const auto& d : j["devices"]) r.devices.push_back(d.get<Device>());
}

ApiRequest GetDevices::request() const {
    return {.method = "GET", .path = path(v3, "/devices")};
}

ApiRequest GetDevice::request() const {
    return {.method = "GET", .path = path(v3, "/devices/", seg(device_id))};
}

ApiRequest UpdateDevice::request() const {
    return {.method = "PUT",
            .path = path(v3, "/devices/", seg(device_id)),
            .body = json{{"display_name", display_name}}};
}

ApiRequest DeleteDevices::request() const {
    json body = {{"devices", devices}};
    if (auth) body["auth"] = *auth;
    // The request is marked secret only when auth is present, because auth can hold the account
    // password.
    return {.method = "POST",
            .path = path(v3, "/delete_devices"),
            .body = std::move(body),
            .secret = auth.has_value()};
}

// Tells a challenge from other failures: it takes status 401, a flows array and a text session. A
// 401 for an invalid access token has no flows and gives nullopt.
std::optional<UiaChallenge> uia_challenge(const Error& error) {
    if (error.status != 401 || !error.body.is_object()) return std::nullopt;
    const json& b = error.body;
    auto flows = b.find("flows");
    auto session = opt_string(b, "session");
    if (flows == b.end() || !flows->is_array() || !session) return std::nullopt;
    UiaChallenge c;
    c.session = *session;
    // Each flow keeps its position, even without stages: [{"stages": ["m.login.password"]}, {}]
    // becomes one list with that stage and one empty list.
    for (const auto& flow : *flows) c.flows.push_back(string_list(flow, "stages"));
    c.completed = string_list(b, "completed");
    c.params = object_or_empty(b, "params");
    return c;
}

json password_auth(const std::string& user, const std::string& password, const std::string& session) {
    return {{"type", "m.login.password"},
            {"identifier", {{"type", "m.id.user"}, {"user", user}}},
            {"password", password},
            {"session", session}};
}

}  // namespace drelt::matrix::api
