#pragma once
// The end-to-end encryption state machine. It does no I/O: sync results go in, requests to send come out
// (with their JSON bodies), and their answers go back in. All state lives in the CryptoStore.
//
// Sending into an encrypted room, in order:
//   1. update_tracked_users(members), then send outgoing_requests() (a keys/query among them);
//   2. missing_sessions_request(members): send the keys/claim it gives, if any;
//   3. share_room_key(room, members, settings): send the to-device requests it gives;
//   4. encrypt_room_event(room, type, content): send the answer as an m.room.encrypted event.
// Every request's answer goes back through mark_request_sent (or mark_request_failed).
// Not thread-safe: one caller at a time (the sync task's strand).
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/crypto/crypto_store.hpp"
#include "drelt/matrix/crypto/error.hpp"
#include "drelt/matrix/crypto/spread.hpp"
#include "drelt/matrix/crypto/types.hpp"
#include "drelt/matrix/secrets/backup_session.hpp"

namespace drelt::matrix::crypto {

using Clock = std::function<std::uint64_t()>;  // milliseconds since the epoch

std::uint64_t system_clock_ms();

class OlmMachine {
public:
    // Restores the device's account and sessions from the store, or makes a new account for a new device.
    static CryptoResult<std::unique_ptr<OlmMachine>> open(std::string user_id, std::string device_id,
                                                          CryptoStore& store, Clock clock = system_clock_ms);
    ~OlmMachine();
    OlmMachine(const OlmMachine&) = delete;
    OlmMachine& operator=(const OlmMachine&) = delete;

    const std::string& user_id() const;
    const std::string& device_id() const;
    std::string curve25519_key() const;
    std::string ed25519_key() const;
    // The signed device keys object as keys/upload sends it.
    nlohmann::json device_keys() const;

    // What a sync answer brought: to-device events, device-list changes, one-time-key counts.
    CryptoResult<SyncOutcome> receive_sync_changes(const SyncChanges& changes);

    // Requests the machine wants sent now: keys/upload, keys/query, key requests, m.dummy, forwarded keys.
    std::vector<OutgoingRequest> outgoing_requests();
    CryptoStatus mark_request_sent(const std::string& request_id, const nlohmann::json& response);
    // The request could not be sent; what it carried is offered again.
    void mark_request_failed(const std::string& request_id);

    // Follow the device lists of these users (members of encrypted rooms).
    void update_tracked_users(const std::vector<std::string>& users);
    // Users named by /keys/changes since the last sync token.
    void mark_users_changed(const std::vector<std::string>& users);

    // A keys/claim for the devices of `users` we have no Olm session with (and wedged ones), if any.
    std::optional<OutgoingRequest> missing_sessions_request(const std::vector<std::string>& users);

    // Shares the room's current Megolm key with the devices of the members that should have it, starting
    // a new key when the room's rotation settings, time, count or recipients ask for it.
    CryptoResult<std::vector<OutgoingRequest>> share_room_key(const std::string& room_id,
                                                              const std::vector<RoomMember>& members,
                                                              const RoomEncryptionSettings& settings);
    // The m.room.encrypted content for a room event; the room key must have been shared first.
    CryptoResult<nlohmann::json> encrypt_room_event(const std::string& room_id, const std::string& event_type,
                                                    const nlohmann::json& content);
    // Starts a new room key at the next share.
    void discard_room_key(const std::string& room_id);

    // Decrypts a timeline or /messages event. On a missing key the event is remembered, a key request is
    // queued, and it comes back in SyncOutcome::redecrypted once the key arrives.
    CryptoResult<DecryptedRoomEvent> decrypt_room_event(const std::string& room_id,
                                                        const nlohmann::json& event);
    // Many events at once (a sync answer, a page): as decrypt_room_event on each in turn, answered in
    // their order, with the Megolm work of different sessions spread as set_spread says.
    std::vector<CryptoResult<DecryptedRoomEvent>> decrypt_room_events(const std::vector<RoomEventRef>& events);
    // Where bulk decryption (above, and the events a new key or device list makes readable) runs its
    // sessions; on the calling thread until set.
    void set_spread(Spread spread);

    // Events that became readable outside a sync (after a keys/query answer); also part of the next
    // SyncOutcome::redecrypted.
    std::vector<DecryptedRoomEvent> take_redecrypted();

    // Olm-encrypted to-device messages of one type to chosen devices (widgets, secrets).
    struct DeviceRef {
        std::string user_id;
        std::string device_id;
    };
    CryptoResult<OutgoingRequest> encrypt_to_devices(const std::string& event_type,
                                                     const nlohmann::json& content,
                                                     const std::vector<DeviceRef>& devices);

    std::vector<DeviceInfo> devices(const std::string& user_id) const;
    std::optional<DeviceInfo> device(const std::string& user_id, const std::string& device_id) const;
    std::optional<UserIdentity> identity(const std::string& user_id) const;
    CryptoStatus set_local_trust(const std::string& user_id, const std::string& device_id, LocalTrust trust);

    // Room keys from the key backup. They vouch for no sender: a decryption with one is never Verified, and
    // a key that comes from its sender or a forwarding own device later replaces it. Events that were
    // waiting for them come back through take_redecrypted().
    BackupImport import_backed_up_keys(const std::vector<secrets::BackedUpRoomKey>& keys);
    // Sessions that events are waiting for (no key yet, or one starting after them), to look up in the
    // backup.
    std::vector<RoomSessionRef> missing_sessions() const;
    // Inbound sessions the current backup does not hold yet (keys imported from it count as held), at most
    // `limit`.
    std::vector<secrets::BackedUpRoomKey> keys_to_back_up(std::size_t limit) const;
    CryptoStatus mark_backed_up(const std::vector<RoomSessionRef>& sessions);
    // A new backup version holds none of our keys yet, not even those read from the old one.
    CryptoStatus forget_backed_up();

    // Whether the machine holds an inbound key for a room's session, and from which index.
    std::optional<std::uint32_t> room_key_first_index(const std::string& room_id,
                                                      const std::string& session_id) const;

    struct Impl;

private:
    explicit OlmMachine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace drelt::matrix::crypto
