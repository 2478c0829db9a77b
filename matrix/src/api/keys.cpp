/*
 * Describes the end-to-end encryption calls: uploading, querying and claiming keys, cross-signing,
 * to-device messages and the server-side key backup. Optional parts are left out of a body when
 * unset, never sent as null. Key material passes through as plain JSON in both directions; nothing
 * here checks a signature or the shape of a key. The backup calls name their backup version,
 * either in the path or as a query parameter.
 */
#include "drelt/matrix/api/keys.hpp"

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::api {

namespace {

const char* const v3 = "/_matrix/client/v3";

// Narrows the path step by step: no room addresses all keys, a room its sessions, a room and a
// session one key. A session without a room is ignored and gives the path for all keys, so the
// room must be set along with it.
std::string room_keys_path(const std::optional<std::string>& room,
                           const std::optional<std::string>& session) {
    std::string p = path(v3, "/room_keys/keys");
    if (room) {
        p = path(p, "/", seg(*room));
        if (session) p = path(p, "/", seg(*session));
    }
    return p;
}

}  // namespace

void from_json(const json& j, KeysUploadResponse& r) {
    r.one_time_key_counts.clear();
    const json counts = object_or_empty(j, "one_time_key_counts");
    // A count that is no integer gets no entry, which is not the same as an entry of 0.
    for (const auto& [algorithm, count] : counts.items())
        if (count.is_number_integer()) r.one_time_key_counts[algorithm] = count.get<int64_t>();
}

// With nothing set the body is {}, still a valid upload, whose answer reports the current one-time
// key counts.
ApiRequest KeysUpload::request() const {
    json body = json::object();
    if (device_keys) body["device_keys"] = *device_keys;
    if (one_time_keys) body["one_time_keys"] = *one_time_keys;
    if (fallback_keys) body["fallback_keys"] = *fallback_keys;
    return {.method = "POST", .path = path(v3, "/keys/upload"), .body = std::move(body)};
}

// Absent parts become empty objects, so callers can iterate without testing for null. failures
// lists servers that could not be reached, so a user missing from device_keys does not prove that
// the user has no devices.
void from_json(const json& j, KeysQueryResponse& r) {
    r.device_keys = object_or_empty(j, "device_keys");
    r.master_keys = object_or_empty(j, "master_keys");
    r.self_signing_keys = object_or_empty(j, "self_signing_keys");
    r.user_signing_keys = object_or_empty(j, "user_signing_keys");
    r.failures = object_or_empty(j, "failures");
}

ApiRequest KeysQuery::request() const {
    json users_json = json::object();
    // An empty device list is passed on as it is; in the Matrix API it asks for all devices of
    // that user.
    for (const auto& [user, devices] : users) users_json[user] = devices;
    json body = {{"device_keys", std::move(users_json)}};
    if (timeout_ms) body["timeout"] = *timeout_ms;
    return {.method = "POST", .path = path(v3, "/keys/query"), .body = std::move(body)};
}

void from_json(const json& j, KeysClaimResponse& r) {
    r.one_time_keys = object_or_empty(j, "one_time_keys");
    r.failures = object_or_empty(j, "failures");
}

ApiRequest KeysClaim::request() const {
    json wanted = json::object();
    // The user's entry comes into being with the first device, so a user without devices is left
    // out: {"@a:x": {"DEV": "signed_curve25519"}, "@b:x": {}} sends only @a:x.
    for (const auto& [user, devices] : one_time_keys)
        for (const auto& [device, algorithm] : devices) wanted[user][device] = algorithm;
    json body = {{"one_time_keys", std::move(wanted)}};
    if (timeout_ms) body["timeout"] = *timeout_ms;
    return {.method = "POST", .path = path(v3, "/keys/claim"), .body = std::move(body)};
}

void from_json(const json& j, KeysChangesResponse& r) {
    r.changed = string_list(j, "changed");
    r.left = string_list(j, "left");
}

// from and to are sync tokens that bound the span of changes; both are always sent.
ApiRequest KeysChanges::request() const {
    return {.method = "GET", .path = path(v3, "/keys/changes"), .query = {{"from", from}, {"to", to}}};
}

void from_json(const json& j, SignaturesUploadResponse& r) {
    r.failures = object_or_empty(j, "failures");
}

// The signed keys are the entire body, already grouped by the caller as the endpoint expects.
ApiRequest SignaturesUpload::request() const {
    return {.method = "POST", .path = path(v3, "/keys/signatures/upload"), .body = signed_keys};
}

ApiRequest CrossSigningUpload::request() const {
    json body = json::object();
    if (master_key) body["master_key"] = *master_key;
    if (self_signing_key) body["self_signing_key"] = *self_signing_key;
    if (user_signing_key) body["user_signing_key"] = *user_signing_key;
    // This upload can require user-interactive authentication as well; auth takes the object that
    // answers the challenge.
    if (auth) body["auth"] = *auth;
    return {.method = "POST", .path = path(v3, "/keys/device_signing/upload"), .body = std::move(body)};
}

// The transaction id is part of the path and is how the server recognises a repeat, so a retry
// must reuse txn_id or the messages may be delivered twice.
ApiRequest SendToDevice::request() const {
    return {.method = "PUT",
            .path = path(v3, "/sendToDevice/", seg(event_type), "/", seg(txn_id)),
            .body = json{{"messages", messages}}};
}

// algorithm and version are required, since a backup can't be used or addressed without them.
// count and etag fall back to 0 and empty text.
void from_json(const json& j, BackupVersion& v) {
    v.algorithm = required_string(j, "algorithm");
    v.auth_data = object_or_empty(j, "auth_data");
    v.count = opt_int(j, "count").value_or(0);
    v.etag = opt_string(j, "etag").value_or("");
    v.version = required_string(j, "version");
}

ApiRequest GetBackupVersion::request() const {
    // A set version asks for that one; without it the shorter path asks for the server's current
    // backup.
    if (version) return {.method = "GET", .path = path(v3, "/room_keys/version/", seg(*version))};
    return {.method = "GET", .path = path(v3, "/room_keys/version")};
}

void from_json(const json& j, BackupVersionCreated& r) {
    r.version = required_string(j, "version");
}

ApiRequest CreateBackupVersion::request() const {
    return {.method = "POST",
            .path = path(v3, "/room_keys/version"),
            .body = json{{"algorithm", algorithm}, {"auth_data", auth_data}}};
}

// The version goes into the path and again into the body, both from the same field, so they can't
// disagree.
ApiRequest UpdateBackupVersion::request() const {
    return {.method = "PUT",
            .path = path(v3, "/room_keys/version/", seg(version)),
            .body = json{{"algorithm", algorithm}, {"auth_data", auth_data}, {"version", version}}};
}

ApiRequest DeleteBackupVersion::request() const {
    return {.method = "DELETE", .path = path(v3, "/room_keys/version/", seg(version))};
}

void from_json(const json& j, RoomKeysUpdate& r) {
    r.etag = opt_string(j, "etag").value_or("");
    r.count = opt_int(j, "count").value_or(0);
}

// Uploads through the path for all rooms, even for a single key; the rooms object says where each
// key belongs.
ApiRequest PutRoomKeys::request() const {
    return {.method = "PUT",
            .path = room_keys_path(std::nullopt, std::nullopt),
            .query = {{"version", version}},
            .body = json{{"rooms", rooms}}};
}

ApiRequest GetRoomKeys::request() const {
    return {.method = "GET", .path = room_keys_path(room_id, session_id), .query = {{"version", version}}};
}

// The scope depends on which fields are set: with room_id unset this deletes all keys of the
// backup version, with only room_id those of the room, with both a single session's key.
ApiRequest DeleteRoomKeys::request() const {
    return {.method = "DELETE", .path = room_keys_path(room_id, session_id), .query = {{"version", version}}};
}

}  // namespace drelt::matrix::api
