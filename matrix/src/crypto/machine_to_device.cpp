// To-device events: Olm decryption and its checks, room keys, forwarded keys, key requests, withheld notices.
#include <algorithm>

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/crypto/primitives.hpp"
#include "machine_impl.hpp"
#include "olm_message_check.hpp"

namespace drelt::matrix::crypto {
namespace {

// Sorts incoming to-device events by type and acts on them. Encrypted ones go through receive_olm,
// which decrypts, checks the identities in the payload and hands room keys to their own handlers;
// a newly stored key then passes through key_arrived, which clears the withheld notice and cancels
// the open request for it. Key requests from our own devices run the other way: answer_key_request
// exports a session and olm_encrypt wraps it for the requester. Outgoing messages land in queued,
// and results for the caller in out.
constexpr auto& str = api::text;

constexpr const nlohmann::json& (&obj)(const nlohmann::json&, std::string_view) = api::object_at;

}  // namespace

void OlmMachine::Impl::receive_to_device(const nlohmann::json& event, SyncOutcome& out) {
    if (!event.is_object()) return;
    const std::string type = str(event, "type");
    if (type == "m.room.encrypted") {
        receive_olm(event, out);
    } else if (type == "m.room_key" || type == "m.forwarded_room_key") {
        // Room keys count only when they come inside Olm; a clear one is anyone's forgery.
    } else if (type == "m.room_key.withheld") {
        receive_withheld(event);
    } else if (type == "m.room_key_request") {
        receive_key_request(event);
    } else {
        // Other types are handed on as received in the clear: the flag is false and the sender key
        // empty, which sets them apart from the events receive_olm adds with true.
        out.to_device.push_back({event, false, ""});
    }
}

// Works as a chain of gates: shape and algorithm, usable keys, decryption, payload identities,
// then device ownership. Failing one ends the event, and no room key is stored before the last has
// passed.
void OlmMachine::Impl::receive_olm(const nlohmann::json& event, SyncOutcome& out) {
    const std::string sender = str(event, "sender");
    const auto& content = obj(event, "content");
    // Megolm over to-device would let any room member inject keys; only Olm is taken.
    if (str(content, "algorithm") != kOlmAlgorithm || sender.empty()) return;
    const std::string sender_key = str(content, "sender_key");
    if (!x25519_key_usable(sender_key)) return;
    // An Olm event holds one ciphertext per recipient device, keyed by that device's Curve25519
    // key, so only the entry under our own key concerns us.
    const auto& mine = obj(obj(content, "ciphertext"), account.curve25519_key().c_str());
    auto type_it = mine.find("type");
    const std::string body = str(mine, "body");
    if (type_it == mine.end() || !type_it->is_number_integer() || body.empty()) return;
    int msg_type = type_it->get<int>();
    // Every key the message carries must be usable before libolm computes a shared secret with it.
    if (!olm_message_keys_usable(msg_type, body, sender_key)) return;

    bool created = false;
    auto plain = olm.decrypt(account, sender_key, msg_type, body, now(), created);
    // Tested before plain, so the account is saved whenever a session was created, even if an
    // error came back with it.
    if (created) (void)save_account();  // the used one-time key is gone for good
    if (!plain) {
        // A normal message no session decrypts: the session is wedged; make a new one later, but only
        // with a device the sender really has, so junk under made-up keys claims nothing.
        if (msg_type == 1 && plain.error().code == ErrorCode::MissingSession &&
            tracker.device_by_curve_key(sender, sender_key) != nullptr)
            wedged.insert(sender_key);
        return;
    }
    auto payload = nlohmann::json::parse(plain->str(), nullptr, false);
    if (!payload.is_object()) return;

    // The payload must name the same sender, us as recipient with our key, and the sender's signing key.
    const std::string claimed_ed = str(obj(payload, "keys"), "ed25519");
    // The outer event is not covered by Olm's encryption. Without these checks a message written
    // for someone else could be passed on to us as ours, or shown under another sender's name.
    if (str(payload, "sender") != sender || str(payload, "recipient") != user_id ||
        str(obj(payload, "recipient_keys"), "ed25519") != account.ed25519_key() || claimed_ed.empty()) {
        wipe(payload);
        return;
    }
    // device is the sender's own device with this Olm key; owner is the device that has it,
    // whoever the user is. An owner without a device means the key belongs to another user, which
    // is refused below.
    const DeviceInfo* device = tracker.device_by_curve_key(sender, sender_key);
    const DeviceInfo* owner = tracker.owner_of_curve_key(sender_key);
    // The device the payload names must be the one that owns the Olm key. A known device never changes its
    // keys, so a key no known device owns cannot be one of theirs either.
    const std::string claimed_device = str(payload, "sender_device");
    // Worked cases: a known device AAA with a payload naming BBB gives true, and with no name
    // gives false. An unknown key whose payload names BBB gives true if the sender already has a
    // BBB, as that one has a different key.
    const bool names_other = device != nullptr ? !claimed_device.empty() && claimed_device != device->device_id
                                               : !claimed_device.empty() && tracker.device(sender, claimed_device);
    if ((device != nullptr && device->ed25519 != claimed_ed) || (device == nullptr && owner != nullptr) ||
        names_other) {
        wipe(payload);
        return;
    }
    // A key that fits no known device but conflicts with none is let through with device null; the
    // sender is marked as changed, or tracking begins. The handlers below must cope with null.
    if (device == nullptr && tracker.is_tracked(sender))
        tracker.mark_changed({sender});
    else if (device == nullptr)
        tracker.track({sender});

    const std::string inner_type = str(payload, "type");
    // inner points into payload, so the handlers have to finish with it before the wipe at the
    // end.
    const auto& inner = obj(payload, "content");
    if (inner_type == "m.room_key") {
        receive_room_key(sender, sender_key, claimed_ed, claimed_device, device, inner, out);
    } else if (inner_type == "m.forwarded_room_key") {
        receive_forwarded_key(sender, sender_key, device, inner, out);
    } else if (inner_type != "m.dummy" && !inner_type.empty()) {
        out.to_device.push_back({{{"type", inner_type}, {"sender", sender}, {"content", inner}},
                                 true,
                                 sender_key,
                                 device != nullptr ? device->device_id : "",
                                 device != nullptr && device->verified()});
    }
    wipe(payload);
}

void OlmMachine::Impl::receive_room_key(const std::string& sender, const std::string& sender_key,
                                        const std::string& claimed_ed, const std::string& claimed_device,
                                        const DeviceInfo* device, const nlohmann::json& content,
                                        SyncOutcome& out) {
    const std::string room_id = str(content, "room_id");
    const std::string session_id = str(content, "session_id");
    SecretString session_key(str(content, "session_key"));
    if (str(content, "algorithm") != kMegolmAlgorithm || room_id.empty() || session_id.empty() ||
        session_key.empty())
        return;
    auto session = InboundGroupSession::from_session_key(session_key);
    if (!session) return;
    // The device id is filled from a known device, and the last field keeps the payload's claimed
    // id only when there is none, so the two never both hold a name.
    InboundRecord r{std::move(*session),
                    room_id,
                    session_id,
                    sender_key,
                    claimed_ed,
                    sender,
                    device != nullptr ? device->device_id : "",
                    KeyTrust::Direct,
                    {},
                    false,
                    device != nullptr ? "" : claimed_device};
    auto added = inbound.add(std::move(r));
    if (added && *added != AddOutcome::KeptExisting) key_arrived(room_id, session_id, sender_key, out);
}

// Accepts an exported session only as the answer to an open request: same room and session, same
// original sender key, and a sender listed in sent_to. Exported keys carry no signature of their
// creator, unlike those in m.room_key, so these checks have to stand in for it.
void OlmMachine::Impl::receive_forwarded_key(const std::string& sender, const std::string& sender_key,
                                             const DeviceInfo* device, const nlohmann::json& content,
                                             SyncOutcome& out) {
    // Only our own verified devices may forward keys, and only keys we asked for.
    if (sender != user_id || device == nullptr || !device->verified()) return;
    const std::string room_id = str(content, "room_id");
    const std::string session_id = str(content, "session_id");
    const std::string original_key = str(content, "sender_key");
    auto req = key_requests.find({room_id, session_id});
    if (req == key_requests.end() || req->second.sender_key != original_key) return;
    bool asked_this_device =
        std::find(req->second.sent_to.begin(), req->second.sent_to.end(),
                  DeviceKey{device->user_id, device->device_id}) != req->second.sent_to.end();
    if (!asked_this_device || str(content, "algorithm") != kMegolmAlgorithm) return;
    SecretString exported(str(content, "session_key"));
    auto session = InboundGroupSession::import(exported);
    if (!session) return;
    // The chain lists the devices a key has passed through: a key that arrives from B with [A] is
    // stored with [A, B]. Entries that are not strings are skipped.
    std::vector<std::string> chain;
    for (const auto& k : content.value("forwarding_curve25519_key_chain", nlohmann::json::array()))
        if (k.is_string()) chain.push_back(k.get<std::string>());
    chain.push_back(sender_key);
    // If the original key has a known owner, its signing key must match the claim. If not, the
    // claim is stored unconfirmed, and user and device id stay empty.
    const DeviceInfo* owner = tracker.owner_of_curve_key(original_key);
    const std::string claimed_ed = str(content, "sender_claimed_ed25519_key");
    if (owner != nullptr && owner->ed25519 != claimed_ed) return;
    InboundRecord r{std::move(*session),
                    room_id,
                    session_id,
                    original_key,
                    claimed_ed,
                    owner != nullptr ? owner->user_id : "",
                    owner != nullptr ? owner->device_id : "",
                    KeyTrust::Forwarded,
                    std::move(chain)};
    auto added = inbound.add(std::move(r));
    if (added && *added != AddOutcome::KeptExisting) key_arrived(room_id, session_id, original_key, out);
}

void OlmMachine::Impl::key_arrived(const std::string& room_id, const std::string& session_id,
                                   const std::string& sender_key, SyncOutcome& out) {
    out.room_keys.push_back({room_id, session_id, sender_key});
    withheld.erase({room_id, session_id});
    if (auto req = key_requests.find({room_id, session_id}); req != key_requests.end()) {
        nlohmann::json messages = nlohmann::json::object();
        nlohmann::json cancel{{"action", "request_cancellation"},
                              {"requesting_device_id", device_id},
                              {"request_id", req->second.request_id}};
        for (const auto& [user, dev] : req->second.sent_to) messages[user][dev] = cancel;
        if (!messages.empty()) queued.push_back(to_device_request("m.room_key_request", std::move(messages)));
        // Erased last, as the cancellation is built from this entry; afterwards a second forward
        // of the same key finds no request and is refused.
        key_requests.erase(req);
    }
    // Its waiting events are decrypted once the whole pass has its keys, all sessions at once.
    keyed.emplace_back(room_id, session_id);
}

void OlmMachine::Impl::receive_withheld(const nlohmann::json& event) {
    const auto& content = obj(event, "content");
    const std::string room_id = str(content, "room_id");
    const std::string session_id = str(content, "session_id");
    const std::string code = str(content, "code");
    if (room_id.empty() || session_id.empty() || code.empty()) return;
    // A notice never overrides a key we hold.
    if (inbound.find(room_id, session_id) != nullptr) return;
    withheld[{room_id, session_id}] = code;
}

void OlmMachine::Impl::receive_key_request(const nlohmann::json& event) {
    const auto& content = obj(event, "content");
    const std::string requester = str(content, "requesting_device_id");
    // Keys go only to our own verified devices.
    if (str(event, "sender") != user_id || requester == device_id || str(content, "action") != "request")
        return;
    const DeviceInfo* d = tracker.device(user_id, requester);
    if (d == nullptr || !d->verified()) return;
    const auto& body = obj(content, "body");
    const std::string room_id = str(body, "room_id");
    const std::string session_id = str(body, "session_id");
    const InboundRecord* r = inbound.find(room_id, session_id);
    if (r == nullptr || (!str(body, "sender_key").empty() && str(body, "sender_key") != r->sender_key))
        return;
    // False means it could not be sent now, so the request is parked with what is needed to try
    // again.
    if (!answer_key_request({user_id, requester}, room_id, session_id))
        key_shares_waiting.push_back({{user_id, requester}, room_id, session_id});
}

// True means the request is finished with, false that it may be tried again. Verification of the
// device is not tested here, so callers must do it first, as receive_key_request does.
bool OlmMachine::Impl::answer_key_request(const DeviceKey& to, const std::string& room_id,
                                          const std::string& session_id) {
    const DeviceInfo* d = tracker.device(to.first, to.second);
    const InboundRecord* r = inbound.find(room_id, session_id);
    if (d == nullptr || r == nullptr || !olm.has_session(d->curve25519)) return false;
    // Exporting at the first known index shares all we can read: a session held from index 5 is
    // exported at 5, and messages 0 to 4 stay unreadable for both.
    auto exported = r->session.export_at(r->session.first_known_index());
    if (!exported) return true;  // nothing we could ever send
    nlohmann::json key{{"algorithm", kMegolmAlgorithm},
                       {"room_id", room_id},
                       {"sender_key", r->sender_key},
                       {"session_id", session_id},
                       {"session_key", exported->str()},
                       {"sender_claimed_ed25519_key", r->claimed_ed25519},
                       {"forwarding_curve25519_key_chain", r->forwarding_chain}};
    auto enc = olm_encrypt(*d, "m.forwarded_room_key", key);
    // Wiped before enc is looked at, so the plain key is cleared on failure too.
    wipe(key);
    if (!enc) return false;
    queued.push_back(to_device_request("m.room.encrypted", {{to.first, {{to.second, std::move(*enc)}}}}));
    return true;
}

// The payload names sender, recipient and both signing keys, the same fields receive_olm tests on
// the other side; leaving one out would make such a receiver refuse the message.
CryptoResult<nlohmann::json> OlmMachine::Impl::olm_encrypt(const DeviceInfo& to, const std::string& type,
                                                           const nlohmann::json& content) {
    nlohmann::json payload{{"type", type},
                           {"content", content},
                           {"sender", user_id},
                           {"sender_device", device_id},
                           {"keys", {{"ed25519", account.ed25519_key()}}},
                           {"recipient", to.user_id},
                           {"recipient_keys", {{"ed25519", to.ed25519}}}};
    SecretString plain(payload.dump());
    wipe(payload);
    auto msg = olm.encrypt(to.curve25519, plain.str(), now());
    if (!msg) return fail(msg.error());
    return nlohmann::json{{"algorithm", kOlmAlgorithm},
                          {"sender_key", account.curve25519_key()},
                          {"ciphertext", {{to.curve25519, {{"type", msg->type}, {"body", msg->body}}}}}};
}

}  // namespace drelt::matrix::crypto
