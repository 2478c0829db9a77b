/*
 * Keeps outgoing events in order for each room, in the store and in memory, and sends them one at
 * a time per room. enqueue writes an event down and wakes the room's coroutine, run_room, which
 * uploads its files, sends it and passes the outcome to finish_sent or finish_failed. start loads
 * what the store held; stop lets the coroutines end and keeps the entries. mutex_ guards the
 * rooms, and methods ending in _locked expect it held. It is released before a coroutine waits and
 * before listeners run, so a listener may call back into the queue.
 */
#include "drelt/matrix/send_queue/send_queue.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/crypto/attachment.hpp"
#include "drelt/matrix/error.hpp"
#include "drelt/matrix/room/latest_event.hpp"
#include "drelt/platform/escape.hpp"
#include "drelt/platform/random.hpp"

namespace drelt::matrix::send_queue {

namespace asio = boost::asio;
using timeline::SendState;

namespace {

QueueError store_error(const store::StoreError& e) {
    return {QueueErrorKind::store, store::describe(e)};
}

SendState failed_state(const SendError& error) {
    return {.kind = SendState::Kind::failed, .error = error.message, .recoverable = error.recoverable};
}

// Parses without exceptions. Broken text or a value that is no object becomes an empty object, so
// one bad row does not keep start from loading the others.
json parse_content(const std::string& text) {
    json content = json::parse(text, nullptr, false);
    return content.is_object() ? content : json::object();
}

// An empty file gives empty text, not nullopt.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

struct SendQueue::Pending {
    std::string room_id;
    std::vector<QueueUpdate> updates;
};

// Doubles the wait for each failure in a row. With first_wait 2 s and max_wait 10 s, failures 1 to
// 4 give 2, 4, 8 and 10 s. The loop ends once max_wait is reached, so a large count cannot
// overflow the value.
Millis RetryPolicy::wait_after(int failures) const {
    Millis wait = first_wait;
    for (int i = 1; i < failures && wait < max_wait; ++i) wait *= 2;
    return std::min(wait, max_wait);
}

// The id names the event in the store, in memory and to the server. Sending again with the same id
// lets the server recognise the repeat.
std::string new_txn_id() { return platform::random_hex(16); }

std::int64_t SystemClock::now_ms() {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> SystemClock::sleep_for(Millis wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    // as_tuple returns a cancelled wait as a value instead of throwing, so the sleep just ends
    // early.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

SendQueue::SendQueue(asio::any_io_executor executor, store::Store& store,
                     std::shared_ptr<Transport> transport, std::shared_ptr<Clock> clock, Options options)
    : executor_(std::move(executor)),
      store_(store),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      options_(options),
      failures_(options.failure_capacity) {}

std::shared_ptr<SendQueue> SendQueue::create(asio::any_io_executor executor, store::Store& store,
                                             std::shared_ptr<Transport> transport,
                                             std::shared_ptr<Clock> clock, Options options) {
    // The runners use shared_from_this, so a queue has to be owned by a shared_ptr from the start.
    return std::shared_ptr<SendQueue>(
        new SendQueue(std::move(executor), store, std::move(transport), std::move(clock), options));
}

std::shared_ptr<SendQueue> SendQueue::create(asio::any_io_executor executor, store::Store& store,
                                             std::shared_ptr<Transport> transport,
                                             std::shared_ptr<Clock> clock) {
    return create(std::move(executor), store, std::move(transport), std::move(clock), Options{});
}

// Every runner holds a shared_ptr to the queue, and an idle one waits without end. Until stop is
// called or the executor's work is torn down, such a runner keeps the queue from getting here.
SendQueue::~SendQueue() {
    failures_.close();
}

// Makes the room on first use. The caller holds mutex_.
SendQueue::Room& SendQueue::room_locked(const std::string& room_id) {
    return rooms_[room_id];
}

QueueStatus SendQueue::start() {
    // Rows still marked as sending belong to a run that ended midway. They are set back before
    // all() reads them, so they are sent again under the same transaction id.
    auto requeued = store_.send_queue().requeue_sending();
    if (!requeued) return fail(store_error(requeued.error()));
    auto all = store_.send_queue().all();
    if (!all) return fail(store_error(all.error()));
    std::lock_guard lock(mutex_);
    stopped_ = false;
    const std::int64_t now = clock_->now_ms();
    for (auto& stored : *all) {
        Room& room = room_locked(stored.room_id);
        // start may follow a stop on the same queue. Entries still in memory are kept as they are
        // and not added twice.
        if (std::any_of(room.entries.begin(), room.entries.end(),
                        [&](const Entry& e) { return e.stored.txn_id == stored.txn_id; }))
            continue;
        Entry entry;
        // The echo is filled before stored is moved away below. Its timestamp is the time of
        // loading.
        entry.echo = {stored.txn_id, stored.event_type, parse_content(stored.content), now};
        // A stored failure comes back as final, so the runner passes over it until retry is
        // called.
        if (stored.status == store::SendStatus::failed)
            entry.state = failed_state({"not sent", false, std::nullopt});
        entry.stored = std::move(stored);
        room.entries.push_back(std::move(entry));
    }
    // Covers rooms that were already in memory too, whose runners ended with the last stop.
    for (auto& [room_id, room] : rooms_) start_runner_locked(room_id, room);
    return {};
}

// Sets the flag and returns without waiting for the runners. An idle one wakes at once; one that
// is sending or sleeping after a failure sees the flag when that step is over.
void SendQueue::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [id, room] : rooms_)
        if (room.wake) room.wake->try_send(boost::system::error_code{});
}

// Makes sure the room has one runner that will look at its entries: starts it if there is none,
// otherwise wakes it. While the queue is stopped it does nothing, and entries wait for start. The
// caller holds mutex_.
void SendQueue::start_runner_locked(const std::string& room_id, Room& room) {
    if (stopped_) return;
    if (room.running) {
        // A sender still starting has no wake-up yet; it looks at the entries before it first waits.
        if (room.wake) room.wake->try_send(boost::system::error_code{});
        return;
    }
    // Set before the post, so a second call made before the runner begins does not start another.
    room.running = true;
    // Posted, not spawned here: from a thread of the executor the runner would start inline and wait
    // for ever on the lock our caller holds.
    asio::post(executor_, [self = shared_from_this(), room_id] {
        asio::co_spawn(self->executor_, self->run_room(room_id), platform::report_escape);
    });
}

// Tells the room's listeners about the updates in order, each update reaching all listeners before
// the next. It takes mutex_ itself, so callers must have released it.
void SendQueue::announce(const std::string& room_id, std::vector<QueueUpdate> updates) {
    if (updates.empty()) return;
    changes_.fetch_add(1);
    std::vector<std::shared_ptr<UpdateListener>> listeners;
    {
        std::lock_guard lock(mutex_);
        auto it = rooms_.find(room_id);
        if (it == rooms_.end()) return;
        // A listener is dropped by letting its handle go; the leftovers are cleared away here.
        std::erase_if(it->second.listeners, [](const auto& w) { return w.expired(); });
        // The shared pointers taken here keep each listener alive through the calls below, which
        // run without the lock.
        for (auto& w : it->second.listeners)
            if (auto l = w.lock()) listeners.push_back(std::move(l));
    }
    for (const auto& update : updates)
        for (const auto& l : listeners) (*l)(update);
}

// Writes the event and its files to the store first and touches memory only if that worked, so an
// error leaves no entry behind. A file is stored under its placeholder URI, and the runner reads
// it from there and not from its original path.
QueueResult<std::string> SendQueue::enqueue(const std::string& room_id, const std::string& event_type,
                                            json content,
                                            const std::vector<std::pair<std::string, std::string>>& media,
                                            std::string txn_id) {
    if (!content.is_object())
        return fail(QueueError{QueueErrorKind::invalid, "the content is not an object"});
    const std::string text = content.dump();
    const std::int64_t now = clock_->now_ms();
    // Copied here because content is moved into the echo below.
    QueueUpdate added{.kind = QueueUpdate::Kind::added,
                      .txn_id = txn_id,
                      .event_type = event_type,
                      .content = content,
                      .timestamp = now};
    {
        // Held over both the store write and the push, so two threads cannot leave memory in
        // another order than the store.
        std::lock_guard lock(mutex_);
        std::int64_t order = 0;
        auto written = store_.batch([&]() -> store::StoreStatus {
            for (const auto& [uri, bytes] : media) {
                auto put = store_.media().put(uri, bytes, now, store::Retention::pinned);
                if (!put) return put;
            }
            auto queued = store_.send_queue().enqueue(room_id, txn_id, event_type, text);
            if (!queued) return fail(queued.error());
            order = *queued;
            return {};
        });
        if (!written) return fail(store_error(written.error()));
        Room& room = room_locked(room_id);
        Entry entry;
        entry.stored = {order, room_id, txn_id, event_type, text, store::SendStatus::queued};
        entry.echo = {txn_id, event_type, std::move(content), now};
        room.entries.push_back(std::move(entry));
        start_runner_locked(room_id, room);
    }
    announce(room_id, {std::move(added)});
    return txn_id;
}

QueueResult<std::string> SendQueue::send(const std::string& room_id, const std::string& event_type,
                                         json content) {
    return enqueue(room_id, event_type, std::move(content), {}, new_txn_id());
}

QueueResult<std::string> SendQueue::send_attachments(const std::string& room_id,
                                                     const std::vector<Attachment>& files,
                                                     const Caption& caption) {
    if (files.empty()) return fail(QueueError{QueueErrorKind::invalid, "no files to send"});
    // Made here and not in enqueue, because the placeholder URIs are built from it.
    const std::string txn_id = new_txn_id();
    std::vector<ReadAttachment> read;
    std::vector<std::pair<std::string, std::string>> media;
    // All files are read before anything is queued. If one cannot be read, the whole message is
    // refused and nothing has to be undone.
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto bytes = read_whole(files[i].path);
        if (!bytes) {
            std::string name = files[i].name.empty() ? files[i].path.filename().string() : files[i].name;
            return fail(QueueError{QueueErrorKind::invalid, "«" + name + "» could not be read"});
        }
        std::string uri = placeholder_uri(txn_id, i);
        // The size is taken and the URI copied here, before the next line moves both away.
        read.push_back({files[i], uri, bytes->size()});
        media.emplace_back(std::move(uri), std::move(*bytes));
    }
    return enqueue(room_id, "m.room.message", attachment_content(read, caption), media, txn_id);
}

// Takes an unsent event out of the queue, together with its stored files and the events that refer
// to it. The store goes first; if that fails, the entries in memory stay.
QueueStatus SendQueue::cancel(const std::string& room_id, const std::string& txn_id) {
    std::vector<QueueUpdate> updates;
    {
        std::lock_guard lock(mutex_);
        auto rit = rooms_.find(room_id);
        if (rit == rooms_.end())
            return fail(QueueError{QueueErrorKind::not_found, "the event is not queued"});
        Room& room = rit->second;
        auto it = std::find_if(room.entries.begin(), room.entries.end(),
                               [&](const Entry& e) { return e.stored.txn_id == txn_id; });
        if (it == room.entries.end())
            return fail(QueueError{QueueErrorKind::not_found, "the event is not queued"});
        // in_flight is set from the moment the runner picks an event until its outcome is
        // recorded, uploads included. It is clear during the wait after a failure, so an event can
        // be cancelled then.
        if (room.in_flight == txn_id)
            return fail(QueueError{QueueErrorKind::too_late, "the event is being sent"});
        // What relates to a cancelled event could never name it: it goes too.
        std::vector<std::string> gone{txn_id};
        for (const Entry& e : room.entries)
            if (e.stored.txn_id != txn_id && refers_to(e.echo.content, txn_id) &&
                room.in_flight != e.stored.txn_id)
                gone.push_back(e.stored.txn_id);
        auto removed = store_.batch([&]() -> store::StoreStatus {
            for (const auto& id : gone) {
                // Always found, as the ids were collected from these entries under the same lock.
                auto e = std::find_if(room.entries.begin(), room.entries.end(),
                                      [&](const Entry& x) { return x.stored.txn_id == id; });
                for (const auto& uri : placeholders_in(e->echo.content)) {
                    auto r = store_.media().remove(uri);
                    if (!r) return fail(r.error());
                }
                auto r = store_.send_queue().remove(room_id, id);
                if (!r) return fail(r.error());
            }
            return {};
        });
        if (!removed) return fail(store_error(removed.error()));
        for (const auto& id : gone) {
            std::erase_if(room.entries, [&](const Entry& e) { return e.stored.txn_id == id; });
            updates.push_back({.kind = QueueUpdate::Kind::removed, .txn_id = id});
        }
    }
    announce(room_id, std::move(updates));
    return {};
}

// Changes an unsent event and keeps its transaction id and its place in the queue.
QueueStatus SendQueue::replace_content(const std::string& room_id, const std::string& txn_id, json content) {
    if (!content.is_object())
        return fail(QueueError{QueueErrorKind::invalid, "the content is not an object"});
    {
        std::lock_guard lock(mutex_);
        auto rit = rooms_.find(room_id);
        Entry* entry = nullptr;
        if (rit != rooms_.end())
            for (auto& e : rit->second.entries)
                if (e.stored.txn_id == txn_id) entry = &e;
        if (!entry) return fail(QueueError{QueueErrorKind::not_found, "the event is not queued"});
        // The runner works on its own copy of the content, so a change made now would not go out.
        // rit is valid here, since an entry was found through it.
        if (rit->second.in_flight == txn_id)
            return fail(QueueError{QueueErrorKind::too_late, "the event is being sent"});
        std::string text = content.dump();
        auto replaced = store_.send_queue().replace_content(room_id, txn_id, text);
        if (!replaced) return fail(store_error(replaced.error()));
        // Both copies must change together: the runner sends the echo's content, while the stored
        // text is what a restart loads.
        entry->stored.content = std::move(text);
        entry->echo.content = content;
    }
    announce(room_id,
             {{.kind = QueueUpdate::Kind::content, .txn_id = txn_id, .content = std::move(content)}});
    return {};
}

// Puts a failed event back in line. It does not cut short a wait the runner is already in, and it
// revives this one entry, not those that failed along with it.
QueueStatus SendQueue::retry(const std::string& room_id, const std::string& txn_id) {
    {
        std::lock_guard lock(mutex_);
        auto rit = rooms_.find(room_id);
        Entry* entry = nullptr;
        if (rit != rooms_.end())
            for (auto& e : rit->second.entries)
                if (e.stored.txn_id == txn_id) entry = &e;
        if (!entry) return fail(QueueError{QueueErrorKind::not_found, "the event is not queued"});
        // An event that has not failed needs nothing, so the call succeeds without an update.
        if (entry->state.kind != SendState::Kind::failed) return {};
        auto set = store_.send_queue().set_status(room_id, txn_id, store::SendStatus::queued);
        if (!set) return fail(store_error(set.error()));
        entry->state = {};
        // The waits begin again at first_wait.
        entry->failures = 0;
        start_runner_locked(room_id, rit->second);
    }
    announce(room_id, {{.kind = QueueUpdate::Kind::state, .txn_id = txn_id, .state = {}}});
    return {};
}

// Gives the entries in queue order, failed ones included. A sent event is no longer among them.
std::vector<QueuedEcho> SendQueue::echoes(const std::string& room_id) {
    std::lock_guard lock(mutex_);
    std::vector<QueuedEcho> out;
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return out;
    for (const auto& e : it->second.entries) out.push_back({e.echo, e.state});
    return out;
}

namespace {

bool stands_for_room(const timeline::LocalEcho& echo) {
    return room::can_be_latest(json{{"type", echo.event_type}, {"content", echo.content}});
}

}  // namespace

// Looks from the newest entry back for one that can stand for the room. If none can, it gives the
// last event sent, so the message does not vanish when its entry is erased.
std::optional<QueuedEcho> SendQueue::latest_echo(const std::string& room_id) {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return std::nullopt;
    const auto& entries = it->second.entries;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        if (stands_for_room(e->echo)) return QueuedEcho{e->echo, e->state};
    return it->second.last_sent;
}

// The room keeps only a weak reference, so the returned handle owns the listener. Dropping the
// handle ends the subscription, though a call already under way may still finish.
std::shared_ptr<void> SendQueue::listen(const std::string& room_id, UpdateListener listener) {
    auto shared = std::make_shared<UpdateListener>(std::move(listener));
    std::lock_guard lock(mutex_);
    room_locked(room_id).listeners.push_back(shared);
    return shared;
}

// Answers for placeholder URIs alone. Any other address gives nullopt, even if the store has it.
std::optional<std::string> SendQueue::placeholder_bytes(const std::string& uri) {
    if (!is_placeholder(uri)) return std::nullopt;
    auto bytes = store_.media().get(uri, clock_->now_ms());
    if (!bytes) return std::nullopt;
    return *bytes;
}

// The room's runner: picks the next event, uploads, sends, records the outcome and starts over.
// start_runner_locked makes sure there is one per room, which is what keeps events in order.
asio::awaitable<void> SendQueue::run_room(std::string room_id) {
    // Declared first and so released last: Unhook still needs the queue when the frame is
    // destroyed.
    auto self = shared_from_this();
    // The wake-up lives in this frame, which the loop's teardown destroys while the loop's services are
    // still there; it is unhooked first, so a stop that comes later (an owner let go after the loop) finds
    // none to touch.
    Wake own_wake(executor_, 1);
    // Declared after own_wake, so it runs before the channel goes. It clears the pointer only if
    // it is still its own, because a new runner may have put its channel there after this one gave
    // up running.
    struct Unhook {
        SendQueue& queue;
        const std::string& room_id;
        Wake* wake;
        ~Unhook() {
            std::lock_guard lock(queue.mutex_);
            Room& room = queue.rooms_[room_id];
            if (room.wake == wake) room.wake = nullptr;
        }
    } unhook{*this, room_id, &own_wake};
    {
        std::lock_guard lock(mutex_);
        room_locked(room_id).wake = &own_wake;
    }
    for (;;) {
        std::string txn_id, event_type;
        json content;
        Wake* wake = nullptr;
        {
            std::lock_guard lock(mutex_);
            Room& room = room_locked(room_id);
            // Seen once per round, between two events. running is cleared under the lock that
            // start_runner_locked needs, so a later start either finds this runner alive or begins
            // a new one.
            if (stopped_) {
                room.running = false;
                co_return;
            }
            // Final failures are passed over, but an event that may still succeed blocks those
            // behind it. With A failed for good, B failed for now and C waiting, B is picked and C
            // stays behind it.
            auto next = std::find_if(room.entries.begin(), room.entries.end(), [](const Entry& e) {
                return e.state.kind != SendState::Kind::failed || e.state.recoverable;
            });
            if (next == room.entries.end()) {
                wake = &own_wake;
            } else {
                // Copied, because entries may be moved or erased while the lock is free.
                txn_id = next->stored.txn_id;
                event_type = next->stored.event_type;
                content = next->echo.content;
                // From here on, cancel and replace_content refuse this event.
                room.in_flight = txn_id;
                // Best effort: a failure to mark only means a restart sends it again, harmlessly.
                (void)store_.send_queue().set_status(room_id, txn_id, store::SendStatus::sending);
            }
        }
        if (wake) {
            // The channel holds one signal, so an entry added after the lock was released still
            // ends this wait. A signal without work only costs one more round.
            co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
            continue;
        }

        // Whatever the server answers or a listener does with it, the room's queue goes on: a step that
        // throws fails its entry for good instead of ending the loop.
        std::optional<Millis> wait;
        std::string threw;
        try {
            auto prepared = co_await upload_media(room_id, txn_id, content);
            Result<std::string, SendError> sent = fail(SendError{});
            if (prepared) {
                sent = co_await transport_->send_event(room_id, txn_id, event_type, *prepared);
            } else {
                // A failed upload is treated like a failed send, so both are recorded the same
                // way.
                sent = fail(prepared.error());
            }
            if (sent)
                finish_sent(room_id, txn_id, *sent, prepared ? *prepared : content);
            else
                wait = finish_failed(room_id, txn_id, sent.error());
        } catch (const std::exception& e) {
            threw = fault_cause(e);
        }
        if (!threw.empty()) {
            {
                // A queue being stopped keeps the entry for the next start.
                std::lock_guard lock(mutex_);
                // The stored row still says sending; start sets it back and the event is tried
                // again.
                if (stopped_) {
                    Room& room = room_locked(room_id);
                    room.in_flight.reset();
                    room.running = false;
                    co_return;
                }
            }
            // The throw may also come from a listener after finish_sent erased the entry.
            // finish_failed then finds no entry and the event stays sent.
            const SendError error{"sending threw: " + threw, false, std::nullopt};
            wait.reset();
            try {
                finish_failed(room_id, txn_id, error);
            } catch (const std::exception&) {
                // Recording the failure can throw as well, in the store or in a listener. The
                // state is then set in memory alone; without it the runner would pick the same
                // event again at once.
                std::lock_guard lock(mutex_);
                Room& room = room_locked(room_id);
                room.in_flight.reset();
                for (auto& e : room.entries)
                    if (e.stored.txn_id == txn_id) e.state = failed_state(error);
            }
        }
        // The whole room waits here, not just this event, which keeps later events from overtaking
        // it.
        if (wait) co_await clock_->sleep_for(*wait);
    }
}

// Uploads the files an event names and returns its content with real addresses. It changes its own
// copy while the queued entry keeps its placeholders, so if the second of two files fails, the
// next try uploads both again.
asio::awaitable<Result<json, SendError>> SendQueue::upload_media(std::string room_id, std::string txn_id,
                                                                 json content) {
    auto uris = placeholders_in(content);
    if (uris.empty()) co_return content;
    std::vector<std::string> blobs;
    std::uint64_t total = 0;
    // All files are loaded before the first upload. That gives the total for the progress, and a
    // missing file is noticed before anything is sent.
    for (const auto& uri : uris) {
        auto bytes = placeholder_bytes(uri);
        // Trying again would not bring the file back, so this is final.
        if (!bytes)
            co_return fail(SendError{"the queued file is no longer in the store", false, std::nullopt});
        total += bytes->size();
        blobs.push_back(std::move(*bytes));
    }
    std::uint64_t before = 0;
    int last_percent = -1;
    // Turns progress within one file into progress over all of them and announces it when the
    // whole percent changes. With 400 bytes in total, 100 in finished files and 50 of this one, it
    // reports 150 bytes at 37 percent. It refers to locals of this frame, so the transport must
    // not call it once the uploads are over.
    auto report = [&](std::uint64_t done, std::uint64_t) {
        // Keeps the figure within the total, even if the transport counts more bytes than the file
        // has.
        std::uint64_t now = std::min(before + done, total);
        // Empty files add up to a total of 0, which must not be divided by.
        int percent = total ? static_cast<int>(now * 100 / total) : 100;
        if (percent == last_percent) return;
        last_percent = percent;
        SendState state{.upload_done = now, .upload_total = total};
        {
            std::lock_guard lock(mutex_);
            // A failed state left by an earlier try stays in the entry; the progress is still
            // announced.
            for (auto& e : room_locked(room_id).entries)
                if (e.stored.txn_id == txn_id && e.state.kind == SendState::Kind::not_sent) e.state = state;
        }
        announce(room_id, {{.kind = QueueUpdate::Kind::progress, .txn_id = txn_id, .state = state}});
    };
    report(0, total);
    for (std::size_t i = 0; i < uris.size(); ++i) {
        ProgressFn progress = report;
        // Looked up before put_uploaded, which removes the placeholder this search goes by.
        std::string mime = mimetype_for(content, uris[i]);
        if (mime.empty()) mime = "application/octet-stream";
        // The bytes are not moved out, as they are stored under the real address below.
        auto uploaded = co_await transport_->upload(room_id, blobs[i], mime, progress);
        if (!uploaded) co_return fail(uploaded.error());
        put_uploaded(content, uris[i], *uploaded);
        // The own copy stays at hand under its real address, so the sent message needs no download.
        std::string real = uploaded->contains("file")
                               ? crypto::encrypted_file_name(api::object_at(*uploaded, "file"))
                               : api::text(*uploaded, "url");
        if (!real.empty()) (void)store_.media().put(real, blobs[i], clock_->now_ms());
        // Counted once the file is up, so the next one's progress starts from here. The report
        // that follows also covers a transport that gave no progress of its own.
        before += blobs[i].size();
        report(0, total);
    }
    co_return content;
}

// Takes a sent event out of the queue and passes its event id on to those that refer to it. Store
// errors are ignored, because the event is out and cannot be called back.
void SendQueue::finish_sent(const std::string& room_id, const std::string& txn_id,
                            const std::string& event_id, const json& sent_content) {
    std::vector<QueueUpdate> updates;
    {
        std::lock_guard lock(mutex_);
        Room& room = room_locked(room_id);
        room.in_flight.reset();
        auto it = std::find_if(room.entries.begin(), room.entries.end(),
                               [&](const Entry& e) { return e.stored.txn_id == txn_id; });
        (void)store_.batch([&]() -> store::StoreStatus {
            if (it != room.entries.end())
                for (const auto& uri : placeholders_in(it->echo.content)) (void)store_.media().remove(uri);
            (void)store_.send_queue().remove(room_id, txn_id);
            // Later events that name this one by its transaction id name it by its event id now.
            for (auto& e : room.entries) {
                // All under the lock and before the runner's next round, so a waiting reply cannot
                // go out with the old transaction id.
                if (e.stored.txn_id == txn_id || !refers_to(e.echo.content, txn_id)) continue;
                replace_reference(e.echo.content, txn_id, event_id);
                e.stored.content = e.echo.content.dump();
                (void)store_.send_queue().replace_content(room_id, e.stored.txn_id, e.stored.content);
                updates.push_back({.kind = QueueUpdate::Kind::content,
                                   .txn_id = e.stored.txn_id,
                                   .content = e.echo.content});
            }
            return {};
        });
        if (it != room.entries.end()) {
            // An event that cannot stand for the room leaves the earlier last_sent in place.
            if (stands_for_room(it->echo)) {
                timeline::LocalEcho echo = it->echo;
                // The placeholder files are removed above, so the kept echo must name the uploaded
                // ones.
                echo.content = sent_content;
                room.last_sent =
                    QueuedEcho{std::move(echo), {.kind = SendState::Kind::sent, .event_id = event_id}};
            }
            // Comes last, because the iterator is used up to here.
            room.entries.erase(it);
        }
    }
    // The echo shows what went out (uploaded media in place of placeholders), then that it was sent.
    updates.insert(updates.begin(), {.kind = QueueUpdate::Kind::state,
                                     .txn_id = txn_id,
                                     .state = {.kind = SendState::Kind::sent, .event_id = event_id}});
    // Put in front of the state and so delivered first. With one reply waiting, listeners get the
    // content, the sent state and then the reply's new content.
    updates.insert(updates.begin(),
                   {.kind = QueueUpdate::Kind::content, .txn_id = txn_id, .content = sent_content});
    announce(room_id, std::move(updates));
}

// Records a failed try and returns how long to wait before the next one, or nullopt if the event
// is not to be tried again.
std::optional<Millis> SendQueue::finish_failed(const std::string& room_id, const std::string& txn_id,
                                               SendError error) {
    std::vector<QueueUpdate> updates;
    std::optional<Millis> wait;
    {
        std::lock_guard lock(mutex_);
        Room& room = room_locked(room_id);
        room.in_flight.reset();
        auto it = std::find_if(room.entries.begin(), room.entries.end(),
                               [&](const Entry& e) { return e.stored.txn_id == txn_id; });
        // The event was already sent and erased, so there is no failure to record or announce.
        if (it == room.entries.end()) return std::nullopt;
        it->state = failed_state(error);
        // Counts failures since the event was loaded or queued, or since the last retry.
        ++it->failures;
        if (error.recoverable) {
            (void)store_.send_queue().set_status(room_id, txn_id, store::SendStatus::queued);
            // A wait named by the server is kept even beyond max_wait, but is never shorter than
            // first_wait. With first_wait 2 s, a server wait of 500 ms becomes 2 s, so a tiny
            // value cannot make the runner spin.
            wait = error.retry_after ? std::max(*error.retry_after, options_.retry.first_wait)
                                     : options_.retry.wait_after(it->failures);
            updates.push_back({.kind = QueueUpdate::Kind::state, .txn_id = txn_id, .state = it->state});
        } else {
            (void)store_.send_queue().set_status(room_id, txn_id, store::SendStatus::failed);
            updates.push_back({.kind = QueueUpdate::Kind::state, .txn_id = txn_id, .state = it->state});
            // What relates to it can never be sent: it would name a transaction id.
            for (auto& e : room.entries) {
                if (e.stored.txn_id == txn_id || !refers_to(e.echo.content, txn_id)) continue;
                // Final as well, so the runner passes over these events too. Each needs its own
                // retry.
                e.state = failed_state({"the event it refers to was not sent", false, std::nullopt});
                (void)store_.send_queue().set_status(room_id, e.stored.txn_id, store::SendStatus::failed);
                updates.push_back(
                    {.kind = QueueUpdate::Kind::state, .txn_id = e.stored.txn_id, .state = e.state});
            }
        }
    }
    // Published for every failed try, recoverable or not, and after the lock is released.
    failures_.publish({room_id, txn_id, error});
    announce(room_id, std::move(updates));
    return wait;
}

}  // namespace drelt::matrix::send_queue
