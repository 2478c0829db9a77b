// Inbound Megolm sessions and their rules.
#include "inbound_group_sessions.hpp"

#include "drelt/matrix/crypto/primitives.hpp"

namespace drelt::matrix::crypto {
namespace {
constexpr const char* kKind = "inbound_group";
constexpr const char* kIndexKind = "megolm_index";

// Same ratchet when both export the same state at the later of the two first indexes.
bool same_ratchet(const InboundGroupSession& a, const InboundGroupSession& b) {
    std::uint32_t at = std::max(a.first_known_index(), b.first_known_index());
    auto ea = a.export_at(at);
    auto eb = b.export_at(at);
    return ea && eb && equal_constant_time(as_bytes(ea->str()), as_bytes(eb->str()));
}
KeyTrust trust_of(int stored) {
    if (stored >= 2) return KeyTrust::Direct;
    return stored == 1 ? KeyTrust::Forwarded : KeyTrust::Backup;
}
}  // namespace

std::string InboundGroupSessions::key_of(const std::string& room_id, const std::string& session_id) {
    return room_id + "|" + session_id;
}

CryptoStatus InboundGroupSessions::load() {
    auto all = store_.load_all(kKind);
    if (!all) return error(ErrorCode::Store, all.error());
    for (const auto& [id, blob] : *all) {
        auto j = nlohmann::json::parse(blob.str(), nullptr, false);
        if (!j.is_object()) continue;
        // A stored record of an unexpected form is left out, like a damaged one.
        try {
            load_one(id, j);
        } catch (const nlohmann::json::exception&) {
        }
        wipe(j);
    }
    return {};
}

void InboundGroupSessions::load_one(const std::string& id, const nlohmann::json& j) {
    SecretString pickle(j.value("pickle", ""));
    auto s = InboundGroupSession::unpickle(key_, pickle);
    if (!s) return;
    InboundRecord r{std::move(*s),
                    j.value("room_id", ""),
                    j.value("session_id", ""),
                    j.value("sender_key", ""),
                    j.value("claimed_ed25519", ""),
                    j.value("sender_user", ""),
                    j.value("sender_device", ""),
                    trust_of(j.value("trust", 1)),
                    j.value("forwarding_chain", std::vector<std::string>{}),
                    j.value("backed_up", false),
                    j.value("claimed_device", "")};
    sessions_.emplace(id, std::move(r));
}

CryptoResult<AddOutcome> InboundGroupSessions::add(InboundRecord record) {
    if (record.session.id() != record.session_id)
        return error(ErrorCode::BadFormat, "the room key does not match its session id");
    auto key = key_of(record.room_id, record.session_id);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
        if (auto s = save(record); !s) return fail(s.error());
        sessions_.emplace(key, std::move(record));
        return AddOutcome::Added;
    }
    InboundRecord& old = it->second;
    // What a backup entry says of its sender is anyone's word: a key that came otherwise overrules it.
    const bool overrules_backup = old.trust == KeyTrust::Backup && record.trust > KeyTrust::Backup;
    if (!same_ratchet(old.session, record.session)) {
        if (!overrules_backup) return AddOutcome::KeptExisting;
        if (auto s = save(record); !s) return fail(s.error());
        old = std::move(record);
        return AddOutcome::Replaced;
    }
    const bool same_sender = old.sender_key == record.sender_key && old.claimed_ed25519 == record.claimed_ed25519;
    if (!same_sender && !overrules_backup) return AddOutcome::KeptExisting;

    // Two copies of one session: the lower first index keeps the history, the better source gives the
    // trust and the sender binding (the ratchets agree, so the earlier messages are the same sender's).
    const bool lower = record.session.first_known_index() < old.session.first_known_index();
    const bool trusted = record.trust > old.trust;
    const bool binds = !trusted && old.sender_user.empty() && !record.sender_user.empty();
    if (!lower && !trusted && !binds) return AddOutcome::KeptExisting;
    // `record` is what gets stored: with the old session when that reaches further back, and with the old
    // source unless its own is better.
    if (!lower) {
        std::swap(record.session, old.session);
        record.backed_up = old.backed_up;
    }
    if (!trusted) {
        record.trust = old.trust;
        record.forwarding_chain = old.forwarding_chain;
        if (!binds) {
            record.sender_user = old.sender_user;
            record.sender_device = old.sender_device;
            record.claimed_device = old.claimed_device;
        }
    }
    if (auto s = save(record); !s) {
        if (!lower) std::swap(record.session, old.session);
        return fail(s.error());
    }
    old = std::move(record);
    return AddOutcome::Replaced;
}

const InboundRecord* InboundGroupSessions::find(const std::string& room_id,
                                                const std::string& session_id) const {
    auto it = sessions_.find(key_of(room_id, session_id));
    return it == sessions_.end() ? nullptr : &it->second;
}

CryptoStatus InboundGroupSessions::bind_sender(const std::string& room_id, const std::string& session_id,
                                               const std::string& user, const std::string& device) {
    auto it = sessions_.find(key_of(room_id, session_id));
    if (it == sessions_.end()) return error(ErrorCode::MissingSession, "no such room key");
    it->second.sender_user = user;
    it->second.sender_device = device;
    return save(it->second);
}

CryptoStatus InboundGroupSessions::set_backed_up(const std::string& room_id, const std::string& session_id,
                                                 bool backed_up) {
    auto it = sessions_.find(key_of(room_id, session_id));
    if (it == sessions_.end() || it->second.backed_up == backed_up) return {};
    it->second.backed_up = backed_up;
    return save(it->second);
}

bool InboundGroupSessions::is_replay(const std::string& room_id, const std::string& session_id,
                                     std::uint32_t index, const std::string& event_id,
                                     std::uint64_t origin_ts) {
    auto& uses = used_[key_of(room_id, session_id)];
    auto it = uses.find(index);
    if (it == uses.end()) {
        // The first use of an index is kept in the store too, so a replay after a restart is caught.
        const std::string id = key_of(room_id, session_id) + "|" + std::to_string(index);
        Use use{event_id, origin_ts};
        auto stored = store_.load(kIndexKind, id);
        if (stored && *stored) {
            auto j = nlohmann::json::parse((*stored)->str(), nullptr, false);
            try {
                if (j.is_object()) use = {j.value("event_id", ""), j.value("ts", std::uint64_t{0})};
            } catch (const nlohmann::json::exception&) {
                // A record of an unexpected form counts as missing, like one that does not parse.
            }
        } else {
            (void)store_.save(kIndexKind, id,
                              SecretString(nlohmann::json{{"event_id", event_id}, {"ts", origin_ts}}.dump()));
        }
        it = uses.emplace(index, std::move(use)).first;
    }
    return it->second.event_id != event_id || it->second.origin_ts != origin_ts;
}

CryptoStatus InboundGroupSessions::save(const InboundRecord& r) const {
    nlohmann::json j{{"pickle", r.session.pickle(key_).str()},
                     {"room_id", r.room_id},
                     {"session_id", r.session_id},
                     {"sender_key", r.sender_key},
                     {"claimed_ed25519", r.claimed_ed25519},
                     {"sender_user", r.sender_user},
                     {"sender_device", r.sender_device},
                     {"trust", static_cast<int>(r.trust)},
                     {"forwarding_chain", r.forwarding_chain},
                     {"backed_up", r.backed_up},
                     {"claimed_device", r.claimed_device}};
    SecretString blob(j.dump());
    wipe(j);
    auto s = store_.save(kKind, key_of(r.room_id, r.session_id), blob);
    if (!s) return error(ErrorCode::Store, s.error());
    return {};
}

}  // namespace drelt::matrix::crypto
