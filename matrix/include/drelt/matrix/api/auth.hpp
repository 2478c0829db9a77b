/*
 * Pairs session calls with the records their answers are read into. A request() builds an
 * ApiRequest without any I/O, and the nested Response alias names the type that read_answer fills
 * through the matching from_json. Tokens from a login answer serve later calls, and Refresh trades
 * a refresh token for a new access token.
 */
#pragma once
// Server versions, signing in and out, token refresh and whoami.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/api/request.hpp"

namespace drelt::matrix::api {

struct Versions {
    std::vector<std::string> versions;
    std::map<std::string, bool> unstable_features;
    bool supports(std::string_view version) const;
};
void from_json(const json& j, Versions& v);

struct GetVersions {
    using Response = Versions;
    ApiRequest request() const;
};

struct LoginResponse {
    std::string user_id;
    std::string access_token;
    std::string device_id;
    std::optional<std::string> refresh_token;
    // A lifetime, not a clock time: 60000 means one minute from the answer.
    std::optional<int64_t> expires_in_ms;
};
void from_json(const json& j, LoginResponse& r);

// m.login.password with an m.id.user identifier.
struct LoginWithPassword {
    std::string user;  // the localpart or the full user id
    std::string password;
    std::string initial_device_display_name;
    // Naming an existing device signs in to it again; without one the server picks an id, returned
    // in LoginResponse::device_id.
    std::optional<std::string> device_id;
    bool refresh_token = false;
    using Response = LoginResponse;
    ApiRequest request() const;
};

// m.login.token, e.g. a token handed over by another device.
struct LoginWithToken {
    std::string token;
    std::string initial_device_display_name;
    std::optional<std::string> device_id;
    bool refresh_token = false;
    using Response = LoginResponse;
    ApiRequest request() const;
};

struct Logout {
    using Response = Empty;
    ApiRequest request() const;
};

struct LogoutAll {
    using Response = Empty;
    ApiRequest request() const;
};

struct RefreshResponse {
    std::string access_token;
    // When absent, the old refresh token stays valid, so keep the stored one.
    std::optional<std::string> refresh_token;
    std::optional<int64_t> expires_in_ms;
};
void from_json(const json& j, RefreshResponse& r);

struct Refresh {
    std::string refresh_token;
    using Response = RefreshResponse;
    ApiRequest request() const;
};

struct WhoamiResponse {
    std::string user_id;
    std::optional<std::string> device_id;
    bool is_guest = false;
};
void from_json(const json& j, WhoamiResponse& r);

struct Whoami {
    using Response = WhoamiResponse;
    ApiRequest request() const;
};

}  // namespace drelt::matrix::api
