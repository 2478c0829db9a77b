// Olm session bookkeeping.
#include "olm_sessions.hpp"

#include <algorithm>

namespace drelt::matrix::crypto {
namespace {
// Keeps the Olm sessions of each device in memory and mirrors them in the store as one JSON array
// per Curve25519 key. load has to run first; after that encrypt picks one session, while decrypt
// tries the existing ones and may build a new one, which goes through add. A successful encrypt or
// decrypt ends in save before its result is handed out, so the stored ratchet does not fall behind
// what the caller has seen.
constexpr const char* kKind = "olm_sessions";
// Old sessions are kept for late messages, but not without end.
constexpr std::size_t kMaxSessionsPerDevice = 10;
}  // namespace

// Appends to what the map already holds, so a second call would double the sessions. A store
// failure is returned, but a blob that is not a JSON array is skipped: with exceptions off, bad
// JSON parses to a discarded value.
CryptoStatus OlmSessions::load() {
    auto all = store_.load_all(kKind);
    if (!all) return error(ErrorCode::Store, all.error());
    for (const auto& [curve, blob] : *all) {
        auto j = nlohmann::json::parse(blob.str(), nullptr, false);
        if (!j.is_array()) continue;
        auto& list = sessions_[curve];
        for (auto& e : j) {
            // A stored record of an unexpected form is left out, like a damaged one.
            try {
                SecretString pickle(e.value("pickle", ""));
                auto s = Session::unpickle(key_, pickle);
                // A missing last_used_ms reads as 0, which puts the session first in line for
                // eviction.
                if (s) list.push_back({std::move(*s), e.value("last_used_ms", std::uint64_t{0})});
            } catch (const nlohmann::json::exception&) {
            }
        }
        wipe(j);
    }
    return {};
}

bool OlmSessions::has_session(const std::string& curve_key) const {
    auto it = sessions_.find(curve_key);
    // A known key can have an empty list, because decrypt indexes the map before it knows whether
    // a session will follow.
    return it != sessions_.end() && !it->second.empty();
}

std::size_t OlmSessions::count(const std::string& curve_key) const {
    auto it = sessions_.find(curve_key);
    return it == sessions_.end() ? 0 : it->second.size();
}

CryptoStatus OlmSessions::add(const std::string& curve_key, Session session, std::uint64_t now_ms) {
    auto& list = sessions_[curve_key];
    list.push_back({std::move(session), now_ms});
    if (list.size() > kMaxSessionsPerDevice) {
        // min_element returns the first minimum, so among equal times the session added earlier
        // goes.
        auto oldest = std::min_element(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
            return a.last_used_ms < b.last_used_ms;
        });
        list.erase(oldest);
    }
    return save(curve_key);
}

CryptoResult<Session::Message> OlmSessions::encrypt(const std::string& curve_key, std::string_view plaintext,
                                                    std::uint64_t now_ms) {
    auto it = sessions_.find(curve_key);
    if (it == sessions_.end() || it->second.empty())
        return error(ErrorCode::MissingSession, "no Olm session with the device");
    // The most recently used one; on a tie the newer one, which is the one the other side started last.
    auto newest = it->second.begin();
    for (auto e = it->second.begin(); e != it->second.end(); ++e)
        if (e->last_used_ms >= newest->last_used_ms) newest = e;
    auto msg = newest->session.encrypt(plaintext);
    newest->last_used_ms = std::max(newest->last_used_ms, now_ms);
    // The ratchet has moved, so the ciphertext is returned only once the new state is stored. Sent
    // after a failed save, it could lead to a message key being used twice after a restart.
    if (auto s = save(curve_key); !s) return fail(s.error());
    return msg;
}

CryptoResult<SecretString> OlmSessions::decrypt(Account& account, const std::string& sender_key, int type,
                                                std::string_view body, std::uint64_t now_ms,
                                                bool& created_session) {
    created_session = false;
    auto& list = sessions_[sender_key];
    for (auto& e : list) {
        // A pre-key message belongs to exactly one session; try only that one.
        if (type == 0 && !e.session.matches_inbound(sender_key, body)) continue;
        auto plain = e.session.decrypt(type, body);
        if (plain) {
            e.last_used_ms = std::max(e.last_used_ms, now_ms);
            if (auto s = save(sender_key); !s) return fail(s.error());
            return plain;
        }
        // The message belongs to this session, so its failure is final and no new session is
        // started for it.
        if (type == 0) return plain;
    }
    if (type != 0) return error(ErrorCode::MissingSession, "no Olm session decrypts the message");
    auto session = Session::inbound(account, sender_key, body);
    if (!session) return fail(session.error());
    auto plain = session->decrypt(type, body);
    if (!plain) return plain;
    session->remove_used_one_time_key(account);
    // Set before add, so it is true even if saving then fails: the account has already given up
    // its one-time key.
    created_session = true;
    if (auto s = add(sender_key, std::move(*session), now_ms); !s) return fail(s.error());
    return plain;
}

CryptoStatus OlmSessions::save(const std::string& curve_key) const {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& e : sessions_.at(curve_key))
        j.push_back({{"pickle", e.session.pickle(key_).str()}, {"last_used_ms", e.last_used_ms}});
    SecretString blob(j.dump());
    wipe(j);
    auto s = store_.save(kKind, curve_key, blob);
    if (!s) return error(ErrorCode::Store, s.error());
    return {};
}

}  // namespace drelt::matrix::crypto
