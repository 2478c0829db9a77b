// Room events: sharing room keys with members' devices, Megolm encryption and decryption, events waiting
// for their key, and room key requests.
#include <algorithm>
#include <deque>
#include <set>

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/crypto/primitives.hpp"
#include "machine_impl.hpp"

namespace drelt::matrix::crypto {
namespace {

// One to-device request carries at most this many devices; append_batches opens another batch once
// the last is full.
constexpr std::size_t kToDeviceBatch = 250;
// Bounds both the list of events waiting for a key and the list of events from unknown devices,
// per room and session. Further events are dropped from the list, not swapped with older ones.
constexpr std::size_t kPendingPerSession = 200;
// Bulk decryption: events read ahead per job, and how finely the ratchets are cut (see ratchet_runs).
constexpr std::size_t kReadAheadJob = 256;
// Sets how many runs the ratchet work is aimed at, while kMinRatchetRun keeps small bulks from
// being cut finer than copying a session is worth.
constexpr std::size_t kRatchetJobs = 64;
constexpr std::size_t kMinRatchetRun = 32;

constexpr auto& str = api::text;

// The string field itself, or an empty string when it is missing or no string.
const std::string& field(const nlohmann::json& j, const char* name) {
    // Static because callers keep the address of the result: read_ahead stores pointers to it that
    // later steps still dereference.
    static const std::string none;
    auto it = j.find(name);
    return (it != j.end() && it->is_string()) ? it->get_ref<const std::string&>() : none;
}

// Decides by membership whether a member's devices get the key. States other than join and invite,
// such as leave or ban, never do.
bool should_receive(const RoomMember& m, const RoomEncryptionSettings& s) {
    if (m.membership == "join") return true;
    // Invited users may read from their invite on unless the room shows history only to joined members.
    return m.membership == "invite" && s.history_visibility != "joined";
}

// Adds one device's message to the last batch, nested as user, then device. The device list beside
// it lets the caller note who a request was for. With 600 devices the batches hold 250, 250 and
// 100.
void append_batches(std::vector<std::pair<nlohmann::json, std::vector<DeviceKey>>>& batches,
                    const DeviceKey& d, nlohmann::json message) {
    if (batches.empty() || batches.back().second.size() >= kToDeviceBatch)
        batches.emplace_back(nlohmann::json::object(), std::vector<DeviceKey>{});
    batches.back().first[d.first][d.second] = std::move(message);
    batches.back().second.push_back(d);
}

}  // namespace

// Brings the room's outbound session up to date with its members and returns the requests that
// deliver it. It reuses the stored session unless that must be rotated, then sends the key only to
// devices that lack it, so repeated calls with unchanged members add no new key messages for
// devices already served.
CryptoResult<std::vector<OutgoingRequest>> OlmMachine::share_room_key(
    const std::string& room_id, const std::vector<RoomMember>& members,
    const RoomEncryptionSettings& settings) {
    auto& m = *impl_;
    if (settings.algorithm != kMegolmAlgorithm)
        return error(ErrorCode::Refused, "the room uses an unsupported algorithm");
    const std::uint64_t now = m.now();

    // Keyed by user and device, so a member listed twice still yields one message per device.
    // Blacklisted devices stay out of this map, which also makes them count as gone in the
    // rotation check below.
    std::map<DeviceKey, const DeviceInfo*> recipients;
    std::vector<const DeviceInfo*> blacklisted;
    for (const auto& member : members) {
        if (!should_receive(member, settings)) continue;
        for (const auto* d : m.tracker.devices(member.user_id)) {
            if (d->local_trust == LocalTrust::Blacklisted)
                blacklisted.push_back(d);
            else
                recipients[{d->user_id, d->device_id}] = d;
        }
    }

    OutboundRecord* rec = m.outbound.find(room_id);
    if (rec != nullptr) {
        bool rotate = rec->expired(now) || !(rec->settings == settings);
        // Someone who had the key left, or a device went away or changed: they must not read what follows.
        for (const auto& [d, curve] : rec->shared) {
            // The identity key is compared as well as the id, because a device id that returns
            // with another curve25519 key is a different recipient.
            auto r = recipients.find(d);
            if (r == recipients.end() || r->second->curve25519 != curve) rotate = true;
        }
        if (rotate) rec = nullptr;
    }
    if (rec == nullptr) {
        rec = &m.outbound.start(room_id, settings, now);
        // Our own copy, so our own events and other devices' key requests can be served.
        auto own = InboundGroupSession::from_session_key(rec->session.session_key());
        if (!own) return fail(own.error());
        InboundRecord r{std::move(*own),
                        room_id,
                        rec->session.id(),
                        m.account.curve25519_key(),
                        m.account.ed25519_key(),
                        m.user_id,
                        m.device_id,
                        KeyTrust::Direct,
                        {}};
        if (auto a = m.inbound.add(std::move(r)); !a) return fail(a.error());
    }

    SecretString session_key = rec->session.session_key();
    nlohmann::json room_key{{"algorithm", kMegolmAlgorithm},
                            {"room_id", room_id},
                            {"session_id", rec->session.id()},
                            {"session_key", session_key.str()}};
    std::vector<std::pair<nlohmann::json, std::vector<DeviceKey>>> keys, notices;
    auto withheld_notice = [&](const char* code, const char* reason) {
        return nlohmann::json{{"algorithm", kMegolmAlgorithm},
                              {"code", code},
                              {"reason", reason},
                              {"room_id", room_id},
                              {"session_id", rec->session.id()},
                              {"sender_key", m.account.curve25519_key()},
                              {"from_device", m.device_id}};
    };
    // A device ends in one of three ways here: it gets the key, it is told once that no channel
    // could be set up, or it is left alone. The last applies when there is no Olm session yet and
    // no_olm does not list it, so a later call can still serve it.
    for (const auto& [d, info] : recipients) {
        if (rec->shared.count(d) > 0) continue;
        if (m.olm.has_session(info->curve25519)) {
            auto enc = m.olm_encrypt(*info, "m.room_key", room_key);
            // The device is not marked as shared, so the next call tries it again.
            if (!enc) continue;
            append_batches(keys, d, std::move(*enc));
            rec->shared[d] = info->curve25519;
            // A device that first got a notice and now has the key is no longer withheld. Should
            // it need a notice later, it can be sent again.
            rec->withheld.erase(d);
        } else if (rec->withheld.count(d) == 0 && m.no_olm.count(d) > 0) {
            append_batches(notices, d, withheld_notice("m.no_olm", "Unable to establish a secure channel."));
            rec->withheld.insert(d);
        }
    }
    for (const auto* info : blacklisted) {
        DeviceKey d{info->user_id, info->device_id};
        // The insert doubles as the test for a notice already sent, so each blacklisted device is
        // told once per session.
        if (rec->withheld.insert(d).second)
            append_batches(notices, d, withheld_notice("m.blacklisted", "The sender has blocked you."));
    }
    // The JSON holds a second plain copy of the session key beside the SecretString, and both
    // loops that need it are done.
    wipe(room_key);

    std::vector<OutgoingRequest> out;
    // Turns each batch into a request and files its devices under the request id, so that the
    // record knows which devices an unfinished request covers. The lists are moved from, so each
    // may be emitted just once.
    auto emit = [&](const char* type, auto& batches) {
        for (auto& [messages, devices] : batches) {
            auto r = m.to_device_request(type, std::move(messages));
            rec->in_flight[r.id] = std::move(devices);
            out.push_back(std::move(r));
        }
    };
    emit("m.room.encrypted", keys);
    emit("m.room_key.withheld", notices);
    // Saved after the in_flight entries are set and before the caller sees the requests, so the
    // stored record already knows about everything that may be sent.
    if (auto s = m.outbound.save(*rec); !s) return fail(s.error());
    return out;
}

// Encrypts with the session that share_room_key prepared and never starts one itself. A missing or
// expired session gives NotShared, and the caller must share again before retrying.
CryptoResult<nlohmann::json> OlmMachine::encrypt_room_event(const std::string& room_id,
                                                            const std::string& event_type,
                                                            const nlohmann::json& content) {
    auto& m = *impl_;
    OutboundRecord* rec = m.outbound.find(room_id);
    if (rec == nullptr || rec->expired(m.now()))
        return error(ErrorCode::NotShared, "share the room key before encrypting");
    // The room id goes inside the encrypted payload, where read_payload compares it with the room
    // the event arrived in.
    nlohmann::json payload{{"type", event_type}, {"content", content}, {"room_id", room_id}};
    SecretString plain(canonical_json(payload));
    wipe(payload);
    std::string ciphertext = rec->session.encrypt(plain.str());
    // Counted before the save, so that expiry by number of messages survives a restart. If the
    // save fails, the ciphertext is not returned and the used index never leaves this method.
    rec->messages += 1;
    // The ratchet moved: the stored copy must move with it or an index could be used twice.
    if (auto s = m.outbound.save(*rec); !s) return fail(s.error());
    nlohmann::json out{{"algorithm", kMegolmAlgorithm},
                       {"sender_key", m.account.curve25519_key()},
                       {"ciphertext", std::move(ciphertext)},
                       {"session_id", rec->session.id()},
                       {"device_id", m.device_id}};
    // Relations stay readable to the server so edits and reactions aggregate.
    if (content.is_object() && content.contains("m.relates_to"))
        out["m.relates_to"] = content["m.relates_to"];
    return out;
}

void OlmMachine::discard_room_key(const std::string& room_id) {
    impl_->outbound.discard(room_id);
}

CryptoResult<DecryptedRoomEvent> OlmMachine::decrypt_room_event(const std::string& room_id,
                                                                const nlohmann::json& event) {
    return impl_->decrypt(room_id, event, true);
}

std::vector<CryptoResult<DecryptedRoomEvent>> OlmMachine::decrypt_room_events(
    const std::vector<RoomEventRef>& events) {
    return impl_->decrypt_many(events, true);
}

// An empty function falls back to running jobs in order, so decrypt_many can call spread without a
// check. A custom one must finish all jobs before it returns, because they refer to local
// variables of the caller.
void OlmMachine::set_spread(Spread spread) {
    impl_->spread = spread ? std::move(spread) : Spread(run_in_order);
}

CryptoResult<DecryptedRoomEvent> OlmMachine::Impl::decrypt(const std::string& room_id,
                                                           const nlohmann::json& event, bool remember) {
    // front() is valid because decrypt_many returns exactly one result per event, failures
    // included.
    return std::move(decrypt_many({RoomEventRef{room_id, event}}, remember).front());
}

// A bulk decryption in four steps: the events' fields read ahead, side by side; the checks before the
// ratchet, in order; then the ratchets with the checks of the plaintext and the verdict, each Megolm
// session on one thread at a time (its ratchet moves as it decrypts), sessions side by side, and the
// events of a session with many cut into runs, each with its own copy of the session; then the replay
// index, in order again. The parallel steps read the machine, which nothing changes meanwhile, and write
// only their own events' slots and sessions.
std::vector<CryptoResult<DecryptedRoomEvent>> OlmMachine::Impl::decrypt_many(
    const std::vector<RoomEventRef>& events, bool remember) {
    // The work items hold pointers into events, so that vector must outlive the whole call. The
    // item count is fixed before the jobs start, which lets them write to separate slots without a
    // lock.
    std::vector<Decrypting> work;
    work.reserve(events.size());
    for (const auto& e : events) work.push_back(Decrypting{&e.room_id, &e.event});

    // The division rounds up: 600 events make 3 jobs, covering 0 to 255, 256 to 511 and 512 to
    // 599. No events make no jobs.
    spread((work.size() + kReadAheadJob - 1) / kReadAheadJob, [&](std::size_t job) {
        const std::size_t end = std::min(work.size(), (job + 1) * kReadAheadJob);
        for (std::size_t i = job * kReadAheadJob; i < end; ++i) read_ahead(work[i]);
    });

    std::vector<std::vector<std::size_t>> sessions;
    std::map<const InboundRecord*, std::size_t> session_of;
    for (std::size_t i = 0; i < work.size(); ++i) {
        // Kept in order on one thread because this step can bind senders, queue key requests and
        // extend the pending lists.
        guarded(work[i], [&](Decrypting& d) { before_ratchet(d, remember); });
        if (work[i].done || work[i].rec == nullptr) continue;
        // Groups events by the address of their inbound record, keeping input order within each
        // group. Events that have already failed join no group and so never touch a ratchet.
        auto [it, added] = session_of.try_emplace(work[i].rec, sessions.size());
        if (added) sessions.emplace_back();
        sessions[it->second].push_back(i);
    }
    // A deque, since the runs keep pointers to its elements and push_back on a deque leaves those
    // in place; a vector could move them while growing.
    std::deque<InboundGroupSession> copies;
    auto runs = ratchet_runs(work, sessions, copies);
    spread(runs.size(), [&](std::size_t r) {
        for (std::size_t i : runs[r].events) ratchet(work[i], *runs[r].session);
    });

    std::vector<CryptoResult<DecryptedRoomEvent>> out;
    out.reserve(work.size());
    for (auto& d : work) {
        // Events that failed earlier keep their verdict and skip this step. Each result is pushed
        // in input order, which retry_pending relies on to match results to events.
        if (!d.done) guarded(d, [&](Decrypting& x) { after_ratchet(x, remember); });
        out.push_back(std::move(*d.done));
    }
    return out;
}

// Each session's events, in order, as runs of at most about 1/kRatchetJobs of all (never fewer than
// kMinRatchetRun): a run after the first decrypts with a copy of the session, which ratchets on from where
// the session stands, so the runs can go side by side.
std::vector<OlmMachine::Impl::RatchetRun> OlmMachine::Impl::ratchet_runs(
    const std::vector<Decrypting>& work, std::vector<std::vector<std::size_t>>& sessions,
    std::deque<InboundGroupSession>& copies) {
    std::size_t total = 0;
    for (const auto& s : sessions) total += s.size();
    // The minimum applies to the upper limit, not to the length of each run. With 100 events in
    // one session, 100/64 rounds up to 2, the limit becomes 32, and the session is cut into 4 runs
    // of 25. With 10000 events the limit is 157.
    const std::size_t most = std::max(kMinRatchetRun, (total + kRatchetJobs - 1) / kRatchetJobs);
    std::vector<RatchetRun> runs;
    for (auto& events : sessions) {
        const InboundGroupSession& session = work[events.front()].rec->session;
        const std::size_t pieces = (events.size() + most - 1) / most;
        if (pieces < 2) {
            runs.push_back({&session, std::move(events)});
            continue;
        }
        for (std::size_t p = 0; p < pieces; ++p) {
            // Multiplying before dividing spreads the remainder and leaves no gap or overlap: 33
            // events in 2 pieces split at 16, giving runs of 16 and 17.
            const auto begin = events.begin() + static_cast<std::ptrdiff_t>(events.size() * p / pieces);
            const auto end = events.begin() + static_cast<std::ptrdiff_t>(events.size() * (p + 1) / pieces);
            // The first run uses the stored session itself. The copies are all taken here, before
            // any run starts to decrypt.
            if (p == 0) {
                runs.push_back({&session, std::vector<std::size_t>(begin, end)});
            } else if (auto copy = session.copy()) {
                copies.push_back(std::move(*copy));
                runs.push_back({&copies.back(), std::vector<std::size_t>(begin, end)});
            } else {  // no copy: the run before takes these too
                runs.back().events.insert(runs.back().events.end(), begin, end);
            }
        }
    }
    return runs;
}

// Runs one step and turns a JSON exception into a BadFormat result for that event alone, so one
// malformed event does not abort the rest of the bulk.
template <typename F>
void OlmMachine::Impl::guarded(Decrypting& d, F&& step) {
    try {
        step(d);
    } catch (const nlohmann::json::exception&) {
        d.done = error(ErrorCode::BadFormat, "the event has fields of an unexpected form");
    }
}

void OlmMachine::Impl::read_ahead(Decrypting& d) const {
    const nlohmann::json& event = *d.event;
    // The order matters: operator[] on a const JSON object requires the key to exist, so contains
    // is asked first.
    if (!event.is_object() || field(event, "type") != "m.room.encrypted" || !event.contains("content") ||
        !event["content"].is_object()) {
        d.done = error(ErrorCode::BadFormat, "not an encrypted event");
        return;
    }
    const auto& content = event["content"];
    d.sender = &field(event, "sender");
    d.session_id = &field(content, "session_id");
    d.ciphertext = &field(content, "ciphertext");
    // These fields are required. The sender key and device id read below may be missing; they stay
    // empty and before_ratchet then skips the comparisons that use them.
    if (field(content, "algorithm") != kMegolmAlgorithm || d.sender->empty() || d.session_id->empty() ||
        d.ciphertext->empty()) {
        d.done = error(ErrorCode::BadFormat, "not a Megolm event");
        return;
    }
    d.sender_key = &field(content, "sender_key");
    d.device_id = &field(content, "device_id");
    // A time of another form reads as 0.
    d.origin_ts = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, api::opt_int(event, "origin_server_ts").value_or(0)));
    d.found = inbound.find(*d.room_id, *d.session_id);
}

// Finds out whether the event may use the room key it names, and sets d.rec only when every check
// passes. Otherwise d.done holds the error. With remember set, events that a later key or device
// list could help are kept for a retry.
void OlmMachine::Impl::before_ratchet(Decrypting& d, bool remember) {
    if (d.done) return;
    const std::string& room_id = *d.room_id;
    const nlohmann::json& event = *d.event;
    const std::string& sender = *d.sender;
    const std::string& session_id = *d.session_id;
    const InboundRecord* rec = d.found;
    if (rec == nullptr) {
        // Retries pass false here, so the pending lists they are walking are not changed under
        // them.
        if (remember) {
            remember_pending(room_id, session_id, event);
            request_room_key(room_id, session_id, *d.sender_key);
        }
        // A notice from the sender gives a more exact error, but the event still waits and the key
        // is still requested, as other devices may have it.
        if (auto w = withheld.find({room_id, session_id}); w != withheld.end())
            d.done = error(ErrorCode::Withheld, "the sender withheld the key: " + w->second);
        else
            d.done = error(ErrorCode::MissingSession, "the room key has not arrived");
        return;
    }
    const std::string& claimed_key = *d.sender_key;
    if (!claimed_key.empty() && claimed_key != rec->sender_key) {
        d.done = error(ErrorCode::SenderMismatch, "the event names another sender key than its room key");
        return;
    }

    // A key that came without a known owner gets one now, if the sender has a device with that key.
    if (rec->sender_user.empty()) {
        const DeviceInfo* owner = owning_device(*rec, sender);
        if (owner == nullptr) {
            if (remember) remember_pending(room_id, session_id, event);
            // Tracking the sender lets a later device list name the owner, and the remembered
            // event can then succeed.
            if (!tracker.knows(sender)) tracker.track({sender});
            d.done = error(ErrorCode::UnknownDevice, "no known device of the sender owns the room key");
            return;
        }
        if (auto s = inbound.bind_sender(room_id, session_id, sender, owner->device_id); !s) {
            d.done = fail(s.error());
            return;
        }
    } else if (rec->sender_device.empty()) {
        if (const DeviceInfo* owner = owning_device(*rec, rec->sender_user))
            (void)inbound.bind_sender(room_id, session_id, rec->sender_user, owner->device_id);
    }
    // Read through the same record that bind_sender may just have filled in, so a freshly bound
    // key is held to the same rule as an older one.
    if (rec->sender_user != sender) {
        d.done = error(ErrorCode::SenderMismatch, "the room key belongs to another user than the event's sender");
        return;
    }
    const std::string& claimed_device = *d.device_id;
    // A bound device takes precedence over the one merely claimed with the key. If either side
    // names no device, there is nothing to compare.
    const std::string& key_device = rec->sender_device.empty() ? rec->claimed_device : rec->sender_device;
    if (!claimed_device.empty() && !key_device.empty() && claimed_device != key_device) {
        d.done = error(ErrorCode::SenderMismatch, "the event names another device than its room key");
        return;
    }
    d.rec = rec;
}

// Runs inside a parallel job, so it writes only to d and leaves the outcome in ratchet_error or
// clear for after_ratchet to judge. JSON exceptions are caught here because guarded does not wrap
// this step.
void OlmMachine::Impl::ratchet(Decrypting& d, const InboundGroupSession& session) const {
    try {
        auto plain = session.decrypt(*d.ciphertext);
        if (!plain) {
            d.ratchet_error = plain.error();
            return;
        }
        d.index = plain->index;
        // With exceptions switched off, text that is not JSON parses to a discarded value, which
        // read_payload rejects as not an object. The index must be set first, as read_payload
        // copies it into the result.
        d.clear = read_payload(d, nlohmann::json::parse(plain->text.str(), nullptr, false));
    } catch (const nlohmann::json::exception&) {
        d.clear = error(ErrorCode::BadFormat, "the event has fields of an unexpected form");
    }
}

// The clear event and how its key came; reads the machine's state, never writes it.
CryptoResult<DecryptedRoomEvent> OlmMachine::Impl::read_payload(const Decrypting& d, nlohmann::json payload) const {
    const std::string& room_id = *d.room_id;
    const nlohmann::json& event = *d.event;
    const InboundRecord* rec = d.rec;
    if (!payload.is_object() || !payload.contains("type") || !payload["type"].is_string() ||
        !payload.contains("content") || !payload["content"].is_object())
        return error(ErrorCode::BadFormat, "the decrypted payload is not an event");
    // The room id was encrypted with the content, so a ciphertext copied into another room is
    // refused even though its key fits.
    if (str(payload, "room_id") != room_id)
        return error(ErrorCode::RoomMismatch, "the decrypted event belongs to another room");
    const auto& content = event["content"];
    DecryptedRoomEvent out;
    out.room_id = room_id;
    out.event_id = str(event, "event_id");
    out.event = event;
    out.event["type"] = payload["type"];
    out.event["content"] = std::move(payload["content"]);
    // A relation inside the encrypted content wins; the readable one outside only fills a gap.
    if (content.contains("m.relates_to") && !out.event["content"].contains("m.relates_to"))
        out.event["content"]["m.relates_to"] = content["m.relates_to"];
    out.info.sender_user = rec->sender_user;
    out.info.sender_device = rec->sender_device;
    out.info.sender_curve_key = rec->sender_key;
    out.info.sender_claimed_ed25519 = rec->claimed_ed25519;
    out.info.session_id = rec->session_id;
    out.info.message_index = d.index;
    out.info.forwarded = rec->trust == KeyTrust::Forwarded;
    out.info.from_backup = rec->trust == KeyTrust::Backup;
    const DeviceInfo* dev =
        rec->sender_device.empty() ? nullptr : tracker.device(rec->sender_user, rec->sender_device);
    // The order of these cases decides the trust. Backup comes first, so a backed-up key never
    // rates above Unverified. Our own device comes next and needs no entry in the device list.
    // Only then do verification and signing of the listed device count.
    if (out.info.from_backup) {
        // Even a binding to our own device is only the backup entry's claim.
        out.info.trust = dev != nullptr ? SenderTrust::Unverified : SenderTrust::UnknownDevice;
    } else if (rec->sender_user == user_id && rec->sender_device == device_id) {
        out.info.trust = SenderTrust::Verified;
    } else if (dev == nullptr) {
        out.info.trust = SenderTrust::UnknownDevice;
    } else if (dev->verified()) {
        out.info.trust = SenderTrust::Verified;
    } else {
        out.info.trust = tracker.is_signed(*dev) ? SenderTrust::Signed : SenderTrust::Unverified;
    }
    return out;
}

// Turns what the ratchet step left in d into the final result. It must run in order on one thread,
// since it can change the pending and unbound lists and consults the replay index.
void OlmMachine::Impl::after_ratchet(Decrypting& d, bool remember) {
    const std::string& room_id = *d.room_id;
    const nlohmann::json& event = *d.event;
    const std::string session_id = d.rec->session_id;
    if (d.ratchet_error) {
        // The session is held but cannot decrypt this index. A copy that starts earlier could, so
        // the event waits and a key is requested as if the session were missing.
        if (d.ratchet_error->code == ErrorCode::UnknownIndex && remember) {
            remember_pending(room_id, session_id, event);
            request_room_key(room_id, session_id, d.rec->sender_key);
        }
        d.done = fail(std::move(*d.ratchet_error));
        return;
    }
    if (!d.clear) {
        d.done = std::move(d.clear);
        return;
    }
    if (!d.origin_ts) {
        d.done = error(ErrorCode::BadFormat, "the event has fields of an unexpected form");
        return;
    }
    // Reached only by events that decrypted and parsed, so broken ones do not take part in the
    // replay check.
    if (inbound.is_replay(room_id, session_id, d.index, d.clear->event_id, *d.origin_ts)) {
        d.done = error(ErrorCode::Replay, "the message index was used by another event");
        return;
    }
    // Shown with a warning for now; looked at again once the sender's device list has been asked.
    if (remember && d.clear->info.trust == SenderTrust::UnknownDevice && !d.clear->info.from_backup)
        remember_unbound(room_id, session_id, event);
    d.done = std::move(d.clear);
}

// Finds the user's device that holds the room key's curve25519 key, and accepts it only if its
// ed25519 key matches the claimed one too. A claimed device id, when present, must also agree;
// otherwise there is no owner.
const DeviceInfo* OlmMachine::Impl::owning_device(const InboundRecord& r, const std::string& user) const {
    const DeviceInfo* d = tracker.device_by_curve_key(user, r.sender_key);
    if (d == nullptr || d->ed25519 != r.claimed_ed25519) return nullptr;
    if (!r.claimed_device.empty() && r.claimed_device != d->device_id) return nullptr;
    return d;
}

void OlmMachine::Impl::remember_unbound(const std::string& room_id, const std::string& session_id,
                                        const nlohmann::json& event) {
    auto& list = unbound[{room_id, session_id}];
    const std::string id = str(event, "event_id");
    for (const auto& e : list)
        if (str(e, "event_id") == id) return;
    if (list.size() < kPendingPerSession) list.push_back(event);
}

void OlmMachine::Impl::recheck_unbound(SyncOutcome& out) {
    std::vector<RoomEventRef> again;
    std::vector<decltype(unbound)::iterator> done;
    for (auto it = unbound.begin(); it != unbound.end(); ++it) {
        const auto& [room_id, session_id] = it->first;
        const InboundRecord* rec = inbound.find(room_id, session_id);
        // Keeps waiting only while the key has no bound device and none can be found. Once an
        // owner appears, decrypting again binds it and yields a new trust verdict.
        if (rec != nullptr && rec->sender_device.empty() && owning_device(*rec, rec->sender_user) == nullptr)
            continue;
        if (rec != nullptr)
            for (const auto& e : it->second) again.push_back({room_id, e});
        // Erasing waits until after the decryption, because the events handed to it come from
        // these lists. A list whose session is gone is dropped without a retry.
        done.push_back(it);
    }
    for (auto& d : decrypt_many(again, false))
        if (d) out.redecrypted.push_back(std::move(*d));
    for (auto it : done) unbound.erase(it);
}

Decryption EncryptionInfo::verdict() const {
    Decryption d;
    switch (trust) {
        case SenderTrust::Verified:
            d.sender = Decryption::Sender::verified;
            break;
        case SenderTrust::Signed:
            d.sender = Decryption::Sender::signed_device;
            break;
        case SenderTrust::Unverified:
            d.sender = Decryption::Sender::unsigned_device;
            break;
        case SenderTrust::UnknownDevice:
            d.sender = Decryption::Sender::unknown_device;
            break;
    }
    // Backup is tested before forwarded, so it wins if both flags are set.
    d.key = from_backup ? Decryption::Key::backup : forwarded ? Decryption::Key::forwarded : Decryption::Key::direct;
    return d;
}

void OlmMachine::Impl::remember_pending(const std::string& room_id, const std::string& session_id,
                                        const nlohmann::json& event) {
    auto& list = pending[{room_id, session_id}];
    const std::string id = str(event, "event_id");
    for (const auto& e : list)
        if (str(e, "event_id") == id) return;
    if (list.size() < kPendingPerSession) list.push_back(event);
}

// Asks our own other verified devices for a session's key, at most once while an entry for it
// stands in key_requests. With no such device nothing is recorded, so a later event can trigger
// the request once one exists.
void OlmMachine::Impl::request_room_key(const std::string& room_id, const std::string& session_id,
                                        const std::string& sender_key) {
    if (key_requests.count({room_id, session_id}) > 0) return;
    std::vector<DeviceKey> to;
    for (const auto* d : tracker.devices(user_id))
        if (d->verified() && d->device_id != device_id) to.emplace_back(d->user_id, d->device_id);
    if (to.empty()) return;  // nobody we would take a forwarded key from
    KeyRequest req{new_request_id(), sender_key, to};
    nlohmann::json content{{"action", "request"},
                           {"requesting_device_id", device_id},
                           {"request_id", req.request_id},
                           {"body",
                            {{"algorithm", kMegolmAlgorithm},
                             {"room_id", room_id},
                             {"sender_key", sender_key},
                             {"session_id", session_id}}}};
    nlohmann::json messages = nlohmann::json::object();
    for (const auto& [user, dev] : to) messages[user][dev] = content;
    // Only queued, since decryption has no way to return requests to its caller. All devices get
    // the same request id.
    queued.push_back(to_device_request("m.room_key_request", std::move(messages)));
    key_requests.emplace(std::make_pair(room_id, session_id), std::move(req));
}

// Decrypts the waiting events of the given sessions in one bulk, reports those that succeed and
// keeps those that may still succeed later.
void OlmMachine::Impl::retry_pending(const std::vector<std::pair<std::string, std::string>>& keys,
                                     SyncOutcome& out) {
    std::vector<decltype(pending)::iterator> lists;
    std::vector<RoomEventRef> again;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& k : keys) {
        auto it = pending.find(k);
        // A key named twice is taken once; otherwise its list would be retried twice and used
        // again after being erased.
        if (it == pending.end() || !seen.insert(k).second) continue;
        lists.push_back(it);
        for (const auto& e : it->second) again.push_back({it->first.first, e});
    }
    auto results = decrypt_many(again, false);
    std::size_t next = 0;
    for (auto it : lists) {
        std::vector<nlohmann::json> still;
        for (auto& e : it->second) {
            // Must advance for every event, whatever the outcome. The lists are walked in the
            // order they were gathered, so two lists of 3 and 2 events use results 0 to 2 and 3 to
            // 4.
            auto& d = results[next++];
            if (d) {
                out.redecrypted.push_back(std::move(*d));
            } else if (d.error().code == ErrorCode::MissingSession || d.error().code == ErrorCode::UnknownIndex ||
                       d.error().code == ErrorCode::UnknownDevice) {
                still.push_back(std::move(e));
            }
        }
        if (still.empty())
            pending.erase(it);
        else
            it->second = std::move(still);
    }
}

void OlmMachine::Impl::retry_all_pending(SyncOutcome& out) {
    std::vector<std::pair<std::string, std::string>> keys;
    // The keys are collected first because retry_pending erases entries of this map. Sessions
    // without a key are skipped, as their events would only fail again.
    for (const auto& [k, _] : pending)
        if (inbound.find(k.first, k.second) != nullptr) keys.push_back(k);
    retry_pending(keys, out);
}

void OlmMachine::Impl::retry_keyed(SyncOutcome& out) {
    // Taken out before the retry, so each batch of new keys is handled once. A moved-from
    // container has no guaranteed content, hence the explicit clear.
    auto keys = std::move(keyed);
    keyed.clear();
    retry_pending(keys, out);
}

}  // namespace drelt::matrix::crypto
