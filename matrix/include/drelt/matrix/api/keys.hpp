#pragma once
// End-to-end key calls, to-device messages and server-side key backup. Keys and signatures stay raw
// JSON: the crypto layer checks signatures over exactly what the server sent.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/api/request.hpp"

namespace drelt::matrix::api {

struct KeysUploadResponse {
    std::map<std::string, int64_t> one_time_key_counts;
};
void from_json(const json& j, KeysUploadResponse& r);

struct KeysUpload {
    std::optional<json> device_keys;
    std::optional<json> one_time_keys;
    std::optional<json> fallback_keys;
    using Response = KeysUploadResponse;
    ApiRequest request() const;
};

struct KeysQueryResponse {
    json device_keys = json::object();  // user -> device -> signed device keys
    json master_keys = json::object();
    json self_signing_keys = json::object();
    json user_signing_keys = json::object();
    json failures = json::object();
};
void from_json(const json& j, KeysQueryResponse& r);

struct KeysQuery {
    std::map<std::string, std::vector<std::string>> users;  // an empty list asks for every device
    std::optional<int64_t> timeout_ms;
    using Response = KeysQueryResponse;
    ApiRequest request() const;
};

struct KeysClaimResponse {
    json one_time_keys = json::object();  // user -> device -> key id -> key
    json failures = json::object();
};
void from_json(const json& j, KeysClaimResponse& r);

struct KeysClaim {
    std::map<std::string, std::map<std::string, std::string>> one_time_keys;  // user -> device -> algorithm
    std::optional<int64_t> timeout_ms;
    using Response = KeysClaimResponse;
    ApiRequest request() const;
};

struct KeysChangesResponse {
    std::vector<std::string> changed;
    std::vector<std::string> left;
};
void from_json(const json& j, KeysChangesResponse& r);

struct KeysChanges {
    std::string from;
    std::string to;
    using Response = KeysChangesResponse;
    ApiRequest request() const;
};

struct SignaturesUploadResponse {
    json failures = json::object();
};
void from_json(const json& j, SignaturesUploadResponse& r);

// user -> key id -> signed key object
struct SignaturesUpload {
    json signed_keys = json::object();
    using Response = SignaturesUploadResponse;
    ApiRequest request() const;
};

// The cross-signing keys; needs user-interactive auth once keys exist.
struct CrossSigningUpload {
    std::optional<json> master_key;
    std::optional<json> self_signing_key;
    std::optional<json> user_signing_key;
    std::optional<json> auth;
    using Response = Empty;
    ApiRequest request() const;
};

// messages: user -> device (or "*") -> content
struct SendToDevice {
    std::string event_type;
    std::string txn_id;
    json messages = json::object();
    using Response = Empty;
    ApiRequest request() const;
};

struct BackupVersion {
    std::string algorithm;
    json auth_data = json::object();
    int64_t count = 0;
    std::string etag;
    std::string version;
};
void from_json(const json& j, BackupVersion& v);

// No version: the current one. No backup answers M_NOT_FOUND.
struct GetBackupVersion {
    std::optional<std::string> version;
    using Response = BackupVersion;
    ApiRequest request() const;
};

struct BackupVersionCreated {
    std::string version;
};
void from_json(const json& j, BackupVersionCreated& r);

struct CreateBackupVersion {
    std::string algorithm;
    json auth_data = json::object();
    using Response = BackupVersionCreated;
    ApiRequest request() const;
};

struct UpdateBackupVersion {
    std::string version;
    std::string algorithm;
    json auth_data = json::object();
    using Response = Empty;
    ApiRequest request() const;
};

struct DeleteBackupVersion {
    std::string version;
    using Response = Empty;
    ApiRequest request() const;
};

struct RoomKeysUpdate {
    std::string etag;
    int64_t count = 0;
};
void from_json(const json& j, RoomKeysUpdate& r);

// rooms: room -> {"sessions": session id -> key backup data}
struct PutRoomKeys {
    std::string version;
    json rooms = json::object();
    using Response = RoomKeysUpdate;
    ApiRequest request() const;
};

// All keys, one room's, or one session's.
struct GetRoomKeys {
    std::string version;
    std::optional<std::string> room_id;
    std::optional<std::string> session_id;
    using Response = json;
    ApiRequest request() const;
};

struct DeleteRoomKeys {
    std::string version;
    std::optional<std::string> room_id;
    std::optional<std::string> session_id;
    using Response = RoomKeysUpdate;
    ApiRequest request() const;
};

}  // namespace drelt::matrix::api
