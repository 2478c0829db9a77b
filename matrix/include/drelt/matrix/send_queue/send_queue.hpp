#pragma once
// The send queue of every room, kept in the store: events go out one at a time per room, in call
// order, each under its transaction id so that a repeated send is harmless. A local echo is announced
// at once; recoverable failures are retried with growing waits (the item shows "failed" meanwhile),
// others leave the event failed until retried. Attachments are read when queued and kept pinned in
// the media cache under placeholder URIs until uploaded.
//
// The server and the clock are injected (transport.hpp); the queue itself does no I/O but the store.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/broadcast.hpp"
#include "drelt/matrix/send_queue/attachments.hpp"
#include "drelt/matrix/send_queue/transport.hpp"
#include "drelt/matrix/send_queue/types.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/timeline/model.hpp"

namespace drelt::matrix::send_queue {

// A queued event as the timeline shows it.
struct QueuedEcho {
    timeline::LocalEcho echo;
    timeline::SendState state;
};

class SendQueue : public std::enable_shared_from_this<SendQueue> {
public:
    struct Options {
        RetryPolicy retry;
        std::size_t failure_capacity = 64;  // per receiver of the failure broadcast
    };

    static std::shared_ptr<SendQueue> create(boost::asio::any_io_executor executor, store::Store& store,
                                             std::shared_ptr<Transport> transport,
                                             std::shared_ptr<Clock> clock, Options options);
    static std::shared_ptr<SendQueue> create(boost::asio::any_io_executor executor, store::Store& store,
                                             std::shared_ptr<Transport> transport,
                                             std::shared_ptr<Clock> clock);
    ~SendQueue();

    // Once, after opening the store: what was being sent when the process ended goes back to the
    // queue, and every room with queued events starts sending.
    QueueStatus start();
    // Senders stop at their next wait; the queue stays in the store.
    void stop();

    // Raw content of any event type. Answers the transaction id; the echo is announced before this returns.
    QueueResult<std::string> send(const std::string& room_id, const std::string& event_type, json content);
    // Files are read now (the caller may delete them right after): one becomes a single message,
    // several one gallery message.
    QueueResult<std::string> send_attachments(const std::string& room_id,
                                              const std::vector<Attachment>& files, const Caption& caption);
    // Takes a queued event out (with whatever relates to it); `too_late` while it is being sent.
    QueueStatus cancel(const std::string& room_id, const std::string& txn_id);
    QueueStatus replace_content(const std::string& room_id, const std::string& txn_id, json content);
    // A failed event goes back to the queue.
    QueueStatus retry(const std::string& room_id, const std::string& txn_id);

    std::vector<QueuedEcho> echoes(const std::string& room_id);
    // The own echo that stands for the room in a chat list: the newest queued or failed event that can
    // stand for a room (no reaction, edit or redaction), else the last such one sent (its state holds the
    // event id; the caller drops it once the synced timeline has that event).
    std::optional<QueuedEcho> latest_echo(const std::string& room_id);
    // Updates of one room until the token is dropped. Called on the thread that changed the queue.
    std::shared_ptr<void> listen(const std::string& room_id, UpdateListener listener);
    Broadcast<SendFailure>::Receiver subscribe_failures() { return failures_.subscribe(); }
    // Raised by every announced update: unchanged means no echo moved.
    std::uint64_t changes() const { return changes_.load(); }

    // Bytes of a placeholder URI of an own queued attachment.
    std::optional<std::string> placeholder_bytes(const std::string& uri);

private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Entry {
        store::QueuedEvent stored;
        timeline::LocalEcho echo;
        timeline::SendState state;
        int failures = 0;
    };
    struct Room {
        std::vector<Entry> entries;
        std::optional<std::string> in_flight;
        bool running = false;
        // The running sender's wake-up, owned by that sender, so it never outlives the loop it waits on.
        Wake* wake = nullptr;
        std::vector<std::weak_ptr<UpdateListener>> listeners;
        std::optional<QueuedEcho> last_sent;  // what latest_echo falls back to
    };
    struct Pending;  // updates to announce once the lock is let go

    SendQueue(boost::asio::any_io_executor executor, store::Store& store,
              std::shared_ptr<Transport> transport, std::shared_ptr<Clock> clock, Options options);

    QueueResult<std::string> enqueue(const std::string& room_id, const std::string& event_type, json content,
                                     const std::vector<std::pair<std::string, std::string>>& media,
                                     std::string txn_id);
    Room& room_locked(const std::string& room_id);
    void start_runner_locked(const std::string& room_id, Room& room);
    void announce(const std::string& room_id, std::vector<QueueUpdate> updates);
    boost::asio::awaitable<void> run_room(std::string room_id);
    boost::asio::awaitable<Result<json, SendError>> upload_media(std::string room_id, std::string txn_id,
                                                                 json content);
    void finish_sent(const std::string& room_id, const std::string& txn_id, const std::string& event_id,
                     const json& sent_content);
    std::optional<Millis> finish_failed(const std::string& room_id, const std::string& txn_id,
                                        SendError error);

    boost::asio::any_io_executor executor_;
    store::Store& store_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<Clock> clock_;
    Options options_;
    std::mutex mutex_;
    std::map<std::string, Room> rooms_;
    bool stopped_ = false;
    Broadcast<SendFailure> failures_;
    std::atomic<std::uint64_t> changes_{0};
};

// A fresh transaction id: random, so that two processes of the same session never reuse one (and
// never empty, even when the random source refuses).
std::string new_txn_id();

}  // namespace drelt::matrix::send_queue
