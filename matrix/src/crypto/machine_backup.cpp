// Room keys to and from the server's key backup.
#include "machine_impl.hpp"

namespace drelt::matrix::crypto {

// Moves room keys between the machine and the server's key backup. An import checks each entry,
// adds it to the inbound sessions and then retries the events that waited for it; what opens goes
// to redecrypted_backlog. For the other direction the caller takes keys from keys_to_back_up,
// uploads them and confirms with mark_backed_up, and only that confirmation stops them from being
// offered again. forget_backed_up undoes the marks, so that all keys are offered anew.
BackupImport OlmMachine::import_backed_up_keys(const std::vector<secrets::BackedUpRoomKey>& keys) {
    auto& m = *impl_;
    BackupImport result;
    SyncOutcome out;
    for (const auto& k : keys) {
        auto claimed = k.sender_claimed_keys.find("ed25519");
        if (k.algorithm != kMegolmAlgorithm || k.room_id.empty() || k.session_id.empty() || k.sender_key.empty() ||
            claimed == k.sender_claimed_keys.end() || claimed->second.empty()) {
            ++result.refused;
            continue;
        }
        SecretString exported{std::string(k.session_key.view())};
        auto session = InboundGroupSession::import(exported);
        if (!session) {
            ++result.refused;
            continue;
        }
        // A device we know owns the sender key: the entry must name that device's signing key.
        const DeviceInfo* owner = m.tracker.owner_of_curve_key(k.sender_key);
        if (owner != nullptr && owner->ed25519 != claimed->second) {
            ++result.refused;
            continue;
        }
        InboundRecord r{std::move(*session),
                        k.room_id,
                        k.session_id,
                        k.sender_key,
                        claimed->second,
                        owner != nullptr ? owner->user_id : "",
                        owner != nullptr ? owner->device_id : "",
                        KeyTrust::Backup,
                        k.forwarding_curve25519_key_chain,
                        true};
        // A key that cannot be added counts as refused and the import goes on. Only a key that was
        // really taken in wakes waiting events, not one that lost to the existing copy.
        auto added = m.inbound.add(std::move(r));
        if (!added) {
            ++result.refused;
        } else if (*added == AddOutcome::KeptExisting) {
            ++result.kept;
        } else {
            ++result.imported;
            m.key_arrived(k.room_id, k.session_id, k.sender_key, out);
        }
    }
    // Done once after the loop, so a large import does not retry events for each single key.
    m.retry_keyed(out);
    result.opened = out.redecrypted.size();
    for (auto& e : out.redecrypted) m.redecrypted_backlog.push_back(std::move(e));
    return result;
}

std::vector<RoomSessionRef> OlmMachine::missing_sessions() const {
    std::vector<RoomSessionRef> out;
    for (const auto& [k, events] : impl_->pending)
        if (!events.empty()) out.push_back({k.first, k.second});
    return out;
}

// Changes no marks, so calling it again before mark_backed_up gives the same keys.
std::vector<secrets::BackedUpRoomKey> OlmMachine::keys_to_back_up(std::size_t limit) const {
    std::vector<secrets::BackedUpRoomKey> out;
    impl_->inbound.for_each([&](const InboundRecord& r) {
        // The walk is not stopped at the limit; the remaining records are just passed over.
        if (out.size() >= limit || r.backed_up) return;
        // Exporting at the first known index keeps everything the session can decrypt. A session
        // that fails to export is left out and does not use up the limit.
        auto exported = r.session.export_at(r.session.first_known_index());
        if (!exported) return;
        secrets::BackedUpRoomKey k;
        k.room_id = r.room_id;
        k.session_id = r.session_id;
        k.sender_key = r.sender_key;
        k.sender_claimed_keys = {{"ed25519", r.claimed_ed25519}};
        k.forwarding_curve25519_key_chain = r.forwarding_chain;
        k.session_key = secrets::SecureString(exported->str().data(), exported->str().size());
        k.first_message_index = r.session.first_known_index();
        k.forwarded_count = r.forwarding_chain.size();
        out.push_back(std::move(k));
    });
    return out;
}

// Stops at the first failure, and the sessions before it stay marked.
CryptoStatus OlmMachine::mark_backed_up(const std::vector<RoomSessionRef>& sessions) {
    for (const auto& s : sessions)
        if (auto r = impl_->inbound.set_backed_up(s.room_id, s.session_id, true); !r) return r;
    return {};
}

CryptoStatus OlmMachine::forget_backed_up() {
    // The marked sessions are collected first, so that no record is changed while for_each is
    // walking over them.
    std::vector<RoomSessionRef> all;
    impl_->inbound.for_each([&](const InboundRecord& r) {
        if (r.backed_up) all.push_back({r.room_id, r.session_id});
    });
    for (const auto& s : all)
        if (auto r = impl_->inbound.set_backed_up(s.room_id, s.session_id, false); !r) return r;
    return {};
}

}  // namespace drelt::matrix::crypto
