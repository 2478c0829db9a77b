#pragma once
// The timeline of one open room: the model fed from the event cache, /messages, the room's sync and
// its send queue, with the calls that act on items. Live focus follows the room; pinned-events focus
// shows the pinned events in pinned order.
//
// Sync is not this layer's: the sync service hands each room's timeline events, receipts and read
// marker to the open timelines (add_live_events, add_receipts, set_fully_read).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drelt/matrix/broadcast.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/matrix/send_queue/send_queue.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/timeline/hooks.hpp"
#include "drelt/matrix/timeline/model.hpp"

namespace drelt::matrix::timeline {

enum class Focus { live, pinned_events };

struct TimelineSetup {
    std::string room_id;
    Focus focus = Focus::live;
    EventFilter filter;               // none: default_event_filter
    std::size_t initial_events = 50;  // read from the cache when the live timeline is built
    std::function<std::int64_t(std::int64_t)> day_of;
    std::size_t change_capacity = 256;  // batches a subscriber may fall behind before it is told it lagged
};

struct TimelineServices {
    std::shared_ptr<Client> client;
    store::Store* store = nullptr;
    std::shared_ptr<send_queue::SendQueue> queue;  // none: nothing can be sent from this timeline
    std::shared_ptr<EventDecryptor> decryptor;     // none: encrypted events stay undecryptable
};

// The decrypted payload put into its envelope: event id, sender, time and unsigned stay the
// server's; the clear-text relation is kept when the payload has none.
json decrypted_form(const json& envelope, const json& payload);

class Timeline : public std::enable_shared_from_this<Timeline> {
public:
    static boost::asio::awaitable<MxResult<std::shared_ptr<Timeline>>> build(TimelineServices services,
                                                                             TimelineSetup setup);
    ~Timeline();  // ends every subscriber's stream

    const std::string& room_id() const { return setup_.room_id; }
    std::vector<TimelineItem> items() const;
    // The current items and the stream of later batches, taken together so none is missed or doubled.
    // On `lagged`, read items() again.
    std::pair<std::vector<TimelineItem>, Broadcast<ChangeBatch>::Receiver> subscribe();
    std::optional<EventItem> item(const std::string& item_id) const;
    // Raised by every change of the items: unchanged means items() answers what it answered before.
    std::uint64_t version() const;

    // From the sync of the room, oldest first (decrypted there where a key was at hand).
    void add_live_events(std::span<const ReceivedEvent> events);
    void add_live_events(std::span<const json> events);
    // The content of an m.receipt event: {event_id: {"m.read": {user: {ts, thread_id?}}, ...}}.
    void add_receipts(const json& receipt_content);
    void set_fully_read(const std::string& event_id);
    void set_profile(const std::string& user_id, Profile profile);
    // Every member's display name and avatar as the room's member state in the store has them.
    void load_profiles();
    // A room key arrived: every undecryptable event loaded is tried again.
    void retry_decryption();
    // The readable form of a loaded event that could not be decrypted before, or of one decrypted before
    // whose verdict changed (its sender's device became known); others are left alone.
    void add_decrypted(const json& event, const std::optional<Decryption>& decryption = std::nullopt);

    // Loads up to `count` older events, from the cache first, then from the server. Answers whether
    // the start of the room has been reached.
    boost::asio::awaitable<MxResult<bool>> paginate_backwards(std::size_t count);
    // Sends a read receipt for the newest event unless the own receipt is there already. Answers
    // whether anything was sent.
    boost::asio::awaitable<MxResult<bool>> mark_as_read();
    // Pinned focus: shows these events, in this order (loaded from the cache or the server).
    boost::asio::awaitable<MxStatus> set_pinned_events(std::vector<std::string> event_ids);

    // Sending, through the room's send queue; each answers the transaction id.
    send_queue::QueueResult<std::string> send(json content);
    send_queue::QueueResult<std::string> send_event(const std::string& event_type, json content);
    send_queue::QueueResult<std::string> send_reply(json content, const std::string& item_id);
    // The reply builder: the content with the reply relation to the item's event, and the replied
    // sender as its mention unless that is the own user. Fails while the item has no event id.
    send_queue::QueueResult<json> reply_content(json content, const std::string& item_id) const;
    // A queued message has its content replaced; a sent one gets an m.replace with a "* " fallback.
    send_queue::QueueResult<std::string> edit(const std::string& item_id, json new_content);
    // Removes the own reaction with this key (cancelled when queued, redacted when sent) or adds one.
    send_queue::QueueStatus toggle_reaction(const std::string& item_id, const std::string& key);
    // A local echo is cancelled (too late once it is being sent); a sent event gets a redaction.
    send_queue::QueueStatus redact(const std::string& item_id,
                                   std::optional<std::string> reason = std::nullopt);
    send_queue::QueueResult<std::string> send_attachments(const std::vector<send_queue::Attachment>& files,
                                                          const send_queue::Caption& caption);

private:
    Timeline(TimelineServices services, TimelineSetup setup);

    // Applies a change to the model under the lock and publishes its batch.
    void change(const std::function<ChangeBatch(TimelineModel&)>& f);
    // An event decrypted where it is encrypted; `known` is the verdict it was cached with.
    ReceivedEvent decrypt(const json& event, const std::optional<Decryption>& known = std::nullopt);
    void on_queue_update(const send_queue::QueueUpdate& update);
    // The senders of these events that have no profile yet, looked up in the store's member state.
    void learn_senders(std::span<const ReceivedEvent> events);
    // The store's member events of these users (all members when none is named) made profiles.
    void apply_stored_profiles(const std::vector<std::string>* users);
    void fetch_missing_replies();
    boost::asio::awaitable<void> fetch_replies(std::vector<std::string> event_ids);
    boost::asio::awaitable<MxResult<std::size_t>> load_from_cache(std::size_t count);
    boost::asio::awaitable<MxResult<bool>> fetch_from_server(std::size_t count,
                                                             std::optional<std::string> from,
                                                             std::optional<std::int64_t> gap_position);
    boost::asio::awaitable<MxResult<std::optional<std::string>>> token_before_oldest();
    send_queue::QueueResult<std::string> queue_send(const std::string& event_type, json content);
    std::string target_of(const EventItem& item) const;
    // The event id of the own reaction with this key on the item, once it is on the server.
    std::optional<std::string> sent_reaction(const std::string& item_id, const std::string& key) const;
    std::string model_own_user() const {
        std::lock_guard lock(mutex_);
        return model_.own_user_id();
    }

    TimelineServices services_;
    TimelineSetup setup_;
    mutable std::mutex mutex_;
    TimelineModel model_;
    std::uint64_t version_ = 0;  // under mutex_
    Broadcast<ChangeBatch> changes_;
    std::shared_ptr<void> queue_token_;
    // Paging: the cache position of the oldest event loaded, and the token before it when known.
    std::optional<std::int64_t> cache_cursor_;
    std::optional<std::string> cursor_event_;  // the event at the cursor: filling a gap renumbers what follows
    bool cache_exhausted_ = false;
    std::optional<std::string> back_token_;
    struct CachedGap {
        std::int64_t position = 0;
        std::string token;
    };
    std::optional<CachedGap> gap_;  // the gap just before the oldest event loaded from the cache
    std::vector<std::string> fetching_replies_;
};

}  // namespace drelt::matrix::timeline
