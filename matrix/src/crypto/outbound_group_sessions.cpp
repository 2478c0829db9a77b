// Outbound Megolm sessions and their rotation.
#include "outbound_group_sessions.hpp"

namespace drelt::matrix::crypto {
namespace {
// Keeps one outbound Megolm session per room together with its limits, its counters and the
// devices it was shared with, and mirrors each record in the store. load fills the map; find and
// start then hand out the live record for the caller to change. Checking expired, counting
// messages and calling save after start are left to the caller, while request_done saves by
// itself.
constexpr const char* kKind = "outbound_group";

nlohmann::json settings_json(const RoomEncryptionSettings& s) {
    return {{"algorithm", s.algorithm},
            {"rotation_period_ms", s.rotation_period_ms},
            {"rotation_period_msgs", s.rotation_period_msgs},
            {"history_visibility", s.history_visibility}};
}

// A missing field keeps the default of RoomEncryptionSettings; one of the wrong type throws, and
// load then leaves the record out.
RoomEncryptionSettings settings_from(const nlohmann::json& j) {
    RoomEncryptionSettings s;
    s.algorithm = j.value("algorithm", s.algorithm);
    s.rotation_period_ms = j.value("rotation_period_ms", s.rotation_period_ms);
    s.rotation_period_msgs = j.value("rotation_period_msgs", s.rotation_period_msgs);
    s.history_visibility = j.value("history_visibility", s.history_visibility);
    return s;
}
}  // namespace

bool OutboundRecord::expired(std::uint64_t now_ms) const {
    // Either limit is enough, and both are inclusive. With a limit of 100 messages, 99 is still
    // fine and 100 is expired; created at 1000 with a period of 5000, the session expires at 6000.
    return messages >= settings.rotation_period_msgs || now_ms >= created_ms + settings.rotation_period_ms;
}

CryptoStatus OutboundGroupSessions::load() {
    auto all = store_.load_all(kKind);
    if (!all) return error(ErrorCode::Store, all.error());
    for (const auto& [room, blob] : *all) {
        auto j = nlohmann::json::parse(blob.str(), nullptr, false);
        if (!j.is_object()) continue;
        // A stored record of an unexpected form is left out, like a damaged one: a new room key follows.
        try {
            SecretString pickle(j.value("pickle", ""));
            auto s = OutboundGroupSession::unpickle(key_, pickle);
            if (s) {
                OutboundRecord r{std::move(*s), room,
                                 settings_from(j.value("settings", nlohmann::json::object())),
                                 j.value("created_ms", std::uint64_t{0}), j.value("messages", std::uint64_t{0})};
                for (const auto& e : j.value("shared", nlohmann::json::array()))
                    r.shared[{e.at(0).get<std::string>(), e.at(1).get<std::string>()}] =
                        e.at(2).get<std::string>();
                for (const auto& e : j.value("withheld", nlohmann::json::array()))
                    r.withheld.insert({e.at(0).get<std::string>(), e.at(1).get<std::string>()});
                // Reached only when both device lists have parsed, so one bad entry drops the
                // whole record instead of leaving one that has forgotten who holds the key.
                rooms_.emplace(room, std::move(r));
            }
        } catch (const nlohmann::json::exception&) {
        }
        wipe(j);
    }
    return {};
}

// The pointer stays valid while other rooms come and go, since map nodes do not move, but start or
// discard for this room ends it.
OutboundRecord* OutboundGroupSessions::find(const std::string& room_id) {
    auto it = rooms_.find(room_id);
    return it == rooms_.end() ? nullptr : &it->second;
}

OutboundRecord& OutboundGroupSessions::start(const std::string& room_id,
                                             const RoomEncryptionSettings& settings, std::uint64_t now_ms) {
    // emplace leaves an existing entry alone, so without the erase the old session would stay in
    // use. The new record has no shared devices, so each one needs the key again.
    rooms_.erase(room_id);
    auto [it, _] =
        rooms_.emplace(room_id, OutboundRecord{OutboundGroupSession::create(), room_id, settings, now_ms});
    return it->second;
}

void OutboundGroupSessions::discard(const std::string& room_id) {
    rooms_.erase(room_id);
    (void)store_.remove(kKind, room_id);
}

void OutboundGroupSessions::request_done(const std::string& request_id, bool sent) {
    for (auto& [room, r] : rooms_) {
        auto it = r.in_flight.find(request_id);
        if (it == r.in_flight.end()) continue;
        if (!sent) {
            // in_flight does not say whether a device was sent the key or a withheld notice, so it
            // is taken out of both.
            for (const auto& d : it->second) {
                r.shared.erase(d);
                r.withheld.erase(d);
            }
        }
        r.in_flight.erase(it);
        (void)save(r);
    }
}

CryptoStatus OutboundGroupSessions::save(const OutboundRecord& r) const {
    nlohmann::json shared = nlohmann::json::array();
    // JSON keys cannot be pairs, so each device is an array of user, device and Curve25519 key.
    // load reads them by position, so the order must match.
    for (const auto& [d, curve] : r.shared) shared.push_back({d.first, d.second, curve});
    nlohmann::json withheld = nlohmann::json::array();
    for (const auto& d : r.withheld) withheld.push_back({d.first, d.second});
    nlohmann::json j{{"pickle", r.session.pickle(key_).str()},
                     {"settings", settings_json(r.settings)},
                     {"created_ms", r.created_ms},
                     {"messages", r.messages},
                     {"shared", std::move(shared)},
                     {"withheld", std::move(withheld)}};
    SecretString blob(j.dump());
    wipe(j);
    auto s = store_.save(kKind, r.room_id, blob);
    if (!s) return error(ErrorCode::Store, s.error());
    return {};
}

}  // namespace drelt::matrix::crypto
