/*
 * Keeps one read receipt per user, type and thread. apply walks content nested by event id, type
 * and user, and overwrites the entry with the same three keys, so the last one applied wins and ts
 * is not compared. The queries scan the list and return copies, and the JSON pair saves and
 * restores it.
 */
#include "drelt/matrix/room/receipts.hpp"

#include <algorithm>

#include "json_read.hpp"

namespace drelt::matrix::room {
using namespace detail;

namespace {

bool is_read_type(std::string_view type) {
    return type == "m.read" || type == "m.read.private";
}

}  // namespace

// Returns the users whose receipts changed, each once even if several of their receipts moved.
std::vector<std::string> Receipts::apply(const json& content) {
    std::vector<std::string> changed;
    if (!content.is_object()) return changed;
    for (const auto& [event_id, by_type] : content.items()) {
        if (!by_type.is_object()) continue;
        for (const auto& [type, by_user] : by_type.items()) {
            if (!is_read_type(type) || !by_user.is_object()) continue;
            for (const auto& [user, data] : by_user.items()) {
                // A receipt without a thread_id has an empty thread, which is a different key from
                // "main".
                Receipt r{user, type, str(data, "thread_id"), event_id, opt_int(data, "ts").value_or(0)};
                auto it = std::find_if(receipts_.begin(), receipts_.end(), [&](const Receipt& x) {
                    return x.user_id == r.user_id && x.type == r.type && x.thread == r.thread;
                });
                if (it == receipts_.end()) {
                    receipts_.push_back(std::move(r));
                } else if (*it != r) {
                    *it = std::move(r);
                } else {
                    // An identical receipt is no change, so it does not put its user in the
                    // result.
                    continue;
                }
                // Reads user and not r, which may have been moved from by now.
                if (std::find(changed.begin(), changed.end(), user) == changed.end()) changed.push_back(user);
            }
        }
    }
    return changed;
}

std::vector<Receipt> Receipts::for_event(std::string_view event_id) const {
    std::vector<Receipt> out;
    for (const auto& r : receipts_)
        if (r.event_id == event_id) out.push_back(r);
    return out;
}

// The thread must match exactly: an empty one finds only the unthreaded receipt.
std::optional<Receipt> Receipts::of_user(std::string_view user_id, std::string_view type,
                                         std::string_view thread) const {
    for (const auto& r : receipts_)
        if (r.user_id == user_id && r.type == type && r.thread == thread) return r;
    return std::nullopt;
}

// Returns public and private receipts alike, but leaves out those of threads other than main.
// Choosing among them is up to the caller.
std::vector<Receipt> Receipts::reads_of_user(std::string_view user_id) const {
    std::vector<Receipt> out;
    for (const auto& r : receipts_)
        if (r.user_id == user_id && (r.thread.empty() || r.thread == "main")) out.push_back(r);
    return out;
}

json Receipts::to_json() const {
    json out = json::array();
    for (const auto& r : receipts_)
        out.push_back({{"user", r.user_id},
                       {"type", r.type},
                       {"thread", r.thread},
                       {"event", r.event_id},
                       {"ts", r.ts}});
    return out;
}

// Entries are appended as saved, without the matching that apply does, so the input has to hold
// one per user, type and thread already.
Receipts Receipts::from_json(const json& j) {
    Receipts out;
    if (!j.is_array()) return out;
    for (const auto& r : j)
        out.receipts_.push_back(Receipt{str(r, "user"), str(r, "type"), str(r, "thread"), str(r, "event"),
                                        opt_int(r, "ts").value_or(0)});
    return out;
}

}  // namespace drelt::matrix::room
