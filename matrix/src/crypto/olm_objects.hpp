#pragma once
// Owning wrappers of libolm's account, session and group sessions: memory is cleared by libolm and wiped
// before it is freed, and inputs are copied because libolm decodes them in place.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "drelt/matrix/crypto/error.hpp"
#include "drelt/matrix/crypto/secret.hpp"

struct OlmAccount;
struct OlmSession;
struct OlmOutboundGroupSession;
struct OlmInboundGroupSession;

namespace drelt::matrix::crypto {

// The pickle key only frames libolm's pickles; the store's sealing is what protects them.
using PickleKey = SecretBytes;

class Account {
public:
    static CryptoResult<Account> create();
    static CryptoResult<Account> unpickle(const PickleKey& key, const SecretString& pickle);
    Account(Account&&) noexcept;
    Account& operator=(Account&&) noexcept;
    ~Account();

    SecretString pickle(const PickleKey& key) const;
    std::string curve25519_key() const { return curve_; }
    std::string ed25519_key() const { return ed_; }
    std::string sign(std::string_view message) const;

    std::size_t max_one_time_keys() const;
    void generate_one_time_keys(std::size_t count);
    // {"curve25519": {"id": "key", ...}} of keys not yet published.
    nlohmann::json unpublished_one_time_keys() const;
    void generate_fallback_key();
    nlohmann::json unpublished_fallback_key() const;
    void mark_keys_as_published();
    void forget_old_fallback_key();

    OlmAccount* raw() const { return ptr_; }

private:
    explicit Account(OlmAccount* p);
    void read_identity();
    OlmAccount* ptr_ = nullptr;
    std::string curve_, ed_;
};

class Session {
public:
    static CryptoResult<Session> outbound(const Account& account, std::string_view their_identity_key,
                                          std::string_view their_one_time_key);
    // Creates the session a pre-key message starts. The one-time key stays in the account until the
    // message has decrypted, so a forged pre-key message cannot use it up.
    static CryptoResult<Session> inbound(Account& account, std::string_view their_identity_key,
                                         std::string_view prekey_body);
    void remove_used_one_time_key(Account& account) const;
    static CryptoResult<Session> unpickle(const PickleKey& key, const SecretString& pickle);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    SecretString pickle(const PickleKey& key) const;
    std::string id() const;
    bool matches_inbound(std::string_view their_identity_key, std::string_view prekey_body) const;
    // type 0 = pre-key, 1 = normal.
    struct Message {
        int type;
        std::string body;
    };
    Message encrypt(std::string_view plaintext);
    CryptoResult<SecretString> decrypt(int type, std::string_view body);

private:
    explicit Session(OlmSession* p) : ptr_(p) {}
    OlmSession* ptr_ = nullptr;
};

class OutboundGroupSession {
public:
    static OutboundGroupSession create();
    static CryptoResult<OutboundGroupSession> unpickle(const PickleKey& key, const SecretString& pickle);
    OutboundGroupSession(OutboundGroupSession&&) noexcept;
    OutboundGroupSession& operator=(OutboundGroupSession&&) noexcept;
    ~OutboundGroupSession();

    SecretString pickle(const PickleKey& key) const;
    std::string id() const;
    std::uint32_t message_index() const;
    SecretString session_key() const;
    std::string encrypt(std::string_view plaintext);

private:
    explicit OutboundGroupSession(OlmOutboundGroupSession* p) : ptr_(p) {}
    OlmOutboundGroupSession* ptr_ = nullptr;
};

class InboundGroupSession {
public:
    // From an m.room_key's session key (signed by the session's key).
    static CryptoResult<InboundGroupSession> from_session_key(const SecretString& session_key);
    // From an exported key (forwarded or from backup).
    static CryptoResult<InboundGroupSession> import(const SecretString& exported);
    static CryptoResult<InboundGroupSession> unpickle(const PickleKey& key, const SecretString& pickle);
    InboundGroupSession(InboundGroupSession&&) noexcept;
    InboundGroupSession& operator=(InboundGroupSession&&) noexcept;
    ~InboundGroupSession();

    SecretString pickle(const PickleKey& key) const;
    // Another session in the same state, for decrypting beside this one on another thread.
    CryptoResult<InboundGroupSession> copy() const;
    std::string id() const;
    std::uint32_t first_known_index() const;
    CryptoResult<SecretString> export_at(std::uint32_t index) const;
    struct Plain {
        SecretString text;
        std::uint32_t index;
    };
    CryptoResult<Plain> decrypt(std::string_view body) const;

private:
    explicit InboundGroupSession(OlmInboundGroupSession* p) : ptr_(p) {}
    OlmInboundGroupSession* ptr_ = nullptr;
};

}  // namespace drelt::matrix::crypto
