#pragma once
// Inbound Megolm sessions, each bound to the room, sender key, claimed Ed25519 key and sender it came
// with; the rule for when a key may replace another; replay detection by message index.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/crypto/crypto_store.hpp"
#include "olm_objects.hpp"

namespace drelt::matrix::crypto {

// Higher is better. Direct keys came over Olm from the device that made the session; forwarded ones from our
// own verified device on request; backed-up ones from the server's key backup, which anyone who knows its
// public key can write to, so they vouch for no sender.
enum class KeyTrust { Backup = 0, Forwarded = 1, Direct = 2 };

struct InboundRecord {
    InboundGroupSession session;
    std::string room_id;
    std::string session_id;
    std::string sender_key;
    std::string claimed_ed25519;
    std::string sender_user;    // empty until a known device owns sender_key
    std::string sender_device;  // likewise
    KeyTrust trust = KeyTrust::Direct;
    std::vector<std::string> forwarding_chain;
    bool backed_up = false;  // the current key backup holds it
    // The device the Olm payload that brought the key named, while no known device owns sender_key:
    // the device that later turns out to own the key must be this one.
    std::string claimed_device;
};

enum class AddOutcome { Added, Replaced, KeptExisting };

class InboundGroupSessions {
public:
    InboundGroupSessions(CryptoStore& store, const PickleKey& key) : store_(store), key_(key) {}
    CryptoStatus load();

    // Two copies of one session (the ratchets agree, the sender is the same) become one: the lower first
    // index with the higher trust. A copy bound to another sender or from another ratchet changes nothing,
    // except over a backed-up copy: any key of higher trust overrules that, so a forged backup entry cannot
    // keep the real key out.
    CryptoResult<AddOutcome> add(InboundRecord record);
    const InboundRecord* find(const std::string& room_id, const std::string& session_id) const;
    CryptoStatus bind_sender(const std::string& room_id, const std::string& session_id,
                             const std::string& user, const std::string& device);

    // Records that `event_id` used (session, index); a different event with the same index is a replay.
    bool is_replay(const std::string& room_id, const std::string& session_id, std::uint32_t index,
                   const std::string& event_id, std::uint64_t origin_ts);

    std::size_t size() const { return sessions_.size(); }
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& [_, r] : sessions_) f(r);
    }
    CryptoStatus set_backed_up(const std::string& room_id, const std::string& session_id, bool backed_up);

private:
    CryptoStatus save(const InboundRecord& r) const;
    void load_one(const std::string& id, const nlohmann::json& j);
    static std::string key_of(const std::string& room_id, const std::string& session_id);

    CryptoStore& store_;
    const PickleKey& key_;
    std::map<std::string, InboundRecord> sessions_;
    struct Use {
        std::string event_id;
        std::uint64_t origin_ts;
    };
    std::map<std::string, std::map<std::uint32_t, Use>> used_;
};

}  // namespace drelt::matrix::crypto
