#pragma once
// The account's devices, and user-interactive authentication for the calls that need it.
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/api/request.hpp"

namespace drelt::matrix::api {

struct Device {
    std::string device_id;
    std::optional<std::string> display_name;
    std::optional<std::string> last_seen_ip;
    std::optional<int64_t> last_seen_ts;
};
void from_json(const json& j, Device& d);
void to_json(json& j, const Device& d);

struct DevicesResponse {
    std::vector<Device> devices;
};
void from_json(const json& j, DevicesResponse& r);

struct GetDevices {
    using Response = DevicesResponse;
    ApiRequest request() const;
};

struct GetDevice {
    std::string device_id;
    using Response = Device;
    ApiRequest request() const;
};

struct UpdateDevice {
    std::string device_id;
    std::string display_name;
    using Response = Empty;
    ApiRequest request() const;
};

// Without `auth` the server answers 401 with an interactive-auth challenge.
struct DeleteDevices {
    std::vector<std::string> devices;
    std::optional<json> auth;
    using Response = Empty;
    ApiRequest request() const;
};

// A 401 answer that asks for user-interactive authentication.
struct UiaChallenge {
    std::string session;
    std::vector<std::vector<std::string>> flows;  // each flow: its stage types in order
    std::vector<std::string> completed;
    json params = json::object();
};
// The challenge in an error, if it is one (a 401 with flows). A wrong password answers another one,
// with errcode M_FORBIDDEN.
std::optional<UiaChallenge> uia_challenge(const Error& error);

// The m.login.password stage with an m.id.user identifier.
json password_auth(const std::string& user, const std::string& password, const std::string& session);

}  // namespace drelt::matrix::api
