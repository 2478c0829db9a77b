/*
 * Answers the key and to-device requests of an encryption machine from maps in memory, so that
 * tests run whole exchanges between devices without a network. A client takes requests from its
 * machine, has the server answer them and hands each answer back under the request's id. To-device
 * messages wait in the target's inbox until that client syncs. The raw device skips the machine:
 * it signs with its own account and writes straight into the server's maps. Clients and raw
 * devices hold the server by reference, so it must outlive them.
 */
#include "fake_server.hpp"

#include <gtest/gtest.h>

#include "drelt/matrix/crypto/primitives.hpp"

namespace drelt::matrix::crypto::test {

// The note goes to each device known at this moment, the changed user's own included; a device
// added later hears nothing of it. Repeated changes before a sync collapse into one entry, since
// the values are sets.
void FakeServer::announce_change(const std::string& user) {
    for (auto& [u, devs] : users)
        for (auto& [d, _] : devs) changed_for[u + "|" + d].insert(user);
}

void FakeServer::deliver(const std::string& sender, const std::string& type, const json& messages) {
    for (auto& [user, per_device] : messages.items()) {
        for (auto& [device, content] : per_device.items()) {
            // Built anew for each addressed device, so a rewrite by `tamper` for one target does
            // not leak into the next.
            json event = json::parse(json{{"type", type}, {"sender", sender}, {"content", content}}.dump());
            if (tamper) tamper(event);
            auto& devs = users[user];
            // "*" reaches each device the user has now, all with the same, once tampered event. A
            // named device must already exist; otherwise the message is dropped and no device is
            // created.
            if (device == "*") {
                for (auto& [_, d] : devs) d.inbox.push_back(event);
            } else if (devs.count(device) > 0) {
                devs[device].inbox.push_back(event);
            }
        }
    }
}

json FakeServer::handle(const std::string& user, const std::string& device, const OutgoingRequest& request) {
    // Through text and back, as over the wire: number kinds and all.
    OutgoingRequest r = request;
    r.body = json::parse(request.body.dump());
    switch (r.kind) {
        case RequestKind::KeysUpload: {
            auto& d = users[user][device];
            // An upload that only tops up one-time keys takes no part in this: the stored device
            // keys stay and no watcher is told of a change.
            if (r.body.contains("device_keys")) {
                d.device_keys = r.body["device_keys"];
                announce_change(user);
            }
            auto otks = r.body.value("one_time_keys", json::object());
            for (auto& [id, k] : otks.items()) d.one_time_keys[id] = k;
            if (r.body.contains("fallback_keys")) {
                // Fallback keys are replaced as a set, while one-time keys above pile up by id
                // until they are claimed.
                d.fallback_keys.clear();
                for (auto& [id, k] : r.body["fallback_keys"].items()) d.fallback_keys[id] = k;
            }
            // The count is what the server holds after this upload, not what just came in: 10 keys
            // held and 40 new ids give 50.
            return {{"one_time_key_counts", {{"signed_curve25519", d.one_time_keys.size()}}}};
        }
        case RequestKind::KeysQuery: {
            json out{{"device_keys", json::object()}, {"failures", json::object()}};
            for (auto& [u, _] : r.body["device_keys"].items()) {
                out["device_keys"][u] = json::object();
                // A device that exists but has not uploaded its keys is left out, and an unknown
                // user gets an empty object.
                for (auto& [id, d] : users[u])
                    if (!d.device_keys.is_null()) out["device_keys"][u][id] = d.device_keys;
                if (master_keys.count(u)) out["master_keys"][u] = master_keys[u];
                if (self_signing_keys.count(u)) out["self_signing_keys"][u] = self_signing_keys[u];
                // The user-signing key goes only to its owner, unlike the other two cross-signing
                // keys.
                if (u == user && user_signing_keys.count(u))
                    out["user_signing_keys"][u] = user_signing_keys[u];
            }
            return out;
        }
        case RequestKind::KeysClaim: {
            json out{{"one_time_keys", json::object()}, {"failures", json::object()}};
            for (auto& [u, devs] : r.body["one_time_keys"].items()) {
                for (auto& [id, _] : devs.items()) {
                    auto& d = users[u][id];
                    if (!d.one_time_keys.empty()) {
                        // Erasing the key as it is handed out keeps two claimers from getting the
                        // same one. The fallback key below stays and serves further claims. A
                        // device with neither kind is missing from the answer, which is how a
                        // claimer learns that it has none.
                        auto it = d.one_time_keys.begin();
                        out["one_time_keys"][u][id] = {{it->first, it->second}};
                        d.one_time_keys.erase(it);
                    } else if (!d.fallback_keys.empty()) {
                        auto it = d.fallback_keys.begin();
                        out["one_time_keys"][u][id] = {{it->first, it->second}};
                    }
                }
            }
            return out;
        }
        case RequestKind::ToDevice:
            deliver(user, r.event_type, r.body["messages"]);
            return json::object();
    }
    // A request kind without a case above is answered with an empty object and changes nothing.
    return json::object();
}

// A null store gives the client a fresh one of its own, and an empty clock means system time. The
// machine must be open before `flush`, which uploads the new device's keys through it.
Client::Client(FakeServer& s, std::string u, std::string d, std::shared_ptr<MemoryCryptoStore> st, Clock c)
    : server(s),
      user(std::move(u)),
      device(std::move(d)),
      store(st ? st : std::make_shared<MemoryCryptoStore>()),
      clock(c ? c : Clock(system_clock_ms)) {
    reopen();
    server.users[user][device];
    flush();
}

void Client::reopen() {
    // The old machine goes before the new one reads the same store, so two never work on it at
    // once. If opening fails, `machine` stays null and the test is marked as failed.
    machine.reset();
    auto m = OlmMachine::open(user, device, *store, clock);
    if (!m)
        ADD_FAILURE() << "open failed: " << m.error().message;
    else
        machine = std::move(*m);
}

void Client::flush() {
    // An answer can make the machine want further requests, so it is asked again until it has
    // none. The limit of 20 rounds turns an endless exchange into a failed test instead of a hang.
    for (int round = 0; round < 20; ++round) {
        auto requests = machine->outgoing_requests();
        if (requests.empty()) return;
        for (const auto& r : requests) {
            auto s = machine->mark_request_sent(r.id, server.handle(user, device, r));
            if (!s) ADD_FAILURE() << "mark_request_sent: " << s.error().message;
        }
    }
    ADD_FAILURE() << "the machine keeps asking for requests";
}

SyncOutcome Client::sync() {
    auto& d = server.users[user][device];
    SyncChanges changes;
    changes.to_device_events = std::move(d.inbox);
    // A moved-from vector may still hold elements; clearing it makes sure no event is delivered
    // twice.
    d.inbox.clear();
    auto& changed = server.changed_for[user + "|" + device];
    changes.changed_users.assign(changed.begin(), changed.end());
    // Each change is reported to this device once, in the sync that follows it.
    changed.clear();
    // Servers leave out algorithms whose count is zero.
    changes.one_time_key_counts.emplace();
    if (!d.one_time_keys.empty())
        (*changes.one_time_key_counts)["signed_curve25519"] = d.one_time_keys.size();
    // Set even when the list is empty, so that "no fallback key" differs from "not told". A
    // claimed fallback key stays in the map and is therefore still listed.
    changes.unused_fallback_key_types = std::vector<std::string>{};
    if (!d.fallback_keys.empty()) changes.unused_fallback_key_types->push_back("signed_curve25519");
    auto out = machine->receive_sync_changes(changes);
    EXPECT_TRUE(out.ok());
    flush();
    if (!out.ok()) return {};
    // Keys whose sender became known through the queries just sent.
    for (auto& e : machine->take_redecrypted()) out->redecrypted.push_back(std::move(e));
    return std::move(*out);
}

// The order matters: the device lists must be fetched before sessions can be claimed for those
// devices, and the sessions must exist before the room key can be encrypted to them. Claims and
// key shares are handed out directly by their own calls, so they are answered here by hand.
void Client::share(const std::string& room_id, const std::vector<RoomMember>& members,
                   const RoomEncryptionSettings& settings) {
    std::vector<std::string> users;
    for (const auto& m : members) users.push_back(m.user_id);
    machine->update_tracked_users(users);
    flush();
    if (auto claim = machine->missing_sessions_request(users)) {
        auto s = machine->mark_request_sent(claim->id, server.handle(user, device, *claim));
        EXPECT_TRUE(s.ok());
    }
    flush();
    auto shares = machine->share_room_key(room_id, members, settings);
    ASSERT_TRUE(shares.ok()) << shares.error().message;
    for (const auto& r : *shares) {
        auto s = machine->mark_request_sent(r.id, server.handle(user, device, r));
        EXPECT_TRUE(s.ok());
    }
}

json Client::send(const std::string& room_id, const std::vector<RoomMember>& members, const std::string& type,
                  const json& content, const RoomEncryptionSettings& settings) {
    share(room_id, members, settings);
    auto enc = machine->encrypt_room_event(room_id, type, content);
    EXPECT_TRUE(enc.ok()) << (enc.ok() ? "" : enc.error().message);
    if (!enc.ok()) return json();
    // Ids and times come from the counter, not from the clock. Braced lists are evaluated left to
    // right, so the first event of device ALICE is "$ALICE1" with time 1001.
    return {{"type", "m.room.encrypted"},
            {"sender", user},
            {"event_id", "$" + device + std::to_string(++next_event)},
            {"origin_server_ts", 1000 + next_event},
            {"content", *enc}};
}

// With `upload` false the server does not learn of the device. Even with it, no one-time keys
// exist until `publish_one_time_keys` is called.
RawDevice::RawDevice(FakeServer& s, std::string u, std::string d, bool upload)
    : server(s), user(std::move(u)), device(std::move(d)), account(Account::create().value()) {
    if (upload) {
        server.users[user][device].device_keys = device_keys();
        server.announce_change(user);
    }
}

json RawDevice::signed_object(json object) const {
    // The signature is taken before it is written into the object, and it covers the object as it
    // was passed in.
    auto sig = account.sign(canonical_json_for_signing(object));
    object["signatures"][user]["ed25519:" + device] = sig;
    return object;
}

void RawDevice::publish_one_time_keys(std::size_t n) {
    account.generate_one_time_keys(n);
    auto keys = account.unpublished_one_time_keys();
    for (auto& [id, key] : keys.items())
        server.users[user][device].one_time_keys["signed_curve25519:" + id] =
            signed_object({{"key", key.get<std::string>()}});
    // Comes last, so that a second call uploads only the keys it generated itself.
    account.mark_keys_as_published();
}

json RawDevice::device_keys() const {
    return signed_object({{"user_id", user},
                          {"device_id", device},
                          {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
                          {"keys",
                           {{"curve25519:" + device, account.curve25519_key()},
                            {"ed25519:" + device, account.ed25519_key()}}}});
}

json RawDevice::payload(const std::string& to_user, const std::string& to_device, const std::string& type,
                        const json& content) const {
    // The recipient's key is read from what the target uploaded, so the target must be on the
    // server first. A test can change any member of the result before passing it to `olm_event`.
    auto& keys = server.users[to_user][to_device].device_keys;
    return {{"type", type},
            {"content", content},
            {"sender", user},
            {"sender_device", device},
            {"keys", {{"ed25519", account.ed25519_key()}}},
            {"recipient", to_user},
            {"recipient_keys", {{"ed25519", keys["keys"]["ed25519:" + to_device]}}}};
}

// The first message to a target takes one of its one-time keys off the server, as a claim would;
// later ones reuse the session kept under its Curve25519 key. The event is only returned, so the
// caller has to put it into an inbox or a sync.
json RawDevice::olm_event(const std::string& to_user, const std::string& to_device, const json& payload) {
    auto& target = server.users[to_user][to_device];
    std::string curve = target.device_keys["keys"]["curve25519:" + to_device];
    auto it = sessions.find(curve);
    if (it == sessions.end()) {
        EXPECT_FALSE(target.one_time_keys.empty());
        auto otk = target.one_time_keys.begin()->second["key"].get<std::string>();
        target.one_time_keys.erase(target.one_time_keys.begin());
        auto session = Session::outbound(account, curve, otk);
        EXPECT_TRUE(session.ok());
        it = sessions.emplace(curve, std::move(*session)).first;
    }
    auto msg = it->second.encrypt(payload.dump());
    return {{"type", "m.room.encrypted"},
            {"sender", user},
            {"content",
             {{"algorithm", kOlmAlgorithm},
              {"sender_key", account.curve25519_key()},
              {"ciphertext", {{curve, {{"type", msg.type}, {"body", msg.body}}}}}}}};
}

std::vector<RoomMember> joined(std::initializer_list<std::string> users) {
    std::vector<RoomMember> out;
    for (const auto& u : users) out.push_back({u, "join"});
    return out;
}

}  // namespace drelt::matrix::crypto::test
