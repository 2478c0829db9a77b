/*
 * Keeps each room's timeline as rows of events and gaps, ordered by an integer position that may
 * be negative. Appending numbers upward from the highest position, prepending fits a batch below
 * the lowest, and filling a gap shifts the later rows up. Ids, JSON and gap tokens are stored
 * sealed, so events are looked up by a keyed hash of room and event id. The public methods hold
 * the core's mutex, and writes made of several statements run in a savepoint, so an early error
 * return undoes the partial work.
 */
#include "drelt/matrix/store/event_cache.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "rows.hpp"

namespace drelt::matrix::store {
using namespace detail;

namespace {

// Gap rows are sealed under another table name, so an event row cannot be turned into a gap or back.
constexpr const char* kEvents = "events";
constexpr const char* kGaps = "gaps";

// The room id is hashed in with the event id, so one event id in two rooms gives two keys. That
// matters because the key column is unique across the whole table.
Digest event_key(const Core& core, std::string_view room_id, std::string_view event_id) {
    return core.key.index("event", {room_id, event_id});
}

// An event row's sealed value: id, JSON and verdict (empty when it came in the clear).
Bytes seal_event(const Core& core, const Digest& room, const Digest& key, std::string_view event_id,
                 std::string_view json, const std::optional<Decryption>& decryption) {
    const std::string verdict = decryption ? to_text(*decryption) : std::string();
    // The seal is bound to the room and the key but not to the position, which lets fill_gap()
    // move rows with a plain UPDATE and no resealing.
    return seal_fields(core, row_aad(kEvents, {room, key}), {event_id, json, verdict});
}

// Relies on fresh() having dropped ids that are already stored, since the unique key column
// refuses a second row with the same key. Positions have no such constraint, so callers must hand
// out free ones.
StoreStatus insert_event(Core& core, const Digest& room, std::int64_t pos, std::string_view room_id,
                         const CachedEvent& e) {
    const Digest key = event_key(core, room_id, e.event_id);
    const Bytes value = seal_event(core, room, key, e.event_id, e.json, e.decryption);
    return done(execute(*core.db, "INSERT INTO events(room, pos, key, gap, value) VALUES(?1, ?2, ?3, 0, ?4)",
                        room, pos, key, value));
}

StoreStatus insert_gap(Core& core, const Digest& room, std::int64_t pos, std::string_view token) {
    // A gap has no id of its own: a random key keeps the row unique and its seal bound to it.
    Digest key{};
    random_bytes(key);
    const Bytes value = seal_fields(core, row_aad(kGaps, {room, key}), {token});
    return done(execute(*core.db, "INSERT INTO events(room, pos, key, gap, value) VALUES(?1, ?2, ?3, 1, ?4)",
                        room, pos, key, value));
}

// The query needs no room filter, as the key already depends on the room.
StoreResult<bool> cached(Core& core, std::string_view room_id, std::string_view event_id) {
    auto q = prepared(*core.db, "SELECT 1 FROM events WHERE key = ?1", event_key(core, room_id, event_id));
    if (!q) return fail(q.error());
    return q->step();
}

// The events not yet cached in the room, without repeats inside the batch, in their order.
StoreResult<std::vector<const CachedEvent*>> fresh(Core& core, std::string_view room_id,
                                                   std::span<const CachedEvent> events) {
    std::vector<const CachedEvent*> out;
    // These views, like the returned pointers, refer to the caller's events, which must outlive
    // the result.
    std::unordered_set<std::string_view> seen;
    for (const auto& e : events) {
        // The first copy of an id wins: for a, b, a with b already cached, only the first a is
        // returned.
        if (!seen.insert(e.event_id).second) continue;
        auto hit = cached(core, room_id, e.event_id);
        if (!hit) return fail(hit.error());
        if (!*hit) out.push_back(&e);
    }
    return out;
}

// The highest (or lowest) position in the room, if it holds any item.
StoreResult<std::optional<std::int64_t>> edge(Core& core, const Digest& room, bool newest) {
    auto q = prepared(*core.db,
                      newest ? "SELECT max(pos) FROM events WHERE room = ?1"
                             : "SELECT min(pos) FROM events WHERE room = ?1",
                      room);
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    // An aggregate without GROUP BY answers one row even when nothing matches, so an empty room
    // shows up as a NULL, not as a missing row.
    if (!*row || q->is_null(0)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(q->int64(0));
}

StoreResult<TimelineItem> read_item(const Core& core, const Digest& room, const Query& q) {
    // Columns: pos, gap, key, value.
    auto key = to_digest(q.blob(2));
    if (!key) return fail(key.error());
    // The flag selects both the table name used for the seal and the field count to expect, so it
    // must be known before the value is opened.
    const bool gap = q.int64(1) != 0;
    // Event rows written before verdicts were kept have two fields.
    auto fields = gap ? open_fields(core, row_aad(kGaps, {room, *key}), q.blob(3), 1)
                      : open_fields(core, row_aad(kEvents, {room, *key}), q.blob(3), 2, 3);
    if (!fields) return fail(fields.error());
    TimelineItem item{.position = q.int64(0)};
    if (gap) {
        item.entry = Gap{std::move((*fields)[0])};
    } else {
        std::optional<Decryption> decryption;
        if (fields->size() == 3) decryption = decryption_from_text((*fields)[2]);
        item.entry = CachedEvent{std::move((*fields)[0]), std::move((*fields)[1]), decryption};
    }
    return item;
}

}  // namespace

StoreResult<std::size_t> EventCache::append(std::string_view room_id, std::span<const CachedEvent> events) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    // Opened before the lookups, so that the duplicate check, the highest position and the inserts
    // belong to one transaction.
    auto sp = Savepoint::begin(*core_.db);
    if (!sp) return fail(sp.error());
    auto todo = fresh(core_, room_id, events);
    if (!todo) return fail(todo.error());
    auto last = edge(core_, room, true);
    if (!last) return fail(last.error());
    // With a highest position of 7, two new events get 8 and 9; an empty room starts at 0.
    std::int64_t pos = last->has_value() ? **last + 1 : 0;
    for (const CachedEvent* e : *todo) {
        if (auto s = insert_event(core_, room, pos++, room_id, *e); !s) return fail(s.error());
    }
    if (auto s = sp->commit(); !s) return fail(s.error());
    // Counts the rows added, which is less than the batch size when ids were repeated or already
    // cached.
    return todo->size();
}

// A gap takes the next position just as an event would, and the position returned is what
// fill_gap() needs to find it. Tokens are not compared, so two calls with the same token leave two
// gaps.
StoreResult<std::int64_t> EventCache::append_gap(std::string_view room_id, std::string_view token) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    auto sp = Savepoint::begin(*core_.db);
    if (!sp) return fail(sp.error());
    auto last = edge(core_, room, true);
    if (!last) return fail(last.error());
    const std::int64_t pos = last->has_value() ? **last + 1 : 0;
    if (auto s = insert_gap(core_, room, pos, token); !s) return fail(s.error());
    if (auto s = sp->commit(); !s) return fail(s.error());
    return pos;
}

StoreResult<std::size_t> EventCache::prepend(std::string_view room_id, std::span<const CachedEvent> events) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    auto sp = Savepoint::begin(*core_.db);
    if (!sp) return fail(sp.error());
    auto todo = fresh(core_, room_id, events);
    if (!todo) return fail(todo.error());
    auto first = edge(core_, room, false);
    if (!first) return fail(first.error());
    // The batch keeps its order and ends just below the lowest position: with a lowest of 0, three
    // new events get -3, -2 and -1. The size must be that of the filtered list, or skipped
    // duplicates would leave unused positions.
    std::int64_t pos = (first->has_value() ? **first : 0) - static_cast<std::int64_t>(todo->size());
    for (const CachedEvent* e : *todo) {
        if (auto s = insert_event(core_, room, pos++, room_id, *e); !s) return fail(s.error());
    }
    if (auto s = sp->commit(); !s) return fail(s.error());
    return todo->size();
}

// Replaces the gap at the position with the events, preceded by a new gap when a remaining token
// is given. The deletion comes first, but any later error rolls it back and the gap is still
// there.
StoreResult<bool> EventCache::fill_gap(std::string_view room_id, std::int64_t position,
                                       std::span<const CachedEvent> events,
                                       std::optional<std::string_view> remaining) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    auto sp = Savepoint::begin(*core_.db);
    if (!sp) return fail(sp.error());
    auto removed =
        execute(*core_.db, "DELETE FROM events WHERE room = ?1 AND pos = ?2 AND gap = 1", room, position);
    if (!removed) return fail(removed.error());
    // Also the answer when an event sits at this position: the gap = 1 condition keeps it from
    // being deleted.
    if (*removed == 0) return false;
    auto todo = fresh(core_, room_id, events);
    if (!todo) return fail(todo.error());
    // The removed gap frees one slot. For a gap at 5, three new events and a remaining token, four
    // slots are needed: later rows move up by 3, the token goes to 5 and the events to 6, 7 and 8.
    // With no slots needed, position 5 just stays empty, which does no harm because readers use
    // only the order.
    const auto slots = static_cast<std::int64_t>(todo->size() + (remaining ? 1 : 0));
    // The index on room and pos is not unique, so rows may briefly share a position while the
    // UPDATE runs. Positions that a caller read earlier for rows behind the gap no longer match
    // afterwards.
    if (slots > 1) {
        // Make room: everything after the gap moves up by the number of extra items.
        auto moved = execute(*core_.db, "UPDATE events SET pos = pos + ?3 WHERE room = ?1 AND pos > ?2", room,
                             position, slots - 1);
        if (!moved) return fail(moved.error());
    }
    std::int64_t pos = position;
    // The remaining gap is placed ahead of the events, so what is still missing lies on their
    // older side.
    if (remaining) {
        if (auto s = insert_gap(core_, room, pos++, *remaining); !s) return fail(s.error());
    }
    for (const CachedEvent* e : *todo) {
        if (auto s = insert_event(core_, room, pos++, room_id, *e); !s) return fail(s.error());
    }
    if (auto s = sp->commit(); !s) return fail(s.error());
    return true;
}

// Pages backwards through the timeline: the position of the first item returned is the bound for
// the next older page. With positions 1 to 5, a bound of 5 and a limit of 2, the query reads 4 and
// 3 and the result is 3, 4.
StoreResult<std::vector<TimelineItem>> EventCache::items(std::string_view room_id,
                                                         std::optional<std::int64_t> before,
                                                         std::size_t limit) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    const std::int64_t below = before.value_or(std::numeric_limits<std::int64_t>::max());
    // Without the cap a huge limit would turn negative, and SQLite takes a negative LIMIT as no
    // limit.
    const auto cap =
        static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
    auto q = prepared(*core_.db,
                      "SELECT pos, gap, key, value FROM events WHERE room = ?1 AND pos < ?2 "
                      "ORDER BY pos DESC LIMIT ?3",
                      room, below, cap);
    if (!q) return fail(q.error());
    std::vector<TimelineItem> out;
    for (;;) {
        auto row = q->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto item = read_item(core_, room, *q);
        // One row that does not open fails the whole call; it is not skipped.
        if (!item) return fail(item.error());
        out.push_back(std::move(*item));
    }
    // The query runs newest first so that LIMIT keeps the items nearest the bound; the result is
    // in timeline order.
    std::reverse(out.begin(), out.end());
    return out;
}

StoreResult<std::optional<TimelineItem>> EventCache::find(std::string_view room_id,
                                                          std::string_view event_id) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    auto q = prepared(*core_.db, "SELECT pos, gap, key, value FROM events WHERE key = ?1 AND gap = 0",
                      event_key(core_, room_id, event_id));
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<TimelineItem>();
    auto item = read_item(core_, room, *q);
    if (!item) return fail(item.error());
    return std::optional<TimelineItem>(std::move(*item));
}

// Rewrites the sealed value of an event that is already cached; its position and key stay, so the
// order does not change. An unknown id is not inserted and gives false.
StoreResult<bool> EventCache::replace_event(std::string_view room_id, std::string_view event_id,
                                            std::string_view json, const std::optional<Decryption>& decryption) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    const Digest key = event_key(core_, room_id, event_id);
    // Sealed for the same room and key as the stored row, since read_item() opens it with those.
    const Bytes value = seal_event(core_, room, key, event_id, json, decryption);
    auto changed = execute(*core_.db, "UPDATE events SET value = ?2 WHERE key = ?1 AND gap = 0", key, value);
    if (!changed) return fail(changed.error());
    return *changed > 0;
}

// Removes gaps along with events, so the next append() starts again at 0.
StoreStatus EventCache::clear(std::string_view room_id) {
    Guard g(core_.mutex);
    return done(execute(*core_.db, "DELETE FROM events WHERE room = ?1", core_.room_hash(room_id)));
}

}  // namespace drelt::matrix::store
