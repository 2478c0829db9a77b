/*
 * Runs the sync loop: it asks the homeserver for the next answer, has process_sync_response store
 * it and then calls the registered handlers and publishes the room updates. The loop, the
 * processing of answers and late decryptions run on one strand, so they do not interleave; the
 * mutex covers the state and handler lists that other threads reach. start() spawns the loop,
 * which holds the service alive until it ends, and stop() waits for that end. On a store without a
 * sync token an optional first-screen request runs beside the loop to show rooms early. Failures
 * set a state and a growing wait instead of ending the loop.
 */
#include "drelt/matrix/sync/sync_service.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>

#include "../room/json_read.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/room/call_decline.hpp"
#include "drelt/platform/escape.hpp"

namespace drelt::matrix::sync {

// The switch has no default, so a compiler can warn when a new kind is not handled. The return
// below serves a value outside the listed kinds.
const char* state_name(SyncState::Kind kind) {
    switch (kind) {
        case SyncState::Kind::Idle:
            return "idle";
        case SyncState::Kind::Running:
            return "running";
        case SyncState::Kind::Offline:
            return "offline";
        case SyncState::Kind::Error:
            return "error";
        case SyncState::Kind::Terminated:
            return "terminated";
    }
    return "idle";
}

// With lazy loading the server sends the member events that go with the timeline's senders instead
// of all of them; load_members fetches the full list. With a limit of 20 the timeline part is
// {"lazy_load_members": true, "limit": 20}.
std::string sync_filter(int timeline_limit) {
    nlohmann::json lazy{{"lazy_load_members", true}};
    nlohmann::json timeline = lazy;
    timeline["limit"] = timeline_limit;
    // Presence is asked for on its own, only while the chats are on screen.
    nlohmann::json filter{{"room", {{"state", lazy}, {"timeline", timeline}}},
                          {"presence", {{"not_types", {"*"}}}}};
    return filter.dump();
}

namespace {

// The homeserver cannot be reached, or a proxy in front of it says so.
bool means_offline(const Error& e) {
    // The three gateway statuses count as offline. Another status, such as 500, comes from a
    // server that was reached and becomes the Error state.
    if (e.kind == ErrorKind::Transport || e.kind == ErrorKind::Timeout) return true;
    return e.kind == ErrorKind::Http && (e.status == 502 || e.status == 503 || e.status == 504);
}

}  // namespace

// A factory because loading the rooms can fail, which a constructor could not return, and because
// start() uses shared_from_this, which needs a shared_ptr owner.
store::StoreResult<std::shared_ptr<SyncService>> SyncService::create(asio::any_io_executor executor,
                                                                     std::shared_ptr<Client> client,
                                                                     std::shared_ptr<store::Store> store,
                                                                     SyncConfig config, E2eeHooks e2ee) {
    std::shared_ptr<SyncService> service(new SyncService(
        std::move(executor), std::move(client), std::move(store), std::move(config), std::move(e2ee)));
    if (auto s = service->rooms_.load(service->store_->state()); !s) return fail(s.error());
    return service;
}

// The two filters read config_, not the parameter, which has been moved from by then. Members are
// initialised in the order they are declared, so config_ has to be declared before them.
SyncService::SyncService(asio::any_io_executor executor, std::shared_ptr<Client> client,
                         std::shared_ptr<store::Store> store, SyncConfig config, E2eeHooks e2ee)
    : strand_(asio::make_strand(std::move(executor))),
      client_(std::move(client)),
      store_(std::move(store)),
      config_(std::move(config)),
      e2ee_(std::move(e2ee)),
      filter_(sync_filter(config_.timeline_limit)),
      first_filter_(sync_filter(config_.first_timeline_limit)) {}

// Closing tells receivers that wait that nothing more will come.
SyncService::~SyncService() {
    states_.close();
    updates_.close();
    screens_.close();
}

std::int64_t SyncService::now_ms() const {
    if (config_.now_ms) return config_.now_ms();
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

SyncState SyncService::state() const {
    std::lock_guard g(mutex_);
    return state_;
}

// Subscribes under the lock set_state publishes under, so a change cannot fall between reading the
// current state and subscribing. The receiver starts with that state.
Broadcast<SyncState>::Receiver SyncService::subscribe_state() {
    std::lock_guard g(mutex_);
    return states_.subscribe(state_);
}

Broadcast<RoomUpdates>::Receiver SyncService::subscribe_room_updates() {
    return updates_.subscribe();
}

Broadcast<SyncService::FirstScreenPtr>::Receiver SyncService::subscribe_first_screen() {
    std::lock_guard g(mutex_);
    // A subscriber gets the current screen as its first value if there is one; otherwise it waits
    // for the next.
    return screens_.subscribe(first_screen_ ? std::optional<FirstScreenPtr>(first_screen_) : std::nullopt);
}

SyncService::FirstScreenPtr SyncService::first_screen() const {
    std::lock_guard g(mutex_);
    return first_screen_;
}

// dispatch copies the list before it calls anyone, so a handler added meanwhile is first called
// for the next answer. The name appears in fault reports.
void SyncService::add_timeline_handler(TimelineHandler handler, std::string name) {
    std::lock_guard g(mutex_);
    timeline_handlers_.push_back({std::move(name), std::move(handler)});
}

void SyncService::add_timeline_batch_handler(TimelineBatchHandler handler, std::string name) {
    std::lock_guard g(mutex_);
    batch_handlers_.push_back({std::move(name), std::move(handler)});
}

void SyncService::add_receipt_handler(ReceiptHandler handler, std::string name) {
    std::lock_guard g(mutex_);
    receipt_handlers_.push_back({std::move(name), std::move(handler)});
}

void SyncService::add_to_device_handler(ToDeviceHandler handler, std::string name) {
    std::lock_guard g(mutex_);
    to_device_handlers_.push_back({std::move(name), std::move(handler)});
}

void SyncService::set_state(SyncState state) {
    std::lock_guard g(mutex_);
    // An equal state is not published again, so subscribers see changes only; a loop that keeps
    // succeeding stays silent.
    if (state == state_) return;
    state_ = state;
    states_.publish(state_);
}

// Does nothing while a loop is running. Each run gets its own cancellation signal and its own
// `finished_`, because a closed broadcast cannot serve the next run.
void SyncService::start() {
    std::shared_ptr<asio::cancellation_signal> cancel;
    {
        std::lock_guard g(mutex_);
        if (running_) return;
        running_ = true;
        stopping_ = false;
        cancel_ = std::make_shared<asio::cancellation_signal>();
        finished_ = std::make_shared<Broadcast<bool>>();
        cancel = cancel_;
    }
    // Spawned outside the lock: called on the strand, the loop starts inline and takes the lock itself.
    // The loop keeps the service alive until it ends.
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->run(); },
        asio::bind_cancellation_slot(cancel->slot(), platform::report_escape));
}

// Returns once the loop has ended, or at once if none runs. The flag ends the loop between its
// waits, and the signal breaks off the wait it is in.
asio::awaitable<void> SyncService::stop() {
    Broadcast<bool>::Receiver done;
    {
        std::lock_guard g(mutex_);
        if (!running_) co_return;
        stopping_ = true;
        // Finish takes the same lock to clear running_ before it closes the broadcast. A receiver
        // made while running_ is true therefore exists before the close and cannot miss it.
        done = finished_->subscribe();
        // Emitted on the strand, because a cancellation signal may not be used while the coroutine
        // it belongs to runs on another thread.
        asio::post(strand_, [signal = cancel_] { signal->emit(asio::cancellation_type::terminal); });
    }
    while (!(co_await done.next()).closed()) {
    }
}

asio::awaitable<void> SyncService::run() {
    // However the loop ends, stop() hears of it.
    struct Finish {
        SyncService& s;
        ~Finish() {
            std::shared_ptr<Broadcast<bool>> finished;
            {
                std::lock_guard g(s.mutex_);
                // Cleared before the close below, so a caller that comes back from stop() can call
                // start() again right away.
                s.running_ = false;
                finished = s.finished_;
            }
            s.set_state({SyncState::Kind::Terminated, {}});
            finished->close();
        }
    } finish{*this};
    set_state({SyncState::Kind::Running, {}});
    if (config_.first_screen) {
        // The first /v3/sync waits for the look a moment at most: a server slow to answer it costs the
        // rows, not the sync.
        using namespace asio::experimental::awaitable_operators;
        co_await (look_first_screen() && sync_loop());
    } else {
        co_await sync_loop();
    }
}

asio::awaitable<void> SyncService::sync_loop() {
    auto stopping = [this] {
        std::lock_guard g(mutex_);
        return stopping_;
    };
    bool first = true;
    try {
        // If the look has already ended, there is no gate to wait at.
        if (config_.first_screen && !look_done_) {
            // Ended early by the look's answer (see look_first_screen); both run on the strand.
            look_gate_.emplace(strand_, config_.first_screen_lead);
            boost::system::error_code ec;
            // Expiry and cancellation both mean go on, so the error code is not looked at; a real
            // stop is told apart by the flag below.
            co_await look_gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            look_gate_.reset();
            if (stopping()) co_return;
        }
        while (!stopping()) {
            bool got_through = false;
            try {
                // After a success the next request follows without a pause, as the long poll
                // itself spaces the requests. After a failure the loop waits for next_wait_, which
                // sync_once has set.
                got_through = co_await sync_once(first);
            } catch (const std::exception& e) {
                if (stopping()) break;
                // Whatever an answer brought, the loop goes on after the usual wait.
                report({"sync", {}, {}, fault_cause(e)});
                next_wait_ = config_.backoff_max;
            }
            if (stopping()) break;
            if (got_through) {
                // Stays true until an answer got through, so retries after a start also ask for an
                // immediate reply.
                first = false;
                continue;
            }
            asio::steady_timer timer(strand_, next_wait_);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
    } catch (const boost::system::system_error&) {
        // Cancelled while waiting: the service is being stopped.
    }
}

asio::awaitable<void> SyncService::look_first_screen() {
    // Its destructor runs on each way out of this coroutine, so the sync beside it is released
    // early even when the look fails. The gate exists only while sync_loop waits at it.
    struct Done {
        SyncService& s;
        ~Done() {
            s.look_done_ = true;
            if (s.look_gate_) s.look_gate_->cancel();
        }
    } done{*this};
    auto since = store_->state().sync_token();
    // Goes on just when the store was read and holds no token. With a token the rooms are already
    // stored and no early look is needed.
    if (!since || *since) co_return;
    auto answer = co_await client_->send(first_screen_request());
    // Without it the first /v3/sync answer brings the rows, as on a server that has no sliding sync.
    if (!answer) co_return;
    const auto& session = client_->session();
    FirstScreenPtr screen;
    try {
        screen = std::make_shared<const FirstScreen>(first_screen_from(*answer, session ? session->user_id : ""));
    } catch (const std::exception&) {
        // An answer it cannot read must not end the sync beside it.
        co_return;
    }
    std::lock_guard g(mutex_);
    // The first full answer may have been stored while this one was under way. Its rooms are
    // newer, so the screen is dropped; the lock makes this check and the one in sync_once exclude
    // each other.
    if (first_stored_ || stopping_) co_return;
    first_screen_ = screen;
    screens_.publish(screen);
}

// One request and its processing. True means the answer was stored and dispatched. False means the
// loop should wait for next_wait_, except after a cancellation, where it is about to end.
asio::awaitable<bool> SyncService::sync_once(bool first) {
    auto since = store_->state().sync_token();
    if (!since) {
        set_state({SyncState::Kind::Error, "the store cannot be read: " + store::describe(since.error())});
        next_wait_ = config_.backoff_max;
        co_return false;
    }
    api::Sync request;
    // Read from the store each time instead of being kept in memory, so an answer whose batch
    // rolled back is asked for again.
    request.since = *since;
    request.filter = *since ? filter_ : first_filter_;
    request.set_presence = "offline";
    // The first request after a start answers at once, and differs from the long poll a previous run may
    // have left behind in the server's response cache.
    request.timeout_ms = first || !*since ? 0 : config_.long_poll.count();

    auto answer = co_await client_->send(std::move(request));
    if (!answer) {
        const Error& e = answer.error();
        if (e.kind == ErrorKind::Cancelled) co_return false;
        // Doubles from the first wait up to the maximum: with 1 s and 30 s configured the waits
        // are 1, 2, 4, 8, 16 and 30 s. A stored answer sets it back to 0.
        backoff_ =
            backoff_.count() == 0 ? config_.backoff_first : std::min(backoff_ * 2, config_.backoff_max);
        next_wait_ = backoff_;
        if (e.is("M_LIMIT_EXCEEDED") && e.retry_after_ms)
            next_wait_ = std::max(next_wait_, std::chrono::milliseconds(*e.retry_after_ms));
        // A rate limit leaves the state as it is, since the server was reached and nothing is
        // broken.
        if (means_offline(e))
            set_state({SyncState::Kind::Offline, {}});
        else if (!e.is("M_LIMIT_EXCEEDED"))
            set_state({SyncState::Kind::Error, e.describe()});
        co_return false;
    }

    ProcessContext ctx{client_->session() ? client_->session()->user_id : std::string(), now_ms(), &e2ee_};
    // Optional so that the catch can put a failure in its place, and both ways end in the same
    // check below.
    std::optional<store::StoreResult<SyncOutcome>> processed;
    try {
        processed.emplace(process_sync_response(*store_, rooms_, *answer, ctx));
    } catch (const std::exception& e) {
        // A malformed answer must not end the loop unseen; the store batch has rolled back.
        processed.emplace(
            store::store_fail(store::StoreErrorKind::corrupt, std::string("unreadable answer: ") + e.what()));
    }
    auto& outcome = *processed;
    if (!outcome) {
        set_state({SyncState::Kind::Error,
                   "the sync answer could not be stored: " + store::describe(outcome.error())});
        // Same growth as for a failed request, so an answer that cannot be stored is not fetched
        // in a tight loop.
        backoff_ =
            backoff_.count() == 0 ? config_.backoff_first : std::min(backoff_ * 2, config_.backoff_max);
        next_wait_ = backoff_;
        co_return false;
    }
    backoff_ = std::chrono::milliseconds(0);
    {
        // The store holds the rooms now: the first screen has done its part.
        std::lock_guard g(mutex_);
        // From here on look_first_screen publishes nothing, and new subscribers no longer get the
        // early screen.
        first_stored_ = true;
        first_screen_.reset();
    }
    set_state({SyncState::Kind::Running, {}});
    dispatch(*outcome);
    co_return true;
}

// The service holds the watch weakly: it lasts as long as the caller keeps the returned pointer.
// Watches already dropped are swept out whenever a new one is added.
std::shared_ptr<SyncService::DeclineWatch> SyncService::watch_call_declines(std::string event_id) {
    auto watch = std::make_shared<DeclineWatch>();
    watch->event_id = std::move(event_id);
    std::lock_guard g(mutex_);
    std::erase_if(decline_watches_, [](const auto& w) { return w.expired(); });
    decline_watches_.push_back(watch);
    return watch;
}

namespace {

// A fault without a single event behind it, as from a batch handler, gets an empty id.
std::string event_id_of(const nlohmann::json* event) {
    return event ? api::text(*event, "event_id") : std::string();
}

}  // namespace

// A fault callback that throws must not cause another fault, so the report falls through to
// stderr, as it does with no callback set.
void SyncService::report(HandlerFault fault) {
    if (config_.on_fault) {
        try {
            config_.on_fault(fault);
            return;
        } catch (const std::exception&) {
        }
    }
    std::cerr << "drelt-matrix: " << fault.handler << " threw (" << fault.cause << ") room " << fault.room_id
              << " event " << fault.event_id << "\n";
}

// Runs one handler so that an exception from it becomes a report, and the remaining handlers still
// get their call.
template <typename F>
void SyncService::guarded(const std::string& handler, const std::string& room_id, const nlohmann::json* event,
                          F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        report({handler, room_id, event_id_of(event), fault_cause(e)});
    }
}

// Hands a stored answer to the listeners in a fixed order: call declines, to-device events, single
// timeline events, timeline batches, receipts, member changes and last the room updates. The
// handler lists are copied under the lock and called without it, so a handler may itself call
// methods that take the mutex.
void SyncService::dispatch(const SyncOutcome& outcome) {
    std::vector<std::shared_ptr<DeclineWatch>> declines;
    std::vector<Named<TimelineHandler>> timeline;
    std::vector<Named<TimelineBatchHandler>> batches;
    std::vector<Named<ReceiptHandler>> receipts;
    std::vector<Named<ToDeviceHandler>> to_device;
    {
        std::lock_guard g(mutex_);
        timeline = timeline_handlers_;
        batches = batch_handlers_;
        receipts = receipt_handlers_;
        to_device = to_device_handlers_;
        // Locking turns each weak reference into a strong one for this call, so a watch cannot
        // vanish while its declines are published.
        for (const auto& w : decline_watches_)
            if (auto d = w.lock()) declines.push_back(std::move(d));
    }
    if (!declines.empty())
        for (const auto& t : outcome.timeline)
            guarded("call declines", t.room_id, &t.event, [&] {
                if (auto answered = room::declined_notification(t.event))
                    for (const auto& d : declines)
                        if (d->event_id == *answered)
                            if (auto sender = api::opt_string(t.event, "sender")) d->senders.publish(*sender);
            });
    for (const auto& e : outcome.to_device)
        for (const auto& h : to_device) guarded(h.name, {}, nullptr, [&] { h.call(e); });
    for (const auto& t : outcome.timeline)
        for (const auto& h : timeline)
            guarded(h.name, t.room_id, &t.event, [&] { h.call(t.room_id, t.event); });
    if (!batches.empty()) {
        std::vector<ReceivedEvent> run;
        for (std::size_t i = 0; i < outcome.timeline.size(); ++i) {
            // Gathers neighbouring events of one room: rooms A, A, B give one call with two events
            // and one with a single event. process_room adds a room's events together, so they
            // stand next to each other.
            run.push_back({outcome.timeline[i].event, outcome.timeline[i].decryption});
            const std::string& room_id = outcome.timeline[i].room_id;
            if (i + 1 < outcome.timeline.size() && outcome.timeline[i + 1].room_id == room_id) continue;
            for (const auto& h : batches)
                guarded(h.name, room_id, nullptr,
                        [&] { h.call(room_id, std::span<const ReceivedEvent>(run)); });
            // The span handed out points into `run`, so a batch handler that wants the events
            // later has to copy them.
            run.clear();
        }
    }
    for (const auto& [room_id, content] : outcome.receipts)
        for (const auto& h : receipts) guarded(h.name, room_id, nullptr, [&] { h.call(room_id, content); });
    if (e2ee_.room_members_changed)
        for (const auto& [room_id, users] : outcome.member_changes)
            guarded("members changed", room_id, nullptr, [&] { e2ee_.room_members_changed(room_id, users); });
    // Counted before publishing, so whoever wakes on the update already sees the new number.
    if (!outcome.rooms.empty() || !outcome.account_data_types.empty()) changes_.fetch_add(1);
    if (!outcome.rooms.empty()) updates_.publish(outcome.rooms);
}

// Fetches the full member list of a room, which lazy loading leaves out of the sync, and remembers
// that it did.
asio::awaitable<MxStatus> SyncService::load_members(std::string room_id) {
    {
        std::lock_guard g(mutex_);
        if (members_loaded_.count(room_id)) co_return MxStatus{};
    }
    // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
    api::Members request{room_id, {}, {}, {}};
    auto answer = co_await client_->send(std::move(request));
    if (!answer) co_return fail(answer.error());
    // On the strand, so it does not interleave with an answer being processed.
    co_await asio::post(strand_, asio::use_awaitable);
    ProcessContext ctx{client_->session() ? client_->session()->user_id : std::string(), now_ms(), &e2ee_};
    auto stored = process_member_list(*store_, rooms_, room_id, answer->chunk, ctx);
    if (!stored) co_return fail(Error::transport(ErrorKind::File, store::describe(stored.error())));
    changes_.fetch_add(1);
    std::lock_guard g(mutex_);
    // Marked after the list was stored, so a failed request or write is tried again on the next
    // call.
    members_loaded_.insert(room_id);
    co_return MxStatus{};
}

void SyncService::late_decryption(std::string room_id, nlohmann::json event,
                                  std::optional<Decryption> decryption) {
    // The arguments move into the posted handler, and `late_` is touched on the strand alone, so
    // it needs no lock.
    asio::post(strand_, [self = shared_from_this(), late = Late{std::move(room_id), std::move(event), decryption}] {
        // The first of a run queues the write; those handed over meanwhile join it, so a backup's hundreds
        // of events cost one commit instead of one each.
        if (self->late_.empty()) asio::post(self->strand_, [self] { self->store_late(); });
        // post does not run its handler inline, so store_late starts after this push and finds the
        // event.
        self->late_.push_back(std::move(late));
    });
}

// Writes all waiting events in one outer batch and tells subscribers about the rooms they belong
// to.
void SyncService::store_late() {
    auto late = std::move(late_);
    // A moved-from container need not be empty, and late_decryption relies on emptiness to know
    // whether a write must be queued.
    late_.clear();
    const auto& session = client_->session();
    ProcessContext ctx{session ? session->user_id : std::string(), now_ms(), &e2ee_};
    RoomUpdates changed;
    std::set<std::string> seen;
    // Each event is written on its own savepoint inside, so one that does not take leaves the others.
    auto status = store_->batch([&]() -> store::StoreStatus {
        for (const auto& l : late)
            guarded("late decryption", l.room_id, &l.event, [&] {
                auto done = process_late_decryption(*store_, rooms_, l.room_id, l.event, ctx, l.decryption);
                // A room is listed once, and only if an event of it was replaced: 300 events of
                // one room give a single RoomChange.
                if (done && *done && seen.insert(l.room_id).second)
                    changed.push_back(RoomChange{.room_id = l.room_id});
            });
        return {};
    });
    if (!changed.empty()) changes_.fetch_add(1);
    // Published after the batch has ended well, so subscribers are not told of changes that were
    // rolled back.
    if (status && !changed.empty()) updates_.publish(std::move(changed));
}

// Answers from memory when the room's encryption state is known, else asks the server and stores
// what it learned.
asio::awaitable<MxResult<bool>> SyncService::is_encrypted(std::string room_id) {
    auto known = rooms_.get(room_id);
    if (!known) co_return fail(Error::invalid("unknown room"));
    if (known->encryption_known) co_return known->is_encrypted();
    api::GetState request{room_id, "m.room.encryption", "", api::GetState::Format::Content};
    auto answer = co_await client_->send(std::move(request));
    std::optional<std::string> algorithm;
    if (answer) {
        // An encryption event without a readable algorithm still means the room is encrypted, so a
        // placeholder keeps the optional filled.
        algorithm = room::detail::opt_str(*answer, "algorithm").value_or("unknown");
    } else if (!answer.error().is("M_NOT_FOUND")) {
        // M_NOT_FOUND is an answer, namely that the room has no encryption event; it leaves
        // `algorithm` empty and the result false. Any other error leaves the question open and is
        // returned.
        co_return fail(std::move(answer.error()));
    }
    // Back to the strand before the store and the rooms are changed, so this does not fall into an
    // answer being processed.
    co_await asio::post(strand_, asio::use_awaitable);
    ProcessContext ctx{client_->session() ? client_->session()->user_id : std::string(), now_ms(), &e2ee_};
    if (auto s = process_encryption_state(*store_, rooms_, room_id, algorithm, ctx); !s)
        co_return fail(Error::transport(ErrorKind::File, store::describe(s.error())));
    co_return algorithm.has_value();
}

}  // namespace drelt::matrix::sync
