// rooms.join and rooms.leave: the summary, state, timeline (into the event cache with its gaps),
// receipts, typing and room account data of one room.
#include <algorithm>

#include "../room/json_read.hpp"
#include "drelt/matrix/room/latest_event.hpp"
#include "drelt/matrix/room/room_state.hpp"
#include "work.hpp"

namespace drelt::matrix::sync::detail {
using room::detail::arr;
using room::detail::field;
using room::detail::flag;
using room::detail::is_state_event;
using room::detail::obj;
using room::detail::opt_int;
using room::detail::opt_str;
using room::detail::str;

namespace {

// What one room's pass carries between its steps. The flags gather work that process_room does
// once at the end, however many events asked for it. `change` refers to the last element of
// w.out.rooms, so nothing may be appended there while the pass runs.
struct RoomPass {
    Work& w;
    const std::string& room_id;
    room::RoomInfo& info;
    RoomChange& change;
    bool names_dirty = false;
    bool latest_dirty = false;
    bool recount = false;
    std::vector<std::string> member_users;
};

// Returns whether a usable key was present, not whether a value differs, so a repeated summary
// also leads to a new room name. A key that is missing leaves the value in `info` as it was.
bool apply_summary(room::RoomInfo& info, const json& summary) {
    bool changed = false;
    if (const json* heroes = field(summary, "m.heroes"); heroes && heroes->is_array()) {
        // The heroes get empty names and avatars here; refresh_room_name fills them from the
        // stored member events later in the pass.
        std::vector<room::Hero> next;
        for (const auto& h : *heroes)
            if (h.is_string()) next.push_back(room::Hero{h.get<std::string>(), {}, {}});
        info.heroes = std::move(next);
        changed = true;
    }
    if (auto n = opt_int(summary, "m.joined_member_count")) info.joined_count = *n, changed = true;
    if (auto n = opt_int(summary, "m.invited_member_count")) info.invited_count = *n, changed = true;
    return changed;
}

// Writes the event to the store before it touches the RoomInfo. refresh_room_name and
// fill_sender_profile read member events back from the store, so they see what this answer
// brought. An event without a type is skipped and counts as success.
store::StoreStatus put_state(RoomPass& p, const json& event) {
    const std::string type = str(event, "type");
    if (type.empty()) return {};
    if (auto s = p.w.store.state().put_state(p.room_id, type, str(event, "state_key"), event.dump()); !s)
        return s;
    if (room::apply_state_event(p.info, event, p.w.ctx.own_user_id)) p.names_dirty = true;
    // Collected for the members-changed hook. A user with two member events in one answer is
    // listed twice.
    if (type == "m.room.member") p.member_users.push_back(str(event, "state_key"));
    return {};
}

// What a redacted event keeps: who, when, where, and for a membership the membership itself.
json redacted_form(const json& event, const json& redaction) {
    // Builds a new object instead of deleting from the old one, so a key that is not listed here
    // is dropped. A listed key the event lacks stays absent rather than becoming null, so a
    // redacted message does not gain a state_key.
    json out = json::object();
    for (const char* key : {"event_id", "type", "room_id", "sender", "state_key", "origin_server_ts"})
        if (const json* v = field(event, key)) out[key] = *v;
    // For a member event with {"membership": "join", "displayname": "Anna"} the content left is
    // {"membership": "join"}; for other types it is {}.
    json content = json::object();
    if (str(event, "type") == "m.room.member")
        if (const json* m = field(obj(event, "content"), "membership")) content["membership"] = *m;
    out["content"] = content;
    out["unsigned"] = {{"redacted_because", redaction}};
    return out;
}

// Newer room versions carry `redacts` inside the content, older ones at the top level. The content
// is asked first.
std::string redaction_target(const json& redaction) {
    if (auto id = opt_str(obj(redaction, "content"), "redacts")) return *id;
    return str(redaction, "redacts");
}

// Runs for the timeline events in their order, so the last one that qualifies ends up as the
// latest. Redactions and edits return early: they alter the latest event in place when they aim at
// it, but neither take its place nor move the room's recency.
void follow_latest(RoomPass& p, const json& event) {
    auto& latest = p.info.latest;
    if (str(event, "type") == "m.room.redaction") {
        if (latest && latest->event_id == redaction_target(event)) {
            latest->redacted = true;
            latest->content = json::object();
            p.latest_dirty = true;
        }
        return;
    }
    if (auto target = room::edit_target(event)) {
        const json& replacement = obj(obj(event, "content"), "m.new_content");
        // An edit counts when it comes from the sender of the event it replaces. One that aims at
        // an older event than the latest changes nothing here.
        if (latest && latest->event_id == *target && str(event, "sender") == latest->sender &&
            !replacement.empty()) {
            latest->content = replacement;
            latest->edited = true;
            p.latest_dirty = true;
        }
        return;
    }
    if (room::can_be_latest(event)) {
        latest = room::latest_from_event(event);
        p.latest_dirty = true;
    }
    if (room::bumps_recency(event, p.w.ctx.own_user_id)) {
        const std::int64_t ts = opt_int(event, "origin_server_ts").value_or(0);
        // The stamp does not go backwards: with 500 stored, events at 400 and 700 leave 700. A
        // missing timestamp counts as 0, so it can set the stamp of a room that has none but not
        // replace a positive one.
        if (!p.info.recency_stamp || ts > *p.info.recency_stamp) p.info.recency_stamp = ts;
    }
}

// Returns the clear form if there is one, else the event as it came, so the caller needs no
// separate path for a failed decryption.
ReceivedEvent decrypted(RoomPass& p, const json& event) {
    const auto* hooks = p.w.ctx.e2ee;
    if (str(event, "type") != "m.room.encrypted" || !hooks) return {event, {}};
    // The bulk results are found by the address of the event, so the caller has to pass the
    // element it iterates over; a copy would not match. An entry without a value means the bulk
    // pass tried and failed, and the single hook is not asked again. The result is moved out, so
    // an event can be looked up once.
    if (auto it = p.w.decrypted.find(&event); it != p.w.decrypted.end()) {
        if (it->second) return std::move(*it->second);
        return {event, {}};
    }
    if (!hooks->decrypt_room_event) return {event, {}};
    if (auto clear = hooks->decrypt_room_event(p.room_id, event)) return std::move(*clear);
    return {event, {}};
}

// A limited timeline left events out before its first one, unless that one is cached already (the same
// answer twice, as a server's response cache can give it).
store::StoreStatus record_gap(RoomPass& p, const json& timeline) {
    if (!flag(timeline, "limited")) return {};
    auto prev = opt_str(timeline, "prev_batch");
    if (!prev || prev->empty()) return {};
    auto& cache = p.w.store.events();
    const json& events = arr(timeline, "events");
    // With no events at all there is nothing to compare with the cache, and the gap is recorded.
    if (!events.empty()) {
        auto first = cache.find(p.room_id, str(events[0], "event_id"));
        if (!first) return fail(first.error());
        if (*first) return {};
    }
    // Has to come before process_timeline appends the batch, so the gap lies between the events
    // cached earlier and the new ones.
    if (auto s = cache.append_gap(p.room_id, *prev); !s) return fail(s.error());
    return {};
}

// Records the gap, then walks the events once, appends them in one batch and applies the
// redactions last. A store failure at any step is returned at once and ends the pass.
store::StoreStatus process_timeline(RoomPass& p, const json& timeline) {
    auto& cache = p.w.store.events();
    if (auto s = record_gap(p, timeline); !s) return s;
    std::vector<store::CachedEvent> batch;
    std::vector<json> redactions;
    for (const auto& raw : arr(timeline, "events")) {
        // What is no event at all reaches no handler.
        if (!raw.is_object()) continue;
        // Decrypted before anything else looks at it, so state handling, the latest event, the
        // cache and the handlers all work on the same form.
        auto [event, decryption] = decrypted(p, raw);
        if (is_state_event(event))
            if (auto s = put_state(p, event); !s) return s;
        // Copied, because the event itself is moved into the outcome at the end of this round.
        if (str(event, "type") == "m.room.redaction") redactions.push_back(event);
        follow_latest(p, event);
        // An event without an id cannot be found again in the cache, so it is not stored, but it
        // still reaches the timeline handlers below.
        if (auto id = str(event, "event_id"); !id.empty()) batch.push_back({id, event.dump(), decryption});
        p.w.out.timeline.push_back(TimelineEvent{p.room_id, std::move(event), decryption});
    }
    auto added = cache.append(p.room_id, batch);
    if (!added) return fail(added.error());
    p.change.new_events = *added;
    if (*added > 0) p.recount = true;

    // After the append, so a redaction of an event of the same answer finds it.
    for (const auto& r : redactions) {
        const std::string target = redaction_target(r);
        auto found = cache.find(p.room_id, target);
        if (!found) return fail(found.error());
        // The target may be older than what the cache holds; then there is nothing to rewrite. The
        // check below also skips an entry that is not an event.
        if (!*found) continue;
        const auto* ev = std::get_if<store::CachedEvent>(&(*found)->entry);
        if (!ev) continue;
        json original = json::parse(ev->json, nullptr, false);
        if (auto s = cache.replace_event(p.room_id, target, redacted_form(original, r).dump()); !s)
            return fail(s.error());
        // The count was made with the old content, and a redacted event may no longer count.
        p.recount = true;
    }
    return {};
}

store::StoreStatus process_ephemeral(RoomPass& p, const json& ephemeral) {
    for (const auto& event : arr(ephemeral, "events")) {
        const std::string type = str(event, "type");
        if (type == "m.typing") {
            std::vector<std::string> users;
            for (const auto& u : arr(obj(event, "content"), "user_ids"))
                if (u.is_string() && u.get<std::string>() != p.w.ctx.own_user_id)
                    users.push_back(u.get<std::string>());
            // An m.typing event carries the whole list of those typing, so it replaces the
            // previous one, and an empty list means nobody else types.
            p.change.typing = std::move(users);
        } else if (type == "m.receipt") {
            // The raw content goes out before it is applied, so receipt handlers get it even when
            // apply reports no users.
            if (obj(event, "content").is_object()) p.w.out.receipts.emplace_back(p.room_id, obj(event, "content"));
            auto receipts = p.w.receipts_of(p.room_id);
            if (!receipts) return fail(receipts.error());
            auto users = (*receipts)->apply(obj(event, "content"));
            if (users.empty()) continue;
            p.change.receipts_changed = true;
            p.w.receipts_dirty[p.room_id] = true;
            // The user's own receipt moves the point up to which things are read. Receipts of
            // others have to be saved but leave the unread count alone.
            if (std::find(users.begin(), users.end(), p.w.ctx.own_user_id) != users.end()) p.recount = true;
        }
    }
    return {};
}

// Stored under the room's id; process_account_data uses an empty id for the account-wide events.
store::StoreStatus process_room_account_data(RoomPass& p, const json& account_data) {
    for (const auto& event : arr(account_data, "events")) {
        const std::string type = str(event, "type");
        if (type.empty()) continue;
        if (auto s = p.w.store.state().put_account_data(p.room_id, type, obj(event, "content").dump()); !s)
            return s;
    }
    return {};
}

// Counts afresh from the event cache instead of adding to the old number, so it has to run after
// the new events, the redactions and the receipts of the answer are in.
store::StoreStatus recount_unread(RoomPass& p) {
    auto receipts = p.w.receipts_of(p.room_id);
    if (!receipts) return fail(receipts.error());
    auto n = count_unread(p.w.store.events(), p.room_id, **receipts, p.w.ctx.own_user_id,
                          p.info.notification_count);
    if (!n) return fail(n.error());
    p.info.unread = *n;
    return {};
}

}  // namespace

// Handles one room of the join or leave section. State comes before the timeline, as it describes
// the room before the first timeline event. The name, sender profile and unread count depend on
// several sections and wait until all are applied.
store::StoreStatus process_room(Work& w, const std::string& room_id, const json& room, Section section) {
    bool is_new = false;
    room::RoomInfo& info = w.info(room_id, is_new);
    // Read before the section overwrites it, so the end of the pass can tell whether the
    // membership changed.
    const room::Membership before = info.membership;
    w.out.rooms.push_back(RoomChange{room_id});
    RoomChange& change = w.out.rooms.back();
    change.is_new = is_new;
    RoomPass p{w, room_id, info, change};

    info.membership = section == Section::joined ? room::Membership::join : room::Membership::leave;
    if (section == Section::joined) info.inviter.clear();
    // apply_summary stands first on purpose: with `is_new ||` in front, a new room would skip its
    // summary.
    p.names_dirty = apply_summary(info, obj(room, "summary")) || is_new;

    const json& counts = obj(room, "unread_notifications");
    // A count the answer leaves out keeps its last value.
    if (auto n = opt_int(counts, "notification_count"))
        info.notification_count = static_cast<std::uint64_t>(*n);
    if (auto n = opt_int(counts, "highlight_count")) info.highlight_count = static_cast<std::uint64_t>(*n);

    // The state section carries full state on a join, so the encryption state is known from then on.
    if (section == Section::joined && is_new) info.encryption_known = true;
    for (const auto& event : arr(obj(room, "state"), "events"))
        if (auto s = put_state(p, event); !s) return s;
    if (auto s = process_timeline(p, obj(room, "timeline")); !s) return s;
    // A leave answer names the own leave or ban in its state or timeline; kicks come the same way.
    if (section == Section::left && info.membership == room::Membership::join)
        info.membership = room::Membership::leave;
    if (auto s = process_ephemeral(p, obj(room, "ephemeral")); !s) return s;
    if (auto s = process_room_account_data(p, obj(room, "account_data")); !s) return s;

    // Waits until the state is stored, because the sender's member event may have come with this
    // same answer.
    if (p.latest_dirty && info.latest)
        if (auto s = fill_sender_profile(w, room_id, *info.latest); !s) return s;
    if (p.names_dirty)
        if (auto s = refresh_room_name(w, info); !s) return s;
    if (p.recount || is_new)
        if (auto s = recount_unread(p); !s) return s;

    change.membership = info.membership;
    change.membership_changed = is_new || before != info.membership;
    // Asked after state and timeline, so a room whose encryption was turned on in this answer
    // already reports its members.
    if (info.is_encrypted() && !p.member_users.empty())
        w.out.member_changes.emplace_back(room_id, p.member_users);
    return {};
}

}  // namespace drelt::matrix::sync::detail
