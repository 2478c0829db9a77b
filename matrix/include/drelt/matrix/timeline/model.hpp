#pragma once
// The timeline of one room without any I/O: events in (remote ones from sync, the cache or paging, and
// local echoes from the send queue), items and change batches out. Every input answers the batch that
// brings the item list up to date. Edits, reactions and redactions are aggregated onto their targets;
// a local echo and its remote echo share one item id; an undecryptable event keeps its id when its
// decrypted form replaces it.
//
// Not thread-safe: the owner serialises calls (the live timeline holds it on one strand).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "drelt/matrix/timeline/change.hpp"
#include "drelt/matrix/timeline/item.hpp"

namespace drelt::matrix::timeline {

// Decides whether a (decrypted) event becomes an item; relations are aggregated regardless.
using EventFilter = std::function<bool(const json& event)>;

// Drops messages of msgtypes this layer does not know, and edits (which never are items).
bool default_event_filter(const json& event);

struct TimelineOptions {
    std::string own_user_id;
    EventFilter filter = default_event_filter;
    // The day of a moment, for day dividers; UTC days unless the caller gives its time zone.
    std::function<std::int64_t(std::int64_t ms)> day_of;
};

// A local echo as the send queue makes it.
struct LocalEcho {
    std::string txn_id;
    std::string event_type;
    json content;
    std::int64_t timestamp = 0;
};

namespace detail {
// One loaded event, remote or local, as the item builder reads it.
struct Entry {
    std::string item_id;
    std::optional<std::string> event_id;
    std::optional<std::string> txn_id;
    std::optional<SendState> send_state;  // local echoes only
    json event;                           // decrypted form; a local echo's is made up from its content
    std::optional<Decryption> decryption;  // remote events that came encrypted and were decrypted
    LocalEcho echo;                       // local echoes only
    std::string text;                     // `event` serialised once, for the items that carry it
};
struct Receipt {
    std::string event_id;
    std::int64_t timestamp = 0;
};
}  // namespace detail

class TimelineModel {
public:
    explicit TimelineModel(TimelineOptions options);

    const std::vector<TimelineItem>& items() const { return items_; }
    const std::string& own_user_id() const { return options_.own_user_id; }

    // Remote events, oldest first: newer than everything loaded (sync), or older (paging back).
    // An event id already loaded is replaced in place (a later form of it).
    ChangeBatch push_back_events(std::span<const ReceivedEvent> events);
    ChangeBatch push_front_events(std::span<const ReceivedEvent> events);
    // Events that came in the clear.
    ChangeBatch push_back_events(std::span<const json> events);
    ChangeBatch push_front_events(std::span<const json> events);
    // A later form of a loaded event, e.g. decrypted once its key arrived, or with a new verdict. Nothing
    // when not loaded.
    ChangeBatch replace_event(const std::string& event_id, const json& event,
                              const std::optional<Decryption>& decryption = std::nullopt);

    ChangeBatch add_local_echo(LocalEcho echo);
    ChangeBatch set_send_state(const std::string& txn_id, SendState state);
    ChangeBatch set_upload_progress(const std::string& txn_id, std::uint64_t done, std::uint64_t total);
    ChangeBatch replace_local_content(const std::string& txn_id, const json& content);
    // The echo is dropped (cancelled); its remote echo, should one come, is an item of its own.
    ChangeBatch remove_local_echo(const std::string& txn_id);

    // A user's read receipt; a receipt that points behind the user's current one is ignored.
    ChangeBatch set_receipt(const std::string& user_id, const std::string& event_id, std::int64_t timestamp);
    ChangeBatch set_profile(const std::string& user_id, Profile profile);
    // Several at once, with one rebuild.
    ChangeBatch set_profiles(std::vector<std::pair<std::string, Profile>> profiles);
    // Whether a profile was set for the user (an empty one counts: looked up, nothing found).
    bool has_profile(const std::string& user_id) const { return profiles_.count(user_id) > 0; }
    const std::map<std::string, Profile>& profiles() const { return profiles_; }
    ChangeBatch set_fully_read(const std::string& event_id);
    ChangeBatch set_start_reached(bool reached);
    // An event loaded outside the timeline (the target of a reply), so reply details can show it.
    ChangeBatch add_related_event(const json& event);

    bool start_reached() const { return start_reached_; }
    const EventItem* find_item(const std::string& item_id) const;
    const TimelineItem* find_by_event_id(const std::string& event_id) const;
    bool is_loaded(const std::string& event_id) const;
    // The newest and the oldest remote event, if any is loaded.
    std::optional<std::string> latest_event_id() const;
    std::optional<std::string> oldest_event_id() const;
    // The type of the oldest remote event loaded ("m.room.create" at the start of a room).
    std::string oldest_event_type() const;
    // Whether a receipt of the own user on `event_id` would move it forward.
    bool receipt_moves_forward(const std::string& event_id) const;
    // Replies whose target is neither loaded nor fetched.
    std::vector<std::string> missing_reply_targets() const;
    std::vector<std::string> undecryptable_event_ids() const;
    // The raw content and type of a local echo, e.g. to replace queued content.
    const LocalEcho* find_local_echo(const std::string& txn_id) const;
    // The decrypted JSON of a loaded event, the relation events included.
    const json* event_json(const std::string& event_id) const;
    // The verdict a loaded event was decrypted with; none when it was not (or is not loaded).
    std::optional<Decryption> decryption_of(const std::string& event_id) const;

private:
    using Entry = detail::Entry;
    using Receipt = detail::Receipt;

    ChangeBatch rebuild();
    std::string next_item_id();
    Entry make_remote(const ReceivedEvent& event);
    ChangeBatch push_events(std::span<const ReceivedEvent> events, bool front);
    // Takes the remote echo of a local echo: the local entry goes, its item id stays.
    void adopt_echo(Entry& remote);
    Entry* find_local(const std::string& txn_id);
    Entry* find_remote(const std::string& event_id);
    std::optional<std::size_t> remote_position(const std::string& event_id) const;

    TimelineOptions options_;
    std::vector<Entry> remote_;  // oldest first
    std::vector<Entry> local_;   // call order
    std::map<std::string, Receipt> receipts_;
    std::map<std::string, Profile> profiles_;
    std::map<std::string, json> related_;
    std::optional<std::string> fully_read_;
    bool start_reached_ = false;
    std::uint64_t id_counter_ = 0;
    std::vector<TimelineItem> items_;
};

}  // namespace drelt::matrix::timeline
