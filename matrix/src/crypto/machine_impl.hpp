#pragma once
// The machine's private state, shared by the files that implement its parts.
#include <deque>
#include <map>
#include <set>

#include "device_tracker.hpp"
#include "drelt/matrix/crypto/machine.hpp"
#include "drelt/matrix/crypto/spread.hpp"
#include "inbound_group_sessions.hpp"
#include "olm_sessions.hpp"
#include "outbound_group_sessions.hpp"

namespace drelt::matrix::crypto {

struct OlmMachine::Impl {
    Impl(std::string user, std::string device, CryptoStore& store, Clock clock, PickleKey key,
         Account account);

    std::string user_id, device_id;
    CryptoStore& store;
    Clock clock;
    PickleKey pickle_key;
    Account account;
    DeviceTracker tracker;
    OlmSessions olm;
    InboundGroupSessions inbound;
    OutboundGroupSessions outbound;

    // Account upload state.
    bool device_keys_uploaded = false;
    std::optional<std::uint64_t> one_time_key_count;
    bool fallback_key_wanted = true;

    // What each request in flight was about.
    struct InFlight {
        RequestKind kind;
        std::vector<std::string> users;  // keys/query
        std::vector<DeviceKey> devices;  // keys/claim
    };
    std::map<std::string, InFlight> in_flight;
    std::vector<OutgoingRequest> queued;  // to-device requests made by the machine itself
    std::uint64_t next_request = 0;

    // Devices whose Olm session broke, by Curve25519 key, waiting for a new one; and when each device
    // last got one, so however many broken messages come, a device gets at most one an hour.
    std::set<std::string> wedged;
    std::map<std::string, std::uint64_t> unwedged_at;
    // Devices a keys/claim found no one-time key for: they get m.no_olm instead of room keys.
    std::map<DeviceKey, std::uint64_t> no_olm;  // with when the claim came back empty

    // Our room key requests not yet answered, by room and session id.
    struct KeyRequest {
        std::string request_id;
        std::string sender_key;
        std::vector<DeviceKey> sent_to;
    };
    std::map<std::pair<std::string, std::string>, KeyRequest> key_requests;
    // Requests of our own verified devices waiting for an Olm session with them.
    struct KeyShareWaiting {
        DeviceKey device;
        std::string room_id, session_id;
    };
    std::vector<KeyShareWaiting> key_shares_waiting;

    // Withheld notices by room and session id.
    std::map<std::pair<std::string, std::string>, std::string> withheld;
    // Events that could not be decrypted yet, by room and session id.
    std::map<std::pair<std::string, std::string>, std::vector<nlohmann::json>> pending;
    // Events shown although no known device of their sender owns the room key, by room and session id,
    // to decrypt again once a device list binds the key.
    std::map<std::pair<std::string, std::string>, std::vector<nlohmann::json>> unbound;
    // Events readable since a keys/query answer, handed out with the next sync outcome.
    std::vector<DecryptedRoomEvent> redecrypted_backlog;
    // Sessions whose key came in the pass under way: their waiting events are tried at its end.
    std::vector<std::pair<std::string, std::string>> keyed;
    // Where the ratchets of a bulk decryption run.
    Spread spread = run_in_order;

    std::uint64_t now() const { return clock(); }
    std::string new_request_id();

    // machine.cpp
    CryptoStatus receive_answer(const std::string& request_id, const nlohmann::json& response);
    CryptoStatus save_account();
    std::optional<OutgoingRequest> upload_request();
    CryptoStatus receive_upload(const nlohmann::json& response);
    nlohmann::json signed_key(const std::string& key, bool fallback) const;
    nlohmann::json sign_json(nlohmann::json object) const;
    OutgoingRequest to_device_request(const std::string& type, nlohmann::json messages);
    CryptoStatus receive_claim(const nlohmann::json& response, const std::vector<DeviceKey>& requested);

    // machine_to_device.cpp
    void receive_to_device(const nlohmann::json& event, SyncOutcome& out);
    void receive_olm(const nlohmann::json& event, SyncOutcome& out);
    void receive_room_key(const std::string& sender, const std::string& sender_key,
                          const std::string& claimed_ed, const std::string& claimed_device,
                          const DeviceInfo* device, const nlohmann::json& content, SyncOutcome& out);
    void receive_forwarded_key(const std::string& sender, const std::string& sender_key,
                               const DeviceInfo* device, const nlohmann::json& content, SyncOutcome& out);
    void receive_key_request(const nlohmann::json& event);
    void receive_withheld(const nlohmann::json& event);
    CryptoResult<nlohmann::json> olm_encrypt(const DeviceInfo& to, const std::string& type,
                                             const nlohmann::json& content);
    bool answer_key_request(const DeviceKey& device, const std::string& room_id,
                            const std::string& session_id);
    void key_arrived(const std::string& room_id, const std::string& session_id, const std::string& sender_key,
                     SyncOutcome& out);

    // machine_rooms.cpp
    CryptoResult<DecryptedRoomEvent> decrypt(const std::string& room_id, const nlohmann::json& event,
                                             bool remember);
    // `remember`: a failure queues the event to try again and asks for its key.
    std::vector<CryptoResult<DecryptedRoomEvent>> decrypt_many(const std::vector<RoomEventRef>& events,
                                                               bool remember);
    // One event on its way through decrypt_many.
    struct Decrypting {
        const std::string* room_id;
        const nlohmann::json* event;
        std::optional<CryptoResult<DecryptedRoomEvent>> done;  // the answer, once there is one
        // The event's fields, read ahead: they point into the event, at an empty string when missing.
        const std::string* sender = nullptr;
        const std::string* session_id = nullptr;
        const std::string* sender_key = nullptr;
        const std::string* device_id = nullptr;
        const std::string* ciphertext = nullptr;
        std::optional<std::uint64_t> origin_ts;  // none when the field has an unexpected form
        const InboundRecord* found = nullptr;    // the room key the event names, if we have it
        const InboundRecord* rec = nullptr;      // its session, for the ratchet, once the checks passed
        std::optional<Error> ratchet_error;      // the session could not decrypt it
        std::uint32_t index = 0;
        CryptoResult<DecryptedRoomEvent> clear = DecryptedRoomEvent{};  // what the plaintext gave
    };
    template <typename F>
    static void guarded(Decrypting& d, F&& step);
    // May run on another thread: reads the event and the machine's room keys, writes only `d`.
    void read_ahead(Decrypting& d) const;
    void before_ratchet(Decrypting& d, bool remember);
    // The part that may run on another thread: it reads the machine and writes only `d` and `session`,
    // which is the event's room key or a copy of it that no other thread uses meanwhile.
    void ratchet(Decrypting& d, const InboundGroupSession& session) const;
    CryptoResult<DecryptedRoomEvent> read_payload(const Decrypting& d, nlohmann::json payload) const;
    void after_ratchet(Decrypting& d, bool remember);
    // Events decrypted in order by one thread, with the session they use.
    struct RatchetRun {
        const InboundGroupSession* session;
        std::vector<std::size_t> events;
    };
    static std::vector<RatchetRun> ratchet_runs(const std::vector<Decrypting>& work,
                                                std::vector<std::vector<std::size_t>>& sessions,
                                                std::deque<InboundGroupSession>& copies);
    void remember_pending(const std::string& room_id, const std::string& session_id,
                          const nlohmann::json& event);
    void request_room_key(const std::string& room_id, const std::string& session_id,
                          const std::string& sender_key);
    void retry_pending(const std::vector<std::pair<std::string, std::string>>& sessions, SyncOutcome& out);
    void retry_all_pending(SyncOutcome& out);
    void retry_keyed(SyncOutcome& out);
    // The known device of `user` that owns the record's key (and is the device its Olm payload named).
    const DeviceInfo* owning_device(const InboundRecord& r, const std::string& user) const;
    void remember_unbound(const std::string& room_id, const std::string& session_id, const nlohmann::json& event);
    // Events of sessions a device list now binds, decrypted again with their new verdict.
    void recheck_unbound(SyncOutcome& out);
};

}  // namespace drelt::matrix::crypto
