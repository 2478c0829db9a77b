/*
 * Describes the calls that ask a server for its versions, log in, refresh tokens, log out and
 * identify the session, and reads their answers. Version discovery, both logins and the refresh
 * set authenticated to false, as they must work without a valid access token; the others leave the
 * flag at its default. The two logins differ only in their credentials and share one helper for
 * the optional device fields.
 */
#include "drelt/matrix/api/auth.hpp"

#include <algorithm>

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::api {

// Compares whole strings and knows no order: a server listing only "v1.5" does not count as
// supporting "v1.4", nor does "v1.10" match "v1.1".
bool Versions::supports(std::string_view version) const {
    return std::find(versions.begin(), versions.end(), version) != versions.end();
}

void from_json(const json& j, Versions& v) {
    // The order of the tests matters: operator[] on a const json must not be used with an absent
    // key. An empty versions list passes.
    if (!j.is_object() || !j.contains("versions") || !j["versions"].is_array())
        throw json::type_error::create(302, "the answer has no versions list", &j);
    v.versions = string_list(j, "versions");
    v.unstable_features.clear();
    // Kept in a named variable because items() refers to the json it is called on, which has to
    // outlive the loop.
    const json features = object_or_empty(j, "unstable_features");
    // Entries that are no boolean are skipped, so a feature missing from the map may have been
    // absent or malformed.
    for (const auto& [name, on] : features.items())
        if (on.is_boolean()) v.unstable_features[name] = on.get<bool>();
}

ApiRequest GetVersions::request() const {
    return {.method = "GET", .path = "/_matrix/client/versions", .authenticated = false};
}

void from_json(const json& j, LoginResponse& r) {
    r.user_id = required_string(j, "user_id");
    r.access_token = required_string(j, "access_token");
    r.device_id = required_string(j, "device_id");
    r.refresh_token = opt_string(j, "refresh_token");
    r.expires_in_ms = opt_int(j, "expires_in_ms");
}

namespace {

// Adds only what was given, so an unset device_id is absent from the body and the server picks a
// new one. refresh_token here is the wish to receive such a token, not a token.
json login_body(json body, const std::string& display_name, const std::optional<std::string>& device_id,
                bool refresh_token) {
    if (!display_name.empty()) body["initial_device_display_name"] = display_name;
    if (device_id) body["device_id"] = *device_id;
    if (refresh_token) body["refresh_token"] = true;
    return body;
}

}  // namespace

ApiRequest LoginWithPassword::request() const {
    json body = {{"type", "m.login.password"},
                 {"identifier", {{"type", "m.id.user"}, {"user", user}}},
                 {"password", password}};
    return {.method = "POST",
            .path = "/_matrix/client/v3/login",
            .body = login_body(std::move(body), initial_device_display_name, device_id, refresh_token),
            .authenticated = false};
}

ApiRequest LoginWithToken::request() const {
    json body = {{"type", "m.login.token"}, {"token", token}};
    return {.method = "POST",
            .path = "/_matrix/client/v3/login",
            .body = login_body(std::move(body), initial_device_display_name, device_id, refresh_token),
            .authenticated = false};
}

ApiRequest Logout::request() const {
    return {.method = "POST", .path = "/_matrix/client/v3/logout", .body = json::object()};
}

ApiRequest LogoutAll::request() const {
    return {.method = "POST", .path = "/_matrix/client/v3/logout/all", .body = json::object()};
}

// The new refresh token is optional; when the answer has none the field is unset, and keeping the
// former one is up to the caller.
void from_json(const json& j, RefreshResponse& r) {
    r.access_token = required_string(j, "access_token");
    r.refresh_token = opt_string(j, "refresh_token");
    r.expires_in_ms = opt_int(j, "expires_in_ms");
}

ApiRequest Refresh::request() const {
    return {.method = "POST",
            .path = "/_matrix/client/v3/refresh",
            .body = json{{"refresh_token", refresh_token}},
            .authenticated = false};
}

void from_json(const json& j, WhoamiResponse& r) {
    r.user_id = required_string(j, "user_id");
    r.device_id = opt_string(j, "device_id");
    // A missing or non-boolean is_guest counts as a full account.
    r.is_guest = opt_bool(j, "is_guest").value_or(false);
}

ApiRequest Whoami::request() const {
    return {.method = "GET", .path = "/_matrix/client/v3/account/whoami"};
}

}  // namespace drelt::matrix::api
