/*
 * Describes the calls for a user's account data, profile, presence, OpenID token and TURN
 * credentials, and converts their JSON to and from structs. A request() only builds an ApiRequest
 * value from the fields of its struct; sending it and choosing the type to parse the answer into
 * is left to the caller. The readers are strict about a few text fields, whose absence throws, and
 * lenient about the rest.
 */
#include "drelt/matrix/api/account.hpp"

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::api {

namespace {
const char* const v3 = "/_matrix/client/v3";
}

ApiRequest GetAccountData::request() const {
    return {.method = "GET", .path = path(v3, "/user/", seg(user_id), "/account_data/", seg(type))};
}

// The content is the whole body, with no wrapper around it; the type travels only in the path.
ApiRequest SetAccountData::request() const {
    return {.method = "PUT",
            .path = path(v3, "/user/", seg(user_id), "/account_data/", seg(type)),
            .body = content};
}

ApiRequest GetRoomAccountData::request() const {
    return {.method = "GET",
            .path = path(v3, "/user/", seg(user_id), "/rooms/", seg(room_id), "/account_data/", seg(type))};
}

ApiRequest SetRoomAccountData::request() const {
    return {.method = "PUT",
            .path = path(v3, "/user/", seg(user_id), "/rooms/", seg(room_id), "/account_data/", seg(type)),
            .body = content};
}

// Both fields are optional and both are overwritten, so {} or a null displayname gives an unset
// field, even in a reused struct.
void from_json(const json& j, Profile& p) {
    p.displayname = opt_string(j, "displayname");
    p.avatar_url = opt_string(j, "avatar_url");
}

// Starting from an object matters: a profile with neither field is then written as {} and not as
// null. Unset fields are left out instead of being written as null.
void to_json(json& j, const Profile& p) {
    j = json::object();
    if (p.displayname) j["displayname"] = *p.displayname;
    if (p.avatar_url) j["avatar_url"] = *p.avatar_url;
}

ApiRequest GetProfile::request() const {
    return {.method = "GET", .path = path(v3, "/profile/", seg(user_id))};
}

ApiRequest GetDisplayName::request() const {
    return {.method = "GET", .path = path(v3, "/profile/", seg(user_id), "/displayname")};
}

ApiRequest GetAvatarUrl::request() const {
    return {.method = "GET", .path = path(v3, "/profile/", seg(user_id), "/avatar_url")};
}

ApiRequest SetDisplayName::request() const {
    return {.method = "PUT",
            .path = path(v3, "/profile/", seg(user_id), "/displayname"),
            .body = json{{"displayname", displayname}}};
}

ApiRequest SetAvatarUrl::request() const {
    return {.method = "PUT",
            .path = path(v3, "/profile/", seg(user_id), "/avatar_url"),
            .body = json{{"avatar_url", avatar_url}}};
}

// Only presence is required and throws when it is missing or no text. An unset last_active_ago
// stays distinct from 0.
void from_json(const json& j, Presence& p) {
    p.presence = required_string(j, "presence");
    p.last_active_ago = opt_int(j, "last_active_ago");
    p.status_msg = opt_string(j, "status_msg");
    p.currently_active = opt_bool(j, "currently_active");
}

ApiRequest GetPresence::request() const {
    return {.method = "GET", .path = path(v3, "/presence/", seg(user_id), "/status")};
}

ApiRequest SetPresence::request() const {
    json body = {{"presence", presence}};
    // An unset message is left out of the body, while one set to empty text is still sent as "".
    if (status_msg) body["status_msg"] = *status_msg;
    return {
        .method = "PUT", .path = path(v3, "/presence/", seg(user_id), "/status"), .body = std::move(body)};
}

void from_json(const json& j, OpenIdToken& t) {
    t.access_token = required_string(j, "access_token");
    t.token_type = required_string(j, "token_type");
    t.matrix_server_name = required_string(j, "matrix_server_name");
    // Falls back to 0 when the field is missing or no JSON integer: 3600 is read as 3600, but
    // 3600.0 as 0.
    t.expires_in = opt_int(j, "expires_in").value_or(0);
}

void to_json(json& j, const OpenIdToken& t) {
    j = {{"access_token", t.access_token},
         {"token_type", t.token_type},
         {"matrix_server_name", t.matrix_server_name},
         {"expires_in", t.expires_in}};
}

// There is nothing to tell the server beyond the path, yet the call takes a JSON body, hence the
// explicit empty object.
ApiRequest RequestOpenIdToken::request() const {
    return {.method = "POST",
            .path = path(v3, "/user/", seg(user_id), "/openid/request_token"),
            .body = json::object()};
}

// Nothing is required here: {} parses without error into empty credentials, no uris and a ttl of
// 0, so an empty uris list is how a caller sees that no server was offered.
void from_json(const json& j, TurnServer& t) {
    t.username = opt_string(j, "username").value_or("");
    t.password = opt_string(j, "password").value_or("");
    t.uris = string_list(j, "uris");
    t.ttl = opt_int(j, "ttl").value_or(0);
}

void to_json(json& j, const TurnServer& t) {
    j = {{"username", t.username}, {"password", t.password}, {"uris", t.uris}, {"ttl", t.ttl}};
}

ApiRequest GetTurnServer::request() const {
    return {.method = "GET", .path = path(v3, "/voip/turnServer")};
}

}  // namespace drelt::matrix::api
