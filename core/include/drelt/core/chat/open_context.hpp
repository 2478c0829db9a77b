#pragma once
// What rebuilding the open chat's item list needs besides the timeline: built once when the chat
// opens and shared by the chat, its feed tasks and the sending commands.
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "drelt/matrix/timeline/item.hpp"

namespace drelt::core::chat {

// How far the sender named by an event is vouched for.
enum class SenderProof {
    none,       // an encrypted event whose session nobody's known device owns, or nothing known
    plain,      // the event came unencrypted: only the server says who sent it
    decrypted,  // decrypted with a session bound to a known device of the named sender
};

// The open chat's timelines also show gallery messages, which the default filter does not know; an edit
// of one is folded into its target like any edit.
bool timeline_filter(const nlohmann::json& event);

class OpenContext {
public:
    std::string own_user;          // empty when the client has none
    std::set<std::string> admins;  // creators, and power level 50 or more
    bool dm = false;
    bool encrypted = false;  // the room is encrypted: a plain event there vouches for nobody
    // Where the sender proof of a remote event comes from (the crypto layer's record of its decryption).
    // Without it no remote event is vouched for.
    std::function<SenderProof(const matrix::timeline::EventItem&)> proof_of;

    std::set<std::string> pinned() const;
    // Answers whether the set was the same as before.
    bool replace_pinned(std::set<std::string> ids);

    void put_pending(const std::string& key, nlohmann::json value);
    std::optional<nlohmann::json> pending(const std::string& key) const;

private:
    mutable std::mutex pinned_m_;
    std::set<std::string> pinned_;
    mutable std::mutex pending_m_;
    std::map<std::string, nlohmann::json> pending_;
};

}  // namespace drelt::core::chat
