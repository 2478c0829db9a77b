// The session's end-to-end machine between the sync service and the homeserver.
#include "state/e2ee_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "drelt/core/base/bulk.hpp"
#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/matrix/crypto/sync_hooks.hpp"

namespace drelt::core {

namespace asio = boost::asio;
namespace crypto = matrix::crypto;

namespace {

// Keeps one session's encryption machine in step with the homeserver. Sync hooks feed the machine
// inside the gate and wake the loop; the loop takes the requests the machine wants sent, makes the
// calls outside the gate and hands the answers back inside it. Callers that need a result at once,
// such as to-device sending, use the same senders under requests_m_ instead of waiting for the
// loop. Events that open late gather in redecrypted_ and are stored, then announced, at the end of
// a pass. Instances come from open, which sets the gate the other methods rely on.
const char* kind_name(crypto::RequestKind k) {
    switch (k) {
    case crypto::RequestKind::KeysUpload: return "keys/upload";
    case crypto::RequestKind::KeysQuery: return "keys/query";
    case crypto::RequestKind::KeysClaim: return "keys/claim";
    case crypto::RequestKind::ToDevice: return "sendToDevice";
    }
    return "?";
}

// Rounds of one pass: an answer may bring new requests (a keys/query after an upload), but never for ever.
constexpr int max_rounds = 8;

std::mutex bulk_m;
crypto::Spread bulk;

}  // namespace

void set_bulk_spread(crypto::Spread spread) {
    std::lock_guard lk(bulk_m);
    bulk = std::move(spread);
}

// Hands out a copy made under bulk_m, so the caller uses it without holding the lock.
crypto::Spread bulk_spread() {
    std::lock_guard lk(bulk_m);
    return bulk;
}

// crypto_store_ is built from the member store_, since the parameter has been moved from by then;
// that relies on store_ being declared first. gate_ stays null here and is set in open, so no
// method that enters the machine may run before that.
E2eeRun::E2eeRun(asio::any_io_executor ex, std::shared_ptr<matrix::Client> client,
                 std::shared_ptr<matrix::store::Store> store)
    : strand_(asio::make_strand(ex)),
      client_(std::move(client)),
      store_(std::move(store)),
      crypto_store_(store_->crypto()),
      waker_(std::make_shared<Waker>(strand_)) {}

std::pair<std::shared_ptr<E2eeRun>, std::string> E2eeRun::open(asio::any_io_executor ex,
                                                               std::shared_ptr<matrix::Client> client,
                                                               std::shared_ptr<matrix::store::Store> store,
                                                               crypto::Spread spread) {
    // Read before client is moved into the run below; the user and device ids come from this copy.
    auto session = client->session();
    if (!session) return {nullptr, "нет сессии"};
    std::shared_ptr<E2eeRun> run(new E2eeRun(std::move(ex), std::move(client), std::move(store)));
    auto machine = crypto::OlmMachine::open(session->user_id, session->device_id, run->crypto_store_);
    if (!machine) return {nullptr, machine.error().message};
    (*machine)->set_spread(std::move(spread));
    run->gate_ = std::make_unique<MachineGate>(*run->store_, std::move(*machine));
    // Remembers where the previous run stopped. With no stored token, or an empty one,
    // changes_from_ stays unset and ask_key_changes has nothing to ask.
    if (auto token = run->store_->state().sync_token(); token && *token && !(*token)->empty())
        run->changes_from_ = **token;
    return {run, {}};
}

// Reached from a sync hook that already holds the gate, so it touches redecrypted_ directly. It
// only collects; store_redecrypted does the writing later, outside the gate.
void E2eeRun::keep_redecrypted(std::vector<crypto::DecryptedRoomEvent> events) {
    for (auto& e : events) redecrypted_.push_back(std::move(e));
}

matrix::sync::E2eeHooks E2eeRun::hooks() {
    // The returned hooks capture this strong reference, so the run lives as long as they do. That
    // is also what keeps the raw pointer given to the adapter valid.
    auto self = shared_from_this();
    // The adapter keeps the machine it was made with; it is only ever called inside the gate, below.
    auto base = std::make_shared<matrix::sync::E2eeHooks>(with_machine([raw = this](crypto::OlmMachine& m) {
        return crypto::make_sync_hooks(
            m, [raw](std::vector<crypto::DecryptedRoomEvent> events) { raw->keep_redecrypted(std::move(events)); });
    }));
    matrix::sync::E2eeHooks hooks;
    // The wake comes after the gate is released: sync changes may leave the machine with requests
    // to send, and the next pass collects them.
    hooks.receive_sync_changes = [self, base](const matrix::sync::E2eeSyncChanges& changes) {
        auto out = self->with_machine([&](crypto::OlmMachine&) { return base->receive_sync_changes(changes); });
        self->wake();
        return out;
    };
    // Decrypting asks for no pass; only the sync changes and the membership hook wake the loop.
    hooks.decrypt_room_event = [self, base](const std::string& room_id, const nlohmann::json& event) {
        return self->with_machine([&](crypto::OlmMachine&) { return base->decrypt_room_event(room_id, event); });
    };
    hooks.decrypt_room_events = [self, base](const std::vector<matrix::sync::E2eeHooks::Encrypted>& events) {
        return self->with_machine([&](crypto::OlmMachine&) { return base->decrypt_room_events(events); });
    };
    hooks.room_members_changed = [self, base](const std::string& room_id, const std::vector<std::string>& users) {
        self->with_machine([&](crypto::OlmMachine&) { base->room_members_changed(room_id, users); });
        self->wake();
    };
    return hooks;
}

// A decryption error of whatever kind becomes nullopt; the cause is neither returned nor
// journalled here.
std::optional<matrix::ReceivedEvent> E2eeRun::decrypt(const std::string& room_id, const nlohmann::json& event) {
    return with_machine([&](crypto::OlmMachine& m) -> std::optional<matrix::ReceivedEvent> {
        if (auto d = m.decrypt_room_event(room_id, event))
            return matrix::ReceivedEvent{std::move(d->event), d->info.verdict()};
        return std::nullopt;
    });
}

// Replaces the earlier callback. An empty function turns the telling off, because
// store_redecrypted tests it before calling.
void E2eeRun::on_redecrypted(RedecryptedFn fn) {
    std::lock_guard lk(tell_m_);
    on_redecrypted_ = std::move(fn);
}

// May be called from outside the strand: flag and timer are touched only in the posted handler.
// The flag is needed besides the cancel, since cancelling a timer nobody waits on does nothing,
// and a wake during a pass would be lost. Capturing the waker rather than this keeps the handler
// valid if the run is destroyed first.
void E2eeRun::wake() {
    asio::post(strand_, [waker = waker_] {
        waker->woken = true;
        waker->timer.cancel();
    });
}

// Joins two sources, the events the sync hook kept and those the machine still holds, and empties
// both under one entry into the gate, so an event is not taken twice.
void E2eeRun::store_redecrypted() {
    std::vector<crypto::DecryptedRoomEvent> events;
    with_machine([&](crypto::OlmMachine& m) {
        events.swap(redecrypted_);
        for (auto& e : m.take_redecrypted()) events.push_back(std::move(e));
    });
    RedecryptedFn tell;
    if (!events.empty()) {
        // Copied so the callback later runs without tell_m_; it may then call on_redecrypted
        // itself without deadlocking.
        std::lock_guard lk(tell_m_);
        tell = on_redecrypted_;
    }
    if (events.empty()) return;
    // One commit for all: a backup's import opens hundreds at once. Told after it, holding no lock.
    std::vector<std::string> failures;
    auto written = store_->batch([&]() -> matrix::store::StoreStatus {
        for (const auto& e : events)
            if (auto done = store_->events().replace_event(e.room_id, e.event_id, e.event.dump(), e.info.verdict());
                !done)
                failures.push_back(matrix::store::describe(done.error()));
        // Success is returned even when single events failed, so one bad write does not make the
        // batch report failure for the others. Their causes wait in failures and are journalled
        // after the commit.
        return {};
    });
    if (!written) failures.push_back(matrix::store::describe(written.error()));
    for (const auto& f : failures) journal::write(true, "расшифрованное событие не сохранилось: " + f);
    if (tell)
        for (const auto& e : events) tell(e.room_id, e.event, e.info.verdict());
}

// Device lists that changed while we were away, once this run's first answer moved the token on.
asio::awaitable<void> E2eeRun::ask_key_changes() {
    // Runs its query at most once with success per run. If the last run ended at token s1, passes
    // return early while the store still says s1; once a sync stores s2, the query goes from s1 to
    // s2.
    if (!changes_from_) co_return;
    auto token = store_->state().sync_token();
    if (!token || !*token || **token == *changes_from_) co_return;
    matrix::api::ApiRequest call;
    call.path = "/_matrix/client/v3/keys/changes";
    call.query = {{"from", *changes_from_}, {"to", **token}};
    auto got = co_await client_->call(call);
    if (!got) {
        journal::write(true, "запрос keys/changes не прошёл: " + got.error().describe());
        co_return;
    }
    // Cleared only after an answer arrived. A failed call returned above with the token kept, so
    // the next pass asks again over the longer span.
    changes_from_.reset();
    std::vector<std::string> changed;
    if (auto it = got->find("changed"); it != got->end() && it->is_array())
        for (const auto& u : *it)
            if (u.is_string()) changed.push_back(u.get<std::string>());
    if (changed.empty()) co_return;
    with_machine([&](crypto::OlmMachine& m) { m.mark_users_changed(changed); });
}

// The order matters: users marked as changed come first, so the machine knows of them when
// send_requests collects its work. requests_m_ is released before the backup step, so other
// senders need not wait for that. Storing comes last, to pick up what the pass opened.
asio::awaitable<void> E2eeRun::send_pass() {
    co_await ask_key_changes();
    {
        auto serial = co_await requests_m_.lock();
        co_await send_requests();
    }
    co_await backup_pass();
    store_redecrypted();
}

// Collects and answers inside the gate but waits for the network outside it, so sync can use the
// machine meanwhile. Each round asks afresh, because an answer may have produced new requests; an
// empty round ends the loop.
asio::awaitable<bool> E2eeRun::send_requests() {
    bool failed = false;
    // What failed is offered again on the next pass, not in a tight loop now.
    for (int round = 0; round < max_rounds && !failed; ++round) {
        std::vector<crypto::OutgoingRequest> requests;
        with_machine([&](crypto::OlmMachine& m) { requests = m.outgoing_requests(); });
        if (requests.empty()) break;
        // A failure does not cut the round short. Of three requests with the second failing, the
        // third is still sent, then the outer loop stops and the result is false.
        for (const auto& r : requests) {
            matrix::api::ApiRequest call;
            call.method = r.method;
            call.path = r.path;
            call.body = r.body;
            auto got = co_await client_->call(call);
            with_machine([&](crypto::OlmMachine& m) {
                if (!got) {
                    failed = true;
                    m.mark_request_failed(r.id);
                    journal::write(true, std::string("запрос ") + kind_name(r.kind) + " не прошёл: " +
                                             got.error().describe());
                } else if (auto s = m.mark_request_sent(r.id, *got); !s) {
                    journal::write(true,
                                   std::string("ответ на ") + kind_name(r.kind) + " не принят: " + s.error().message);
                }
            });
        }
    }
    co_return !failed;
}

// The caller must hold requests_m_ and keep the request alive across the wait, as it is taken by
// reference. Unlike in send_requests, an answer the machine refuses also counts as a failure,
// since the next step of the caller depends on it.
asio::awaitable<bool> E2eeRun::send_one(const crypto::OutgoingRequest& r) {
    matrix::api::ApiRequest call;
    call.method = r.method;
    call.path = r.path;
    call.body = r.body;
    auto got = co_await client_->call(call);
    bool ok = true;
    with_machine([&](crypto::OlmMachine& m) {
        if (!got) {
            ok = false;
            m.mark_request_failed(r.id);
            journal::write(true, std::string("запрос ") + kind_name(r.kind) + " не прошёл: " + got.error().describe());
        } else if (auto s = m.mark_request_sent(r.id, *got); !s) {
            ok = false;
            journal::write(true, std::string("ответ на ") + kind_name(r.kind) + " не принят: " + s.error().message);
        }
    });
    co_return ok;
}

// Works in strict order: track the recipients, fetch their device keys, claim missing sessions,
// then encrypt and send. The first failure ends it, and messages sent before that stay sent.
asio::awaitable<Status> E2eeRun::send_encrypted_to_device(std::string type, nlohmann::json messages) {
    if (!messages.is_object()) co_return fail(std::string("нет получателей"));
    std::vector<std::string> users;
    for (const auto& [user, _] : messages.items()) users.push_back(user);
    with_machine([&](crypto::OlmMachine& m) { m.update_tracked_users(users); });
    // Held until the messages are out, as for a room key.
    auto serial = co_await requests_m_.lock();
    // The lock is already held, so the senders are called directly; neither takes it itself.
    if (!co_await send_requests()) co_return fail(std::string("устройства получателей не запросились"));
    std::optional<crypto::OutgoingRequest> claim;
    with_machine([&](crypto::OlmMachine& m) { claim = m.missing_sessions_request(users); });
    if (claim && !co_await send_one(*claim)) co_return fail(std::string("сессии с устройствами не открылись"));
    // Each content is sealed and sent as its own request. For one user with "*" and "D1", the
    // first goes to all devices the machine knows for that user, the second to D1 alone.
    for (const auto& [user, devices] : messages.items()) {
        if (!devices.is_object()) continue;
        for (const auto& [device, content] : devices.items()) {
            std::vector<crypto::OlmMachine::DeviceRef> to;
            with_machine([&](crypto::OlmMachine& m) {
                if (device == "*") {
                    for (const auto& d : m.devices(user)) to.push_back({user, d.device_id});
                } else {
                    to.push_back({user, device});
                }
            });
            // "*" for a user without known devices is skipped and does not count as an error.
            if (to.empty()) continue;
            crypto::CryptoResult<crypto::OutgoingRequest> sealed = crypto::OutgoingRequest{};
            with_machine([&](crypto::OlmMachine& m) { sealed = m.encrypt_to_devices(type, content, to); });
            if (!sealed) co_return fail("не зашифровалось: " + sealed.error().message);
            if (!co_await send_one(*sealed)) co_return fail(std::string("сообщение устройствам не ушло"));
        }
    }
    co_return Status{};
}

// Marking the users as changed, besides tracking them, has their lists treated as outdated even if
// they were tracked before. The result covers the whole run of send_requests, so another request
// failing there also gives false.
asio::awaitable<bool> E2eeRun::refresh_devices(std::vector<std::string> users) {
    with_machine([&](crypto::OlmMachine& m) {
        m.update_tracked_users(users);
        m.mark_users_changed(users);
    });
    auto serial = co_await requests_m_.lock();
    co_return co_await send_requests();
}

std::size_t E2eeRun::known_devices(const std::string& user) {
    std::size_t n = 0;
    with_machine([&](crypto::OlmMachine& m) { n = m.devices(user).size(); });
    return n;
}

// The loop gets a weak reference, so starting it does not keep the run alive.
void E2eeRun::start(std::function<bool()> alive) {
    guard::spawn(strand_, "шифрование", run(weak_from_this(), waker_, std::move(alive)));
}

asio::awaitable<void> E2eeRun::run(std::weak_ptr<E2eeRun> weak, std::shared_ptr<Waker> waker,
                                   std::function<bool()> alive) {
    bool first = true;
    while (alive()) {
        // Cleared before the pass, not after it: a wake that arrives while the pass is waiting
        // sets it again and brings another pass at once.
        waker->woken = false;
        {
            // The strong reference lasts for one pass only. The block ends before the timer wait,
            // so the run can be destroyed while the loop sleeps, and the next turn then returns
            // here.
            auto self = weak.lock();
            if (!self) co_return;
            // A pass that fails (an answer of an unexpected form, a store that did not take a write) is
            // journalled, and the next one comes as usual.
            bool initializing = false;
            try {
                co_await self->send_pass();
                // After the first pass, so a new device's keys are on the server before it is signed.
                if (first) {
                    // Set before the set-up is awaited, so a set-up that throws is not tried
                    // again. A first pass that throws never gets here, and the set-up follows a
                    // later pass.
                    first = false;
                    initializing = true;
                    co_await self->initialize();
                }
            } catch (const std::exception& e) {
                journal::write(true, "шифрование: проход не удался: " + matrix::fault_cause(e));
                // Nobody waits for a set-up that will not finish.
                if (initializing) self->initialized_.store(true);
            }
        }
        // No wake slips in between this check and the wait, as both run on the strand without a
        // suspension between them.
        if (waker->woken || !alive()) continue;
        // Bounded, so a session that ended is noticed without a wake.
        waker->timer.expires_after(std::chrono::seconds(2));
        boost::system::error_code ec;
        // A cancel from wake ends the wait with an error code. Redirecting it keeps it from being
        // thrown, which would leave the loop, since this wait is outside the try.
        co_await waker->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // A session that ended before its set-up leaves no one waiting for it.
    if (auto self = weak.lock()) self->initialized_.store(true);
}

}  // namespace drelt::core
