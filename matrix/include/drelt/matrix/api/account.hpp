#pragma once
// Account data (global and per room), profile, presence, OpenID tokens and TURN servers.
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/api/request.hpp"

namespace drelt::matrix::api {

// An absent type answers M_NOT_FOUND.
struct GetAccountData {
    std::string user_id;
    std::string type;
    using Response = json;
    ApiRequest request() const;
};

struct SetAccountData {
    std::string user_id;
    std::string type;
    json content;
    using Response = Empty;
    ApiRequest request() const;
};

struct GetRoomAccountData {
    std::string user_id;
    std::string room_id;
    std::string type;
    using Response = json;
    ApiRequest request() const;
};

struct SetRoomAccountData {
    std::string user_id;
    std::string room_id;
    std::string type;
    json content;
    using Response = Empty;
    ApiRequest request() const;
};

struct Profile {
    std::optional<std::string> displayname;
    std::optional<std::string> avatar_url;
};
void from_json(const json& j, Profile& p);
void to_json(json& j, const Profile& p);

// An unknown user answers M_NOT_FOUND.
struct GetProfile {
    std::string user_id;
    using Response = Profile;
    ApiRequest request() const;
};

// One field of the profile alone, as the server sends it ({} or M_NOT_FOUND when the account has none).
struct GetDisplayName {
    std::string user_id;
    using Response = json;
    ApiRequest request() const;
};

struct GetAvatarUrl {
    std::string user_id;
    using Response = json;
    ApiRequest request() const;
};

struct SetDisplayName {
    std::string user_id;
    std::string displayname;
    using Response = Empty;
    ApiRequest request() const;
};

struct SetAvatarUrl {
    std::string user_id;
    std::string avatar_url;  // an mxc:// URI, or empty to remove
    using Response = Empty;
    ApiRequest request() const;
};

struct Presence {
    std::string presence;  // "online", "offline", "unavailable"
    std::optional<int64_t> last_active_ago;
    std::optional<std::string> status_msg;
    std::optional<bool> currently_active;
};
void from_json(const json& j, Presence& p);

struct GetPresence {
    std::string user_id;
    using Response = Presence;
    ApiRequest request() const;
};

struct SetPresence {
    std::string user_id;
    std::string presence;
    std::optional<std::string> status_msg;
    using Response = Empty;
    ApiRequest request() const;
};

struct OpenIdToken {
    std::string access_token;
    std::string token_type;
    std::string matrix_server_name;
    int64_t expires_in = 0;
};
void from_json(const json& j, OpenIdToken& t);
void to_json(json& j, const OpenIdToken& t);

struct RequestOpenIdToken {
    std::string user_id;
    using Response = OpenIdToken;
    ApiRequest request() const;
};

struct TurnServer {
    std::string username;
    std::string password;
    std::vector<std::string> uris;
    int64_t ttl = 0;
};
void from_json(const json& j, TurnServer& t);
void to_json(json& j, const TurnServer& t);

// A server without TURN answers 200 with an empty object, or M_NOT_FOUND; both give no uris.
struct GetTurnServer {
    using Response = TurnServer;
    ApiRequest request() const;
};

}  // namespace drelt::matrix::api
