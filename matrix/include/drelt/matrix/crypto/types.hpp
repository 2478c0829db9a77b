#pragma once
// Plain records the encryption machine takes from sync and hands back for sending.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/decryption.hpp"

namespace drelt::matrix::crypto {

inline constexpr const char* kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr const char* kMegolmAlgorithm = "m.megolm.v1.aes-sha2";
inline constexpr const char* kSignedCurve25519 = "signed_curve25519";

// The user's own decision about a device; cross-signing based trust comes on top of it later.
enum class LocalTrust { Unset, Verified, Blacklisted };

struct DeviceInfo {
    std::string user_id;
    std::string device_id;
    std::string curve25519;
    std::string ed25519;
    std::vector<std::string> algorithms;
    std::optional<std::string> display_name;  // unsigned.device_display_name
    bool cross_signed = false;                // signed by the owner's self-signing key, signature checked
    // In the first device list taken in for its owner: trusted on first use while the owner has no
    // cross-signing identity.
    bool first_seen = false;
    LocalTrust local_trust = LocalTrust::Unset;
    nlohmann::json keys;  // the signed device keys as received

    bool verified() const { return local_trust == LocalTrust::Verified; }
};

struct CrossSigningKey {
    std::string user_id;
    std::vector<std::string> usage;
    std::string public_key;  // Base64 Ed25519
    nlohmann::json json;
};

// A user's cross-signing keys, each checked against the master key.
struct UserIdentity {
    std::string user_id;
    CrossSigningKey master;
    std::optional<CrossSigningKey> self_signing;
    std::optional<CrossSigningKey> user_signing;  // only ever present for the own user
};

enum class RequestKind { KeysUpload, KeysQuery, KeysClaim, ToDevice };

// One request to send: method and path under the homeserver's base URL, and the JSON body. Its answer (the
// response body) goes back through OlmMachine::mark_request_sent with the same id.
struct OutgoingRequest {
    std::string id;
    RequestKind kind;
    std::string method;
    std::string path;
    nlohmann::json body;
    std::string event_type;  // to-device only
    std::string txn_id;      // to-device only
};

struct SyncChanges {
    std::vector<nlohmann::json> to_device_events;
    std::vector<std::string> changed_users;  // device_lists.changed
    std::vector<std::string> left_users;     // device_lists.left
    // device_one_time_keys_count; absent when the answer had none. An algorithm left out counts as zero.
    std::optional<std::map<std::string, std::uint64_t>> one_time_key_counts;
    // device_unused_fallback_key_types; absent when the server did not send it.
    std::optional<std::vector<std::string>> unused_fallback_key_types;

    // From a /v3/sync answer (to_device, device_lists, device_one_time_keys_count,
    // device_unused_fallback_key_types). Fields of the wrong kind are left out.
    static SyncChanges from_sync_response(const nlohmann::json& response);
};

// Verified: a device the user verified, or this one. Signed: a device signed by its owner's cross-signing
// key, or for an owner without cross-signing one of the devices seen first. Unverified: another known
// device of the sender.
enum class SenderTrust { Verified, Signed, Unverified, UnknownDevice };

struct EncryptionInfo {
    std::string sender_user;
    std::string sender_device;  // empty when no known device owns the key
    std::string sender_curve_key;
    std::string sender_claimed_ed25519;
    std::string session_id;
    std::uint32_t message_index = 0;
    bool forwarded = false;
    // The key came from the key backup: who sent the event is only what the backup entry claims, so the
    // trust is never Verified and the event vouches for no sender.
    bool from_backup = false;
    SenderTrust trust = SenderTrust::UnknownDevice;

    // The verdict the rest of the client keeps with the event.
    Decryption verdict() const;
};

struct DecryptedRoomEvent {
    std::string room_id;
    std::string event_id;
    nlohmann::json event;  // the event as it would have been sent in the clear
    EncryptionInfo info;
};

// One event of a bulk decryption; both outlive the call.
struct RoomEventRef {
    const std::string& room_id;
    const nlohmann::json& event;
};

struct RoomSessionRef {
    std::string room_id;
    std::string session_id;
    bool operator==(const RoomSessionRef&) const = default;
    auto operator<=>(const RoomSessionRef&) const = default;
};

// What an import of backed-up room keys did.
struct BackupImport {
    std::size_t imported = 0;  // new keys, or better copies of held ones
    std::size_t kept = 0;      // a key as good or better was held already
    std::size_t refused = 0;   // malformed, or bound to another device than the one owning its sender key
    std::size_t opened = 0;    // events that waited for these keys and decrypted with them
};

struct RoomKeyInfo {
    std::string room_id;
    std::string session_id;
    std::string sender_key;
};

// A to-device event for the rest of the client (verification, widgets, secrets), with how it arrived.
struct ToDeviceEvent {
    nlohmann::json event;
    bool encrypted = false;
    std::string sender_curve_key;  // for encrypted ones
    std::string sender_device;     // the known device owning that key, or empty
    // The sender device is one the user verified. Secrets are taken only from own devices with this set.
    bool sender_verified = false;
};

struct SyncOutcome {
    std::vector<ToDeviceEvent> to_device;
    std::vector<RoomKeyInfo> room_keys;
    std::vector<DecryptedRoomEvent> redecrypted;  // events that failed earlier and are readable now
};

// A room's m.room.encryption content and history visibility, as the sharing rules need them.
struct RoomEncryptionSettings {
    std::string algorithm = kMegolmAlgorithm;
    std::uint64_t rotation_period_ms = 604800000;
    std::uint64_t rotation_period_msgs = 100;
    std::string history_visibility = "shared";

    static RoomEncryptionSettings from_state(const nlohmann::json& encryption_content,
                                             const std::string& history_visibility);
    bool operator==(const RoomEncryptionSettings&) const = default;
};

struct RoomMember {
    std::string user_id;
    std::string membership;  // "join", "invite", ...
};

}  // namespace drelt::matrix::crypto
