// The machine's front: opening, identity, the account's key uploads, the request queue, Olm claims.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/crypto/primitives.hpp"
#include "machine_impl.hpp"

namespace drelt::matrix::crypto {
namespace {

// Opens or creates the device's account, turns sync responses into state changes, and exchanges
// HTTP requests and answers with the caller. The order is open, then receive_sync_changes, then
// outgoing_requests, and each request handed out is reported back by id through mark_request_sent
// or mark_request_failed. The in_flight map ties these together: it remembers what a request was
// about, so that its answer reaches the right handler and the same question is not asked twice
// meanwhile. Requests the machine makes by itself wait in queued, and events that become readable
// between syncs wait in redecrypted_backlog.
constexpr const char* kAccountKind = "account";
constexpr const char* kPickleKeyKind = "pickle_key";
// A new session for a broken one at most once an hour per device, so two sides cannot loop.
constexpr std::uint64_t kUnwedgeIntervalMs = 60 * 60 * 1000;

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The loop variable
// must be unsigned: a negative char is not valid input for isalnum and would index before the
// start of hex. A slash is 0x2F, so 0x2F >> 4 gives 2 and 0x2F & 15 gives 15, which is written as
// %2F.
std::string percent_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Reads the 32-byte key that seals the pickles, or makes one on first use. A damaged key is an
// error and is not replaced, since a fresh key could not open what the old one sealed. A new key
// is saved before it is returned, so nothing gets pickled under a key the store does not have.
CryptoResult<PickleKey> load_pickle_key(CryptoStore& store) {
    auto stored = store.load(kPickleKeyKind, "own");
    if (!stored) return error(ErrorCode::Store, stored.error());
    if (*stored) {
        auto key = base64_decode((*stored)->str());
        if (!key || key->size() != 32) return error(ErrorCode::Store, "the stored pickle key is damaged");
        return PickleKey(key->begin(), key->end());
    }
    auto key = random_bytes(32);
    auto s = store.save(kPickleKeyKind, "own", SecretString(base64_encode(key)));
    if (!s) return error(ErrorCode::Store, s.error());
    return PickleKey(key.begin(), key.end());
}

// A whole non-negative number, whether it was parsed (unsigned) or built in code (signed).
std::optional<std::uint64_t> count_of(const nlohmann::json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // The unsigned test has to come first, because is_number_integer is true for unsigned numbers
    // as well and a very large one would not fit in int64_t. A float such as 5.0 passes neither
    // test and gives no value.
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(j.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

std::uint64_t system_clock_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The switch has no default, so a compiler can warn when a new code is left out. The return after
// it serves values outside the enumeration.
const char* to_string(ErrorCode code) {
    switch (code) {
        case ErrorCode::BadFormat:
            return "bad format";
        case ErrorCode::BadSignature:
            return "bad signature";
        case ErrorCode::WeakKey:
            return "weak key";
        case ErrorCode::UnknownDevice:
            return "unknown device";
        case ErrorCode::MissingSession:
            return "missing session";
        case ErrorCode::UnknownIndex:
            return "unknown message index";
        case ErrorCode::Withheld:
            return "withheld";
        case ErrorCode::Replay:
            return "replay";
        case ErrorCode::SenderMismatch:
            return "sender mismatch";
        case ErrorCode::RoomMismatch:
            return "room mismatch";
        case ErrorCode::Refused:
            return "refused";
        case ErrorCode::NotShared:
            return "room key not shared";
        case ErrorCode::Olm:
            return "olm";
        case ErrorCode::Store:
            return "store";
        case ErrorCode::Io:
            return "io";
    }
    return "unknown";
}

// Fields that are missing or of the wrong form leave the defaults of the struct in place, so
// malformed state content still gives usable settings.
RoomEncryptionSettings RoomEncryptionSettings::from_state(const nlohmann::json& content,
                                                          const std::string& history_visibility) {
    RoomEncryptionSettings s;
    if (content.is_object()) {
        s.algorithm = api::text(content, "algorithm");
        // A negative, fractional or textual period gives no count, and the default stays.
        if (const auto* ms = api::field(content, "rotation_period_ms"); ms && count_of(*ms))
            s.rotation_period_ms = *count_of(*ms);
        if (const auto* n = api::field(content, "rotation_period_msgs"); n && count_of(*n))
            s.rotation_period_msgs = *count_of(*n);
    }
    // A zero period would rotate on every message; treat it as the smallest sensible one.
    if (s.rotation_period_msgs == 0) s.rotation_period_msgs = 1;
    // Matrix treats a room without a history visibility event as shared.
    s.history_visibility = history_visibility.empty() ? "shared" : history_visibility;
    return s;
}

// Copies out the parts of a sync response that matter for encryption and drops each malformed part
// by itself. The two optional members keep apart "the server said nothing" (no value) and "the
// server said none" (an empty value), a difference receive_sync_changes relies on.
SyncChanges SyncChanges::from_sync_response(const nlohmann::json& response) {
    SyncChanges c;
    if (!response.is_object()) return c;
    // The pointer leads into the response, so it is good only while the response lives.
    auto object = [&](const nlohmann::json& j, const char* key) -> const nlohmann::json* {
        auto it = j.find(key);
        return it != j.end() && it->is_object() ? &*it : nullptr;
    };
    // Accepts a null object, so the caller can pass on a missing device_lists without a check.
    auto strings = [](const nlohmann::json* j, const char* key) {
        std::vector<std::string> out;
        if (j == nullptr) return out;
        auto it = j->find(key);
        if (it == j->end() || !it->is_array()) return out;
        for (const auto& s : *it)
            if (s.is_string()) out.push_back(s.get<std::string>());
        return out;
    };
    if (const auto* td = object(response, "to_device")) {
        auto events = td->find("events");
        if (events != td->end() && events->is_array())
            for (const auto& e : *events)
                if (e.is_object()) c.to_device_events.push_back(e);
    }
    const auto* lists = object(response, "device_lists");
    c.changed_users = strings(lists, "changed");
    c.left_users = strings(lists, "left");
    // An empty object still sets the optional, which later reads as zero keys left. A missing
    // object leaves it unset and the last known count stands.
    if (const auto* counts = object(response, "device_one_time_keys_count")) {
        c.one_time_key_counts.emplace();
        for (const auto& [alg, n] : counts->items())
            if (auto v = count_of(n)) (*c.one_time_key_counts)[alg] = *v;
    }
    // The stable name is tried before the unstable one, and the first that holds an array wins
    // even when that array is empty. An empty array means the server has no unused fallback key.
    for (const char* key :
         {"device_unused_fallback_key_types", "org.matrix.msc2732.device_unused_fallback_key_types"}) {
        auto it = response.find(key);
        if (it != response.end() && it->is_array()) {
            c.unused_fallback_key_types = strings(&response, key);
            break;
        }
    }
    return c;
}

// Members are built in the order the struct declares them, not in the order written here. The
// tracker and the session stores take user_id, device_id and pickle_key from the members, because
// the parameters have been moved from by then; those fields must stay declared before them.
OlmMachine::Impl::Impl(std::string user, std::string device, CryptoStore& store_, Clock clock_, PickleKey key,
                       Account account_)
    : user_id(std::move(user)),
      device_id(std::move(device)),
      store(store_),
      clock(std::move(clock_)),
      pickle_key(std::move(key)),
      account(std::move(account_)),
      tracker(user_id, device_id, store),
      olm(store, pickle_key),
      inbound(store, pickle_key),
      outbound(store, pickle_key) {}

// Restores the account from the store or creates a new one, then loads the trackers and sessions
// around it. The machine keeps a reference to the store, which must outlive it. A stored account
// is accepted only for the same user and device.
CryptoResult<std::unique_ptr<OlmMachine>> OlmMachine::open(std::string user_id, std::string device_id,
                                                           CryptoStore& store, Clock clock) {
    auto key = load_pickle_key(store);
    if (!key) return fail(key.error());
    auto stored = store.load(kAccountKind, "own");
    if (!stored) return error(ErrorCode::Store, stored.error());
    nlohmann::json meta = nlohmann::json::object();
    std::optional<Account> account;
    // Members of another form than written count as missing.
    auto text = [&meta](const char* field) {
        auto it = meta.find(field);
        return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto flag = [&meta](const char* field, bool otherwise) {
        auto it = meta.find(field);
        return it != meta.end() && it->is_boolean() ? it->get<bool>() : otherwise;
    };
    if (*stored) {
        // Parsing runs without exceptions: broken text gives a discarded value, which is no object
        // and so ends in the error below.
        meta = nlohmann::json::parse((*stored)->str(), nullptr, false);
        if (!meta.is_object() || text("user_id") != user_id || text("device_id") != device_id)
            return error(ErrorCode::Store, "the stored account belongs to another device");
        SecretString pickle(text("pickle"));
        auto a = Account::unpickle(*key, pickle);
        if (!a) return fail(a.error());
        account.emplace(std::move(*a));
    } else {
        auto a = Account::create();
        if (!a) return fail(a.error());
        account.emplace(std::move(*a));
    }
    auto impl = std::make_unique<Impl>(std::move(user_id), std::move(device_id), store, std::move(clock),
                                       std::move(*key), std::move(*account));
    // Without stored flags these defaults make the first upload carry the device keys and a
    // fallback key. They must be read before meta is wiped, since the lambda looks into it.
    impl->device_keys_uploaded = flag("device_keys_uploaded", false);
    impl->fallback_key_wanted = flag("fallback_key_wanted", true);
    wipe(meta);
    // All four loads run, in this order, before the first result is looked at. The first failure
    // in the list is the one returned.
    for (auto s : {impl->tracker.load(), impl->olm.load(), impl->inbound.load(), impl->outbound.load()})
        if (!s) return fail(s.error());
    // Our own devices are always followed: key requests and forwarding go only between them.
    impl->tracker.track({impl->user_id});
    // Only a new account needs saving here. If that fails, opening fails too, so no identity is
    // used that would be gone after a restart.
    if (!*stored)
        if (auto s = impl->save_account(); !s) return fail(s.error());
    return std::unique_ptr<OlmMachine>(new OlmMachine(std::move(impl)));
}

OlmMachine::OlmMachine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OlmMachine::~OlmMachine() = default;

const std::string& OlmMachine::user_id() const {
    return impl_->user_id;
}
const std::string& OlmMachine::device_id() const {
    return impl_->device_id;
}
std::string OlmMachine::curve25519_key() const {
    return impl_->account.curve25519_key();
}
std::string OlmMachine::ed25519_key() const {
    return impl_->account.ed25519_key();
}

// Builds the same signed object that upload_request sends in the first upload, so a change to one
// must be made in the other.
nlohmann::json OlmMachine::device_keys() const {
    const auto& d = impl_->device_id;
    nlohmann::json keys{{"user_id", impl_->user_id},
                        {"device_id", d},
                        {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
                        {"keys",
                         {{"curve25519:" + d, impl_->account.curve25519_key()},
                          {"ed25519:" + d, impl_->account.ed25519_key()}}}};
    return impl_->sign_json(std::move(keys));
}

// The counter keeps ids apart within one run and starts again with the next, where the random part
// keeps them apart. Six bytes give eight base64url characters, so the first id is "drelt1-" and
// eight more. To-device requests also use the id as their transaction id.
std::string OlmMachine::Impl::new_request_id() {
    auto rnd = random_bytes(6);
    return "drelt" + std::to_string(++next_request) + "-" + base64url_encode(rnd);
}

// The signature is made over the canonical form before it is put into the object. Anything added
// to the object afterwards would not be covered, so callers must finish it first.
nlohmann::json OlmMachine::Impl::sign_json(nlohmann::json object) const {
    auto signature = account.sign(canonical_json_for_signing(object));
    object["signatures"][user_id]["ed25519:" + device_id] = signature;
    return object;
}

nlohmann::json OlmMachine::Impl::signed_key(const std::string& key, bool fallback) const {
    nlohmann::json k{{"key", key}};
    // Set before signing, so that the signature covers the mark.
    if (fallback) k["fallback"] = true;
    return sign_json(std::move(k));
}

// Writes the pickled account and its upload flags as one blob, so they cannot come apart in the
// store. The server's one-time key count is not saved; upload_request makes an assumption until
// the next sync or upload answer brings it.
CryptoStatus OlmMachine::Impl::save_account() {
    nlohmann::json meta{{"user_id", user_id},
                        {"device_id", device_id},
                        {"pickle", account.pickle(pickle_key).str()},
                        {"device_keys_uploaded", device_keys_uploaded},
                        {"fallback_key_wanted", fallback_key_wanted}};
    SecretString blob(meta.dump());
    wipe(meta);
    auto s = store.save(kAccountKind, "own", blob);
    if (!s) return error(ErrorCode::Store, s.error());
    return {};
}

// Decides what the server still lacks and puts it in one upload: device keys once, one-time keys
// up to a target, and a fallback key when wanted. New keys stay unpublished in the account until
// receive_upload, so a failed upload is repeated with the same keys.
std::optional<OutgoingRequest> OlmMachine::Impl::upload_request() {
    // One upload at a time, because a second would send the same unpublished keys again.
    for (const auto& [id, f] : in_flight)
        if (f.kind == RequestKind::KeysUpload) return std::nullopt;
    std::size_t target = account.max_one_time_keys() / 2;
    auto unpublished = account.unpublished_one_time_keys();
    // With no count from the server yet, an account uploaded earlier is taken to be fully stocked
    // and a new one to have nothing. This avoids making needless keys after a restart.
    std::uint64_t known = one_time_key_count.value_or(device_keys_uploaded ? target : 0);
    // Keys made but not yet published count towards the target. With a maximum of 100 the target
    // is 50; if the server holds 30 and 5 are unpublished, 15 are made. The comparison adds, so
    // the unsigned subtraction below it cannot wrap.
    if (known + unpublished.size() < target) {
        account.generate_one_time_keys(target - known - unpublished.size());
        unpublished = account.unpublished_one_time_keys();
    }
    // A fallback key still waiting from a failed upload is used again instead of being replaced.
    if (fallback_key_wanted && account.unpublished_fallback_key().empty()) account.generate_fallback_key();
    auto fallback = account.unpublished_fallback_key();
    if (device_keys_uploaded && unpublished.empty() && fallback.empty()) return std::nullopt;

    nlohmann::json body = nlohmann::json::object();
    if (!device_keys_uploaded) {
        nlohmann::json keys{{"user_id", user_id},
                            {"device_id", device_id},
                            {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
                            {"keys",
                             {{"curve25519:" + device_id, account.curve25519_key()},
                              {"ed25519:" + device_id, account.ed25519_key()}}}};
        body["device_keys"] = sign_json(std::move(keys));
    }
    for (auto& [id, key] : unpublished.items())
        body["one_time_keys"][std::string(kSignedCurve25519) + ":" + id] =
            signed_key(key.get<std::string>(), false);
    for (auto& [id, key] : fallback.items())
        body["fallback_keys"][std::string(kSignedCurve25519) + ":" + id] =
            signed_key(key.get<std::string>(), true);
    (void)save_account();  // the new keys must survive a crash before the answer
    OutgoingRequest r{new_request_id(), RequestKind::KeysUpload, "POST", "/_matrix/client/v3/keys/upload",
                      std::move(body)};
    in_flight[r.id] = {RequestKind::KeysUpload, {}};
    return r;
}

// Reached only when the server has answered. The keys are marked as published here and the account
// is saved last, so a crash before the save leads to the same keys being offered again.
CryptoStatus OlmMachine::Impl::receive_upload(const nlohmann::json& response) {
    device_keys_uploaded = true;
    fallback_key_wanted = false;
    account.mark_keys_as_published();
    const auto& counts = api::object_at(response, "one_time_key_counts");
    auto c = counts.find(kSignedCurve25519);
    // An answer without this count reads as zero, and the next upload_request then makes keys up
    // to the full target.
    one_time_key_count = c != counts.end() ? count_of(*c).value_or(0) : 0;
    return save_account();
}

// Using the request id as transaction id lets the server recognise a repeated send of the same
// request. The path needs that id, so it is filled in after the request is built. The caller has
// to put the result into queued or in_flight.
OutgoingRequest OlmMachine::Impl::to_device_request(const std::string& type, nlohmann::json messages) {
    OutgoingRequest r{
        new_request_id(), RequestKind::ToDevice, "PUT", "", {{"messages", std::move(messages)}}};
    r.event_type = type;
    r.txn_id = r.id;
    r.path = "/_matrix/client/v3/sendToDevice/" + percent_encode(type) + "/" + percent_encode(r.txn_id);
    return r;
}

// Applies the device list changes and key counts first, then the to-device events, so the events
// meet the updated tracker. Events that could not be read earlier are tried last, once the whole
// batch has been taken in.
CryptoResult<SyncOutcome> OlmMachine::receive_sync_changes(const SyncChanges& changes) {
    auto& m = *impl_;
    SyncOutcome out;
    m.tracker.mark_changed(changes.changed_users);
    m.tracker.untrack(changes.left_users);
    if (changes.one_time_key_counts) {
        auto c = changes.one_time_key_counts->find(kSignedCurve25519);
        // The server sent counts but none of this kind, which means none are left.
        m.one_time_key_count = c != changes.one_time_key_counts->end() ? c->second : 0;
    }
    if (changes.unused_fallback_key_types) {
        const auto& types = *changes.unused_fallback_key_types;
        bool has = std::find(types.begin(), types.end(), kSignedCurve25519) != types.end();
        // Before the first upload a fallback key goes along anyway. Checking that the flag is not
        // yet set avoids a save on each sync while the upload is still pending; the save lets the
        // wish survive a restart.
        if (!has && m.device_keys_uploaded && !m.fallback_key_wanted) {
            m.fallback_key_wanted = true;
            (void)m.save_account();
        }
    }
    for (const auto& e : changes.to_device_events) {
        // A field of the wrong JSON kind from a hostile server drops that one event, nothing more.
        try {
            m.receive_to_device(e, out);
        } catch (const nlohmann::json::exception&) {
        }
    }
    // Waiting events are tried after the loop, so one pass serves all keys that came in this
    // batch.
    m.retry_keyed(out);
    // These became readable through a keys/query answer or a backup import, where no sync outcome
    // was at hand.
    for (auto& e : m.redecrypted_backlog) out.redecrypted.push_back(std::move(e));
    m.redecrypted_backlog.clear();
    return out;
}

// Collects the key upload, the device query and the queued to-device messages, and marks them as
// in flight. Each must be reported back: an unreported upload blocks later uploads, and the users
// of an unreported query are not asked about again.
std::vector<OutgoingRequest> OlmMachine::outgoing_requests() {
    auto& m = *impl_;
    std::vector<OutgoingRequest> out;
    if (auto up = m.upload_request()) out.push_back(std::move(*up));
    auto users = m.tracker.users_to_query();
    std::set<std::string> querying;
    // Users in a query still under way are left out, so calling this again before the answer does
    // not repeat the question.
    for (const auto& [id, f] : m.in_flight)
        if (f.kind == RequestKind::KeysQuery) querying.insert(f.users.begin(), f.users.end());
    std::erase_if(users, [&](const std::string& u) { return querying.count(u) > 0; });
    if (!users.empty()) {
        nlohmann::json body{{"device_keys", nlohmann::json::object()}, {"timeout", 10000}};
        // An empty device list asks for all devices of the user.
        for (const auto& u : users) body["device_keys"][u] = nlohmann::json::array();
        OutgoingRequest r{m.new_request_id(), RequestKind::KeysQuery, "POST", "/_matrix/client/v3/keys/query",
                          std::move(body)};
        // The users are kept with the request, since the tracker needs to know whom the answer was
        // about, including those it leaves out.
        m.in_flight[r.id] = {RequestKind::KeysQuery, users};
        out.push_back(std::move(r));
    }
    for (auto& r : m.queued) {
        // The id has to be read before the request is moved out on the next line.
        m.in_flight[r.id] = {RequestKind::ToDevice, {}};
        out.push_back(std::move(r));
    }
    m.queued.clear();
    return out;
}

// Finds out what the request was about and passes the answer to its handler.
CryptoStatus OlmMachine::Impl::receive_answer(const std::string& request_id, const nlohmann::json& response) {
    auto& m = *this;
    auto it = m.in_flight.find(request_id);
    // Ids not in the map are handed to the outbound room key sessions, which do their own
    // bookkeeping by request id.
    if (it == m.in_flight.end()) {
        m.outbound.request_done(request_id, true);
        return {};
    }
    // The entry leaves the map before the answer is handled. An answer that fails or throws
    // therefore does not keep later uploads or queries waiting.
    Impl::InFlight f = std::move(it->second);
    m.in_flight.erase(it);
    switch (f.kind) {
        case RequestKind::KeysUpload:
            return m.receive_upload(response);
        case RequestKind::KeysQuery: {
            auto s = m.tracker.receive_query(response, f.users);
            if (!s) return s;
            // Forwarded keys whose sender was unknown may be usable now, and keys of unknown devices bound.
            SyncOutcome later;
            m.retry_all_pending(later);
            m.recheck_unbound(later);
            // There is no sync outcome to put these in, so they wait for the next
            // receive_sync_changes or take_redecrypted.
            for (auto& e : later.redecrypted) m.redecrypted_backlog.push_back(std::move(e));
            return {};
        }
        case RequestKind::KeysClaim:
            return m.receive_claim(response, f.devices);
        case RequestKind::ToDevice:
            m.outbound.request_done(request_id, true);
            return {};
    }
    return {};
}

// JSON of the wrong form in an answer becomes an error value here instead of an exception for the
// caller.
CryptoStatus OlmMachine::mark_request_sent(const std::string& request_id, const nlohmann::json& response) {
    try {
        return impl_->receive_answer(request_id, response);
    } catch (const nlohmann::json::exception&) {
        return error(ErrorCode::BadFormat, "the server's answer has an unexpected form");
    }
}

// Frees the place in in_flight, so the next outgoing_requests can upload the same unpublished keys
// again or repeat a query that is still needed. The outbound sessions are told as well, in case
// the request carried their room keys.
void OlmMachine::mark_request_failed(const std::string& request_id) {
    auto& m = *impl_;
    m.in_flight.erase(request_id);
    m.outbound.request_done(request_id, false);
}

void OlmMachine::update_tracked_users(const std::vector<std::string>& users) {
    impl_->tracker.track(users);
}
void OlmMachine::mark_users_changed(const std::vector<std::string>& users) {
    impl_->tracker.mark_changed(users);
}

// Gathers the devices that need a new Olm session from three places: the given users' devices
// without one, devices whose session broke, and our own devices waiting for a room key. Gives
// nothing when no device needs a claim.
std::optional<OutgoingRequest> OlmMachine::missing_sessions_request(const std::vector<std::string>& users) {
    auto& m = *impl_;
    nlohmann::json wanted = nlohmann::json::object();
    // Writing into nested objects merges duplicates: a device wanted for two reasons is still
    // claimed once.
    auto want = [&](const DeviceInfo& d) { wanted[d.user_id][d.device_id] = kSignedCurve25519; };
    for (const auto& u : users) {
        for (const auto* d : m.tracker.devices(u)) {
            if (d->local_trust == LocalTrust::Blacklisted) continue;
            if (m.olm.has_session(d->curve25519)) continue;
            // A device without one-time keys is asked again only after a while.
            auto empty = m.no_olm.find({d->user_id, d->device_id});
            // If a claim came back empty at time 0, the device is asked again from 3,600,000 ms
            // on.
            if (empty == m.no_olm.end() || m.now() >= empty->second + kUnwedgeIntervalMs) want(*d);
        }
    }
    std::uint64_t now = m.now();
    // A broken session may still be in the store, so has_session cannot find these devices. One
    // whose owner is not known yet stays in the set for a later call.
    for (const auto& curve : m.wedged) {
        const auto* d = m.tracker.owner_of_curve_key(curve);
        auto last = m.unwedged_at.find(curve);
        if (d != nullptr && (last == m.unwedged_at.end() || now >= last->second + kUnwedgeIntervalMs)) want(*d);
    }
    for (const auto& w : m.key_shares_waiting)
        if (const auto* d = m.tracker.device(w.device.first, w.device.second)) want(*d);
    if (wanted.empty()) return std::nullopt;
    OutgoingRequest r{m.new_request_id(),
                      RequestKind::KeysClaim,
                      "POST",
                      "/_matrix/client/v3/keys/claim",
                      {{"one_time_keys", std::move(wanted)}, {"timeout", 10000}}};
    // Read back from the body, since wanted was moved into it. receive_claim compares this list
    // with the answer to find devices that had no key to give.
    std::vector<DeviceKey> requested;
    for (auto& [user, per_device] : r.body["one_time_keys"].items())
        for (auto& [device, _] : per_device.items()) requested.emplace_back(user, device);
    m.in_flight[r.id] = {RequestKind::KeysClaim, {}, std::move(requested)};
    return r;
}

// Turns each claimed key into an outbound session after checking it, then notes the devices left
// without one, and last answers the room key requests that waited. Keys that fail a check are
// skipped one by one; a failing store ends the whole pass.
CryptoStatus OlmMachine::Impl::receive_claim(const nlohmann::json& response,
                                             const std::vector<DeviceKey>& requested) {
    const auto& claimed = api::object_at(response, "one_time_keys");
    std::uint64_t now_ms = now();
    for (auto& [user, per_device] : claimed.items()) {
        if (!per_device.is_object()) continue;
        // This device_id is the claimed device and hides the member of the same name, which is our
        // own.
        for (auto& [device_id, keys] : per_device.items()) {
            const DeviceInfo* d = tracker.device(user, device_id);
            if (d == nullptr || !keys.is_object() || keys.empty()) continue;
            // One key per device was asked for, so only the first is looked at.
            const auto& key = keys.begin().value();
            if (keys.begin().key().rfind(std::string(kSignedCurve25519) + ":", 0) != 0 || !key.is_object())
                continue;
            // The one-time key must be signed by the device we know, and be a usable Curve25519 key.
            if (!verify_json_signature(key, user, device_id, d->ed25519)) continue;
            auto otk = api::text(key, "key");
            if (!x25519_key_usable(otk)) continue;
            auto session = Session::outbound(account, d->curve25519, otk);
            if (!session) continue;
            if (auto s = olm.add(d->curve25519, std::move(*session), now_ms); !s) return s;
            // The device can be reached again, so it must no longer count as one without keys.
            no_olm.erase({user, device_id});
            if (auto w = wedged.find(d->curve25519); w != wedged.end()) {
                // The time is noted as soon as the session exists, even if the message below
                // cannot be encrypted, so the hourly limit holds either way.
                unwedged_at[d->curve25519] = now_ms;
                // The new session reaches the other side with this message, which unwedges it.
                auto dummy = olm_encrypt(*d, "m.dummy", nlohmann::json::object());
                if (dummy)
                    queued.push_back(to_device_request("m.room.encrypted", {{user, {{device_id, *dummy}}}}));
                wedged.erase(w);
            }
        }
    }
    // Devices asked for but without a key left: they get a withheld notice instead of room keys.
    for (const auto& [user, device_id] : requested) {
        const DeviceInfo* d = tracker.device(user, device_id);
        // Covers devices missing from the answer as well as those whose key was turned down above.
        // A broken device that still has its old session is not noted here.
        if (d != nullptr && !olm.has_session(d->curve25519)) no_olm[{user, device_id}] = now_ms;
    }
    for (auto it = key_shares_waiting.begin(); it != key_shares_waiting.end();) {
        // An entry is removed only when its request has been dealt with; the others stay and are
        // claimed for again.
        if (answer_key_request(it->device, it->room_id, it->session_id))
            it = key_shares_waiting.erase(it);
        else
            ++it;
    }
    return {};
}

// Encrypts the content for each device separately, all or nothing: the first unknown device or
// failed encryption ends it without a request. The outer type is always m.room.encrypted, and the
// real type goes into the encryption. The request goes straight to the caller and not through
// queued, so the caller must report it back.
CryptoResult<OutgoingRequest> OlmMachine::encrypt_to_devices(const std::string& event_type,
                                                             const nlohmann::json& content,
                                                             const std::vector<DeviceRef>& devices) {
    auto& m = *impl_;
    nlohmann::json messages = nlohmann::json::object();
    for (const auto& ref : devices) {
        const DeviceInfo* d = m.tracker.device(ref.user_id, ref.device_id);
        if (d == nullptr) return error(ErrorCode::UnknownDevice, "unknown device " + ref.device_id);
        auto enc = m.olm_encrypt(*d, event_type, content);
        if (!enc) return fail(enc.error());
        messages[ref.user_id][ref.device_id] = std::move(*enc);
    }
    auto r = m.to_device_request("m.room.encrypted", std::move(messages));
    m.in_flight[r.id] = {RequestKind::ToDevice, {}};
    return r;
}

// Hands each waiting event out once, either here or with the next sync outcome. The clear is
// needed because a moved-from vector has no guaranteed content.
std::vector<DecryptedRoomEvent> OlmMachine::take_redecrypted() {
    auto out = std::move(impl_->redecrypted_backlog);
    impl_->redecrypted_backlog.clear();
    return out;
}

// Gives copies, so the caller holds no pointers into the tracker, whose entries may change with
// the next answer.
std::vector<DeviceInfo> OlmMachine::devices(const std::string& user_id) const {
    std::vector<DeviceInfo> out;
    for (const auto* d : impl_->tracker.devices(user_id)) out.push_back(*d);
    return out;
}

std::optional<DeviceInfo> OlmMachine::device(const std::string& user_id, const std::string& device_id) const {
    const auto* d = impl_->tracker.device(user_id, device_id);
    if (d == nullptr) return std::nullopt;
    return *d;
}

std::optional<UserIdentity> OlmMachine::identity(const std::string& user_id) const {
    const auto* i = impl_->tracker.identity(user_id);
    if (i == nullptr) return std::nullopt;
    return *i;
}

CryptoStatus OlmMachine::set_local_trust(const std::string& user_id, const std::string& device_id,
                                         LocalTrust trust) {
    return impl_->tracker.set_local_trust(user_id, device_id, trust);
}

// The key cannot open messages of the session before this index. No value means the room key is
// not known at all.
std::optional<std::uint32_t> OlmMachine::room_key_first_index(const std::string& room_id,
                                                              const std::string& session_id) const {
    const auto* r = impl_->inbound.find(room_id, session_id);
    if (r == nullptr) return std::nullopt;
    return r->session.first_known_index();
}

}  // namespace drelt::matrix::crypto
