#pragma once
// The Olm sessions with other devices, by their Curve25519 key: which one to encrypt with, which one a
// message belongs to, and new inbound sessions from pre-key messages.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drelt/matrix/crypto/crypto_store.hpp"
#include "olm_objects.hpp"

namespace drelt::matrix::crypto {

class OlmSessions {
public:
    OlmSessions(CryptoStore& store, const PickleKey& key) : store_(store), key_(key) {}
    CryptoStatus load();

    bool has_session(const std::string& curve_key) const;
    CryptoStatus add(const std::string& curve_key, Session session, std::uint64_t now_ms);

    // Encrypts with the most recently used session for the key.
    CryptoResult<Session::Message> encrypt(const std::string& curve_key, std::string_view plaintext,
                                           std::uint64_t now_ms);
    // Decrypts a message from `sender_key`; a pre-key message matching no session starts a new one.
    CryptoResult<SecretString> decrypt(Account& account, const std::string& sender_key, int type,
                                       std::string_view body, std::uint64_t now_ms, bool& created_session);

    std::size_t count(const std::string& curve_key) const;

private:
    struct Entry {
        Session session;
        std::uint64_t last_used_ms;
    };
    CryptoStatus save(const std::string& curve_key) const;

    CryptoStore& store_;
    const PickleKey& key_;
    std::map<std::string, std::vector<Entry>> sessions_;
};

}  // namespace drelt::matrix::crypto
