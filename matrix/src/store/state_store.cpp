/*
 * Stores room summaries, state events, account data and named values, each in a table of its own.
 * Rows are found by digests of their ids, while the readable parts sit in a sealed value tied to
 * those digests. Each put has a matching read that must rebuild the same digests and expect the
 * same number of fields in the same order. The puts replace the value of an existing row, and each
 * method holds the core's mutex throughout.
 */
#include "drelt/matrix/store/state_store.hpp"

#include <algorithm>

#include "rows.hpp"

namespace drelt::matrix::store {
using namespace detail;

namespace {

// Opens a single-field value found by one lookup key.
StoreResult<std::optional<std::string>> open_one(const Core& core,
                                                 const StoreResult<std::optional<Bytes>>& blob,
                                                 const std::string& aad, std::size_t field,
                                                 std::size_t count) {
    // Callers hand in the lookup's result unchecked. A failed lookup stays an error, a missing row
    // becomes an empty optional, and only a row that was found is opened.
    if (!blob) return fail(blob.error());
    if (!*blob) return std::optional<std::string>();
    // `count` must equal the number of fields the matching put sealed, and `field`, counted from
    // zero, must be below it. A room summary, for example, is field 1 of 2.
    auto fields = open_fields(core, aad, **blob, count);
    if (!fields) return fail(fields.error());
    return std::optional<std::string>(std::move((*fields)[field]));
}

}  // namespace

StoreStatus StateStore::put_room(std::string_view room_id, std::string_view summary) {
    Guard g(core_.mutex);
    const Digest key = core_.room_hash(room_id);
    // The room id is sealed next to the summary because the key is only a digest; rooms() gets the
    // id back from here.
    const Bytes value = seal_fields(core_, row_aad("rooms", {key}), {room_id, summary});
    // Updating in place, rather than replacing the row, keeps its id, so a room holds its position
    // in the list from rooms() however often its summary changes.
    return done(execute(*core_.db,
                        "INSERT INTO rooms(key, value) VALUES(?1, ?2) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        key, value));
}

StoreResult<std::optional<std::string>> StateStore::room_summary(std::string_view room_id) {
    Guard g(core_.mutex);
    const Digest key = core_.room_hash(room_id);
    return open_one(core_, fetch_blob(*core_.db, "SELECT value FROM rooms WHERE key = ?1", key),
                    row_aad("rooms", {key}), 1, 2);
}

StoreResult<std::vector<RoomRecord>> StateStore::rooms() {
    Guard g(core_.mutex);
    auto q = core_.db->query("SELECT key, value FROM rooms ORDER BY id");
    if (!q) return fail(q.error());
    std::vector<RoomRecord> out;
    for (;;) {
        auto row = q->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto key = to_digest(q->blob(0));
        if (!key) return fail(key.error());
        // The key read from the row serves as associated data, since the room id is known only
        // after opening.
        auto fields = open_fields(core_, row_aad("rooms", {*key}), q->blob(1), 2);
        if (!fields) return fail(fields.error());
        out.push_back(RoomRecord{std::move((*fields)[0]), std::move((*fields)[1])});
    }
    return out;
}

// Deletes the room's summary, state and account data in one savepoint, so that a failure in a
// later table does not commit the earlier deletions. Its queued sends are not touched.
StoreStatus StateStore::remove_room(std::string_view room_id) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    auto sp = Savepoint::begin(*core_.db);
    if (!sp) return fail(sp.error());
    // One digest fits all three statements: the key of `rooms` and the room columns of the other
    // two hold the same room hash.
    for (const char* sql : {"DELETE FROM rooms WHERE key = ?1", "DELETE FROM state_events WHERE room = ?1",
                            "DELETE FROM account_data WHERE room = ?1"}) {
        if (auto s = done(execute(*core_.db, sql, room)); !s) return s;
    }
    return sp->commit();
}

StoreStatus StateStore::put_state(std::string_view room_id, std::string_view type, std::string_view state_key,
                                  std::string_view event) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    // Each row carries three digests for three uses: `room` lets remove_room find it, `room_type`
    // serves state_of_type, and `key` names the single event. All three go into the associated
    // data, so each reader needs all of them to open the value.
    const Digest room_type = core_.key.index("room-type", {room_id, type});
    const Digest key = core_.key.index("state", {room_id, type, state_key});
    // Room id and type are left out of the value because both readers are given them. The state
    // key is sealed in, as state_of_type could not recover it from a digest.
    const Bytes value =
        seal_fields(core_, row_aad("state_events", {room, room_type, key}), {state_key, event});
    // On conflict only the value changes; the other two digests derive from ids that are also part
    // of the key, so they are the same already.
    return done(execute(*core_.db,
                        "INSERT INTO state_events(key, room, room_type, value) VALUES(?1, ?2, ?3, ?4) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        key, room, room_type, value));
}

StoreResult<std::optional<std::string>> StateStore::state(std::string_view room_id, std::string_view type,
                                                          std::string_view state_key) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    const Digest room_type = core_.key.index("room-type", {room_id, type});
    const Digest key = core_.key.index("state", {room_id, type, state_key});
    return open_one(core_, fetch_blob(*core_.db, "SELECT value FROM state_events WHERE key = ?1", key),
                    row_aad("state_events", {room, room_type, key}), 1, 2);
}

StoreResult<std::vector<StateEntry>> StateStore::state_of_type(std::string_view room_id,
                                                               std::string_view type) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    const Digest room_type = core_.key.index("room-type", {room_id, type});
    auto q = prepared(*core_.db, "SELECT key, value FROM state_events WHERE room_type = ?1", room_type);
    if (!q) return fail(q.error());
    std::vector<StateEntry> out;
    for (;;) {
        auto row = q->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto key = to_digest(q->blob(0));
        if (!key) return fail(key.error());
        // `room` and `room_type` come from the arguments and only the key from the row, so a row
        // filed under the wrong type does not open.
        auto fields = open_fields(core_, row_aad("state_events", {room, room_type, *key}), q->blob(1), 2);
        if (!fields) return fail(fields.error());
        out.push_back(StateEntry{std::move((*fields)[0]), std::move((*fields)[1])});
    }
    // The database cannot sort by state key, which it holds only sealed, so the order is made here
    // after opening.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.state_key < b.state_key; });
    return out;
}

StoreStatus StateStore::put_account_data(std::string_view room_id, std::string_view type,
                                         std::string_view content) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    const Digest key = core_.key.index("account-data", {room_id, type});
    // The content is the only field, so account_data() asks for field 0 of 1. Unlike a room
    // record, the value does not hold its own ids, so a row cannot be listed by name from its
    // value alone.
    const Bytes value = seal_fields(core_, row_aad("account_data", {room, key}), {content});
    return done(execute(*core_.db,
                        "INSERT INTO account_data(key, room, value) VALUES(?1, ?2, ?3) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        key, room, value));
}

StoreResult<std::optional<std::string>> StateStore::account_data(std::string_view room_id,
                                                                 std::string_view type) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    const Digest key = core_.key.index("account-data", {room_id, type});
    return open_one(core_, fetch_blob(*core_.db, "SELECT value FROM account_data WHERE key = ?1", key),
                    row_aad("account_data", {room, key}), 0, 1);
}

// Named values belong to no room: the table has no room column here, and remove_room leaves them
// in place. Writing a name again overwrites its earlier value.
StoreStatus StateStore::put_value(std::string_view name, std::string_view value) {
    Guard g(core_.mutex);
    const Digest key = core_.key.index("value", {name});
    const Bytes sealed = seal_fields(core_, row_aad("kv", {key}), {value});
    return done(execute(*core_.db,
                        "INSERT INTO kv(key, value) VALUES(?1, ?2) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        key, sealed));
}

StoreResult<std::optional<std::string>> StateStore::value(std::string_view name) {
    Guard g(core_.mutex);
    const Digest key = core_.key.index("value", {name});
    // A name that was never stored gives an empty optional, whereas a stored empty string comes
    // back as a present, empty value.
    return open_one(core_, fetch_blob(*core_.db, "SELECT value FROM kv WHERE key = ?1", key),
                    row_aad("kv", {key}), 0, 1);
}

}  // namespace drelt::matrix::store
