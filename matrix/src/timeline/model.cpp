/*
 * Holds the loaded events and local echoes of a timeline and turns changes to them into batches of
 * item changes. Received events sit in remote_, oldest first; sent ones wait in local_ until the
 * server's copy takes over their item id. Mutating methods end in rebuild(), which builds the item
 * list again, diffs it against items_ and stores it, or return an empty batch when there is
 * nothing to do. Queries read either the entry lists or the built items, which need not hold the
 * same events. Nothing here locks, so callers must serialize access.
 */
#include "drelt/matrix/timeline/model.hpp"

#include <algorithm>

#include "build_items.hpp"
#include "event_view.hpp"

namespace drelt::matrix::timeline {

using detail::int_at;
using detail::object_at;
using detail::string_at;

bool is_message_like(ContentKind kind) {
    switch (kind) {
        case ContentKind::message:
        case ContentKind::sticker:
        case ContentKind::poll:
        case ContentKind::redacted:
        case ContentKind::unable_to_decrypt:
        case ContentKind::other_message:
            return true;
        // Membership, profile changes, other state, calls and events that failed to parse end up
        // here.
        default:
            return false;
    }
}

bool default_event_filter(const json& event) {
    // An edit is not an item of its own; its content is applied to the event it replaces.
    if (detail::relation_of(event).rel_type == "m.replace") return false;
    if (string_at(event, "type") != "m.room.message" || detail::is_state_event(event)) return true;
    static const std::set<std::string> known = {
        "m.text",  "m.emote", "m.notice",   "m.image",         "m.file",
        "m.audio", "m.video", "m.location", "m.server_notice", "m.key.verification.request"};
    // A message whose msgtype is absent or not in the list is left out. Other event types and
    // state events have already passed above.
    return known.count(string_at(object_at(event, "content"), "msgtype")) > 0;
}

TimelineModel::TimelineModel(TimelineOptions options) : options_(std::move(options)) {
    if (!options_.filter) options_.filter = default_event_filter;
}

// Ids are "i1", "i2" and so on. The counter never goes back, so an id is not given to a second
// item even after the first is gone.
std::string TimelineModel::next_item_id() {
    return "i" + std::to_string(++id_counter_);
}

TimelineModel::Entry* TimelineModel::find_local(const std::string& txn_id) {
    auto it = std::find_if(local_.begin(), local_.end(), [&](const Entry& e) { return e.txn_id == txn_id; });
    return it == local_.end() ? nullptr : &*it;
}

// A linear scan. An entry without an event id never matches, because an empty optional is not
// equal to a string. The pointer is good only until remote_ changes.
TimelineModel::Entry* TimelineModel::find_remote(const std::string& event_id) {
    auto it =
        std::find_if(remote_.begin(), remote_.end(), [&](const Entry& e) { return e.event_id == event_id; });
    return it == remote_.end() ? nullptr : &*it;
}

std::optional<std::size_t> TimelineModel::remote_position(const std::string& event_id) const {
    for (std::size_t i = 0; i < remote_.size(); ++i)
        if (remote_[i].event_id == event_id) return i;
    return std::nullopt;
}

TimelineModel::Entry TimelineModel::make_remote(const ReceivedEvent& received) {
    Entry e;
    std::string id = string_at(received.event, "event_id");
    if (!id.empty()) e.event_id = std::move(id);
    e.event = received.event;
    e.decryption = received.decryption;
    e.text = e.event.dump();
    // Adoption comes before a new id is drawn: an echo's item id has to survive, so that the diff
    // sees the same item updated and not one removed and another inserted.
    adopt_echo(e);
    if (e.item_id.empty()) e.item_id = next_item_id();
    return e;
}

void TimelineModel::adopt_echo(Entry& remote) {
    std::string txn = string_at(object_at(remote.event, "unsigned"), "transaction_id");
    bool own = string_at(remote.event, "sender") == options_.own_user_id;
    auto it = std::find_if(local_.begin(), local_.end(), [&](const Entry& local) {
        // The transaction id counts only for events of our own user, since another sender's event
        // could carry the same one. The event id match below covers an echo whose send was already
        // answered; testing remote.event_id first stops two empty ids from matching.
        if (own && !txn.empty() && local.txn_id == txn) return true;
        return remote.event_id && local.event_id == remote.event_id;
    });
    if (it == local_.end()) return;
    // Both ids must be copied before the erase, which destroys the echo.
    remote.item_id = it->item_id;
    remote.txn_id = it->txn_id;
    local_.erase(it);
}

ChangeBatch TimelineModel::push_events(std::span<const ReceivedEvent> events, bool front) {
    std::vector<Entry> fresh;
    for (const ReceivedEvent& received : events) {
        std::string id = string_at(received.event, "event_id");
        // A known event is refreshed where it stands and keeps its item id and position, even when
        // the batch is for the other end. An event without an id cannot be recognized and is
        // added.
        if (Entry* known = id.empty() ? nullptr : find_remote(id)) {
            known->event = received.event;
            known->decryption = received.decryption;
            known->text = known->event.dump();
            continue;
        }
        fresh.push_back(make_remote(received));
    }
    // The batch keeps its own order at either end, so a front batch must also be given oldest
    // first. With [c, d] loaded, pushing [a, b] to the front gives [a, b, c, d].
    remote_.insert(front ? remote_.begin() : remote_.end(), std::make_move_iterator(fresh.begin()),
                   std::make_move_iterator(fresh.end()));
    return rebuild();
}

ChangeBatch TimelineModel::push_back_events(std::span<const ReceivedEvent> events) {
    return push_events(events, false);
}

ChangeBatch TimelineModel::push_front_events(std::span<const ReceivedEvent> events) {
    return push_events(events, true);
}

namespace {
std::vector<ReceivedEvent> in_the_clear(std::span<const json> events) {
    std::vector<ReceivedEvent> out;
    out.reserve(events.size());
    for (const json& e : events) out.push_back({e, std::nullopt});
    return out;
}
}  // namespace

ChangeBatch TimelineModel::push_back_events(std::span<const json> events) {
    return push_events(in_the_clear(events), false);
}

ChangeBatch TimelineModel::push_front_events(std::span<const json> events) {
    return push_events(in_the_clear(events), true);
}

ChangeBatch TimelineModel::replace_event(const std::string& event_id, const json& event,
                                         const std::optional<Decryption>& decryption) {
    Entry* e = find_remote(event_id);
    if (!e) return {};
    json next = event;
    // An encrypted event's relation travels in clear text beside the ciphertext.
    const json& old_content = object_at(e->event, "content");
    if (next.is_object() && next.contains("content") && next["content"].is_object() &&
        !next["content"].contains("m.relates_to") && old_content.contains("m.relates_to"))
        next["content"]["m.relates_to"] = old_content["m.relates_to"];
    e->event = std::move(next);
    e->decryption = decryption;
    e->text = e->event.dump();
    return rebuild();
}

ChangeBatch TimelineModel::add_local_echo(LocalEcho echo) {
    // A second echo with the same transaction id is ignored, so the queue's listener and its list
    // of waiting echoes may both report it.
    if (find_local(echo.txn_id)) return {};
    Entry e;
    e.item_id = next_item_id();
    e.txn_id = echo.txn_id;
    e.send_state = SendState{};
    // Shaped like a server event, so the code that reads received events can read echoes too.
    // There is no event_id until the send is answered.
    e.event = {{"type", echo.event_type},
               {"content", echo.content},
               {"sender", options_.own_user_id},
               {"origin_server_ts", echo.timestamp},
               {"unsigned", {{"transaction_id", echo.txn_id}}}};
    // Received redactions may name their target at the top level, so the echo offers it there as
    // well as in its content.
    if (echo.event_type == "m.room.redaction" && echo.content.contains("redacts"))
        e.event["redacts"] = echo.content["redacts"];
    // The fields above are read from `echo` first; after the move it must not be used.
    e.echo = std::move(echo);
    local_.push_back(std::move(e));
    return rebuild();
}

ChangeBatch TimelineModel::set_send_state(const std::string& txn_id, SendState state) {
    Entry* e = find_local(txn_id);
    if (!e) return {};
    if (state.kind == SendState::Kind::sent && !state.event_id.empty()) {
        e->event_id = state.event_id;
        // The remote echo may have come first (sync raced the send answer): it is the item now.
        for (std::size_t i = 0; i < remote_.size(); ++i) {
            if (remote_[i].event_id != state.event_id) continue;
            // The received entry takes the echo's item id, giving up the one it got on arrival.
            // The view thus keeps the echo's item, and the duplicate disappears.
            remote_[i].item_id = e->item_id;
            remote_[i].txn_id = e->txn_id;
            // `e` points into local_ and is invalid after this erase, hence the immediate return.
            local_.erase(local_.begin() + (e - local_.data()));
            return rebuild();
        }
    }
    e->send_state = std::move(state);
    return rebuild();
}

ChangeBatch TimelineModel::set_upload_progress(const std::string& txn_id, std::uint64_t done,
                                               std::uint64_t total) {
    Entry* e = find_local(txn_id);
    // Progress that comes in after the state has moved on is dropped. The done count is capped at
    // the total, so 120 of 100 is stored as 100 of 100.
    if (!e || e->send_state->kind != SendState::Kind::not_sent) return {};
    e->send_state->upload_done = std::min(done, total);
    e->send_state->upload_total = total;
    return rebuild();
}

ChangeBatch TimelineModel::replace_local_content(const std::string& txn_id, const json& content) {
    Entry* e = find_local(txn_id);
    if (!e) return {};
    // The echo and the event made from it each hold the content, and both must change together.
    e->echo.content = content;
    e->event["content"] = content;
    return rebuild();
}

ChangeBatch TimelineModel::remove_local_echo(const std::string& txn_id) {
    auto before = local_.size();
    std::erase_if(local_, [&](const Entry& e) { return e.txn_id == txn_id; });
    if (local_.size() == before) return {};
    return rebuild();
}

ChangeBatch TimelineModel::set_receipt(const std::string& user_id, const std::string& event_id,
                                       std::int64_t timestamp) {
    auto it = receipts_.find(user_id);
    if (it != receipts_.end()) {
        auto now = remote_position(it->second.event_id);
        auto next = remote_position(event_id);
        // A receipt moves back only if both events are loaded and the new one is older: from
        // position 5 to 3 is ignored. If either is not loaded the order is unknown and the new
        // receipt is taken. A repeat for the same event is ignored even with another timestamp.
        if (it->second.event_id == event_id || (now && next && *next < *now)) return {};
    }
    receipts_[user_id] = {event_id, timestamp};
    return rebuild();
}

ChangeBatch TimelineModel::set_profile(const std::string& user_id, Profile profile) {
    // The lookup creates an entry, so a user given an empty profile still has one afterwards,
    // although no batch results.
    auto& slot = profiles_[user_id];
    if (slot == profile) return {};
    slot = std::move(profile);
    return rebuild();
}

ChangeBatch TimelineModel::set_profiles(std::vector<std::pair<std::string, Profile>> profiles) {
    bool changed = false;
    for (auto& [user, profile] : profiles) {
        auto& slot = profiles_[user];
        if (slot == profile) continue;
        slot = std::move(profile);
        changed = true;
    }
    // One rebuild serves the whole list. If a user occurs twice, the later profile stays.
    return changed ? rebuild() : ChangeBatch{};
}

ChangeBatch TimelineModel::set_fully_read(const std::string& event_id) {
    if (fully_read_ == event_id) return {};
    fully_read_ = event_id;
    return rebuild();
}

ChangeBatch TimelineModel::set_start_reached(bool reached) {
    if (start_reached_ == reached) return {};
    start_reached_ = reached;
    return rebuild();
}

ChangeBatch TimelineModel::add_related_event(const json& event) {
    std::string id = string_at(event, "event_id");
    if (id.empty()) return {};
    // Replaces an earlier copy with the same id. Related events stay out of remote_, so they have
    // no position in the timeline.
    related_[id] = event;
    return rebuild();
}

ChangeBatch TimelineModel::rebuild() {
    detail::BuildInput in;
    in.entries.reserve(remote_.size() + local_.size());
    // The input holds pointers to the entries and maps, so none of them may change until
    // build_items returns. Remote entries must come before local ones.
    for (const Entry& e : remote_) in.entries.push_back(&e);
    for (const Entry& e : local_) in.entries.push_back(&e);
    in.options = &options_;
    in.receipts = &receipts_;
    in.profiles = &profiles_;
    in.related = &related_;
    in.fully_read = fully_read_;
    in.start_reached = start_reached_;
    std::vector<TimelineItem> next = detail::build_items(in);
    ChangeBatch batch = diff_items(items_, next);
    // Stored only after the diff, which needs the old list. Pointers handed out by find_item and
    // find_by_event_id are dead from here on.
    items_ = std::move(next);
    return batch;
}

const EventItem* TimelineModel::find_item(const std::string& item_id) const {
    for (const auto& item : items_)
        if (item.id == item_id) return item.event();
    return nullptr;
}

const TimelineItem* TimelineModel::find_by_event_id(const std::string& event_id) const {
    for (const auto& item : items_)
        if (const EventItem* e = item.event(); e && e->event_id == event_id) return &item;
    return nullptr;
}

bool TimelineModel::is_loaded(const std::string& event_id) const {
    return remote_position(event_id).has_value();
}

std::optional<std::string> TimelineModel::latest_event_id() const {
    // Entries without an event id are passed over, and local echoes are not considered.
    for (auto it = remote_.rbegin(); it != remote_.rend(); ++it)
        if (it->event_id) return it->event_id;
    return std::nullopt;
}

std::optional<std::string> TimelineModel::oldest_event_id() const {
    for (const Entry& e : remote_)
        if (e.event_id) return e.event_id;
    return std::nullopt;
}

std::string TimelineModel::oldest_event_type() const {
    return remote_.empty() ? std::string() : string_at(remote_.front().event, "type");
}

bool TimelineModel::receipt_moves_forward(const std::string& event_id) const {
    auto target = remote_position(event_id);
    if (!target) return false;
    std::optional<std::size_t> now;
    if (auto it = receipts_.find(options_.own_user_id); it != receipts_.end())
        now = remote_position(it->second.event_id);
    // Sending an event counts as having read up to it.
    for (std::size_t i = remote_.size(); i-- > 0;) {
        // Only our newest event matters, so the search ends at the first one found. With a receipt
        // at 4 and our last event at 7, a target at 6 does not move forward but one at 8 does.
        if (string_at(remote_[i].event, "sender") != options_.own_user_id) continue;
        if (!now || i > *now) now = i;
        break;
    }
    // With neither a receipt position nor an event of ours loaded, any loaded target moves
    // forward.
    return !now || *target > *now;
}

std::vector<std::string> TimelineModel::missing_reply_targets() const {
    std::vector<std::string> out;
    for (const auto& item : items_) {
        const EventItem* e = item.event();
        // Reads the built items, so only replies that are shown ask for their target, each target
        // once.
        if (e && e->reply && !e->reply->event &&
            std::find(out.begin(), out.end(), e->reply->event_id) == out.end())
            out.push_back(e->reply->event_id);
    }
    return out;
}

std::vector<std::string> TimelineModel::undecryptable_event_ids() const {
    std::vector<std::string> out;
    for (const Entry& e : remote_)
        if (e.event_id && string_at(e.event, "type") == "m.room.encrypted") out.push_back(*e.event_id);
    return out;
}

const LocalEcho* TimelineModel::find_local_echo(const std::string& txn_id) const {
    for (const Entry& e : local_)
        if (e.txn_id == txn_id) return &e.echo;
    return nullptr;
}

// The pointer leads into remote_ and lasts only until the next change, so copy the event to use it
// later.
const json* TimelineModel::event_json(const std::string& event_id) const {
    for (const Entry& e : remote_)
        if (e.event_id == event_id) return &e.event;
    return nullptr;
}

std::optional<Decryption> TimelineModel::decryption_of(const std::string& event_id) const {
    for (const Entry& e : remote_)
        if (e.event_id == event_id) return e.decryption;
    // An event that is not loaded and one without decryption data give the same empty answer.
    return std::nullopt;
}

}  // namespace drelt::matrix::timeline
