/*
 * Keeps outgoing events in one table until they are removed. Room and transaction id are stored as
 * digests for lookup, the status in the clear, and the ids, event type and content together in one
 * sealed value. Reads go by ascending row id. Because the status is outside the seal, it can be
 * changed without opening the value. Each public method holds the core's mutex while it works on
 * the database.
 */
#include "drelt/matrix/store/send_queue_store.hpp"

#include "rows.hpp"

namespace drelt::matrix::store {
using namespace detail;

namespace {

// The room id is part of the key, so the same transaction id in two rooms names two entries.
Digest entry_key(const Core& core, std::string_view room_id, std::string_view txn_id) {
    return core.key.index("send", {room_id, txn_id});
}

// Steps the query to its end. One damaged row fails the whole read, and the entries gathered
// before it are dropped.
StoreResult<std::vector<QueuedEvent>> read_all(const Core& core, Query& q) {
    // Columns: id, room, key, status, value.
    std::vector<QueuedEvent> out;
    for (;;) {
        auto row = q.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // The associated data is rebuilt from the row's own digests, because a read over all rooms
        // learns the ids only once the value is open. If either column was altered, the value no
        // longer opens.
        auto room = to_digest(q.blob(1));
        if (!room) return fail(room.error());
        auto key = to_digest(q.blob(2));
        if (!key) return fail(key.error());
        auto fields = open_fields(core, row_aad("send_queue", {*room, *key}), q.blob(4), 4);
        if (!fields) return fail(fields.error());
        const std::int64_t status = q.int64(3);
        // The seal does not cover the status column, so its range is checked before the cast to
        // the enum; `failed` is taken as the highest value.
        if (status < 0 || status > static_cast<std::int64_t>(SendStatus::failed)) {
            return store_fail(StoreErrorKind::corrupt, "a queued send has an unknown status");
        }
        auto& f = *fields;
        out.push_back(QueuedEvent{q.int64(0), std::move(f[0]), std::move(f[1]), std::move(f[2]),
                                  std::move(f[3]), static_cast<SendStatus>(status)});
    }
    return out;
}

}  // namespace

StoreResult<std::int64_t> SendQueueStore::enqueue(std::string_view room_id, std::string_view txn_id,
                                                  std::string_view event_type, std::string_view content) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    const Digest key = entry_key(core_, room_id, txn_id);
    const Bytes value =
        seal_fields(core_, row_aad("send_queue", {room, key}), {room_id, txn_id, event_type, content});
    auto n = execute(*core_.db, "INSERT INTO send_queue(room, key, status, value) VALUES(?1, ?2, ?3, ?4)",
                     room, key, static_cast<std::int64_t>(SendStatus::queued), value);
    if (!n) return fail(n.error());
    // SQLite keeps this id per connection, so it is read while the guard is still held; another
    // insert in between would replace it.
    return sqlite3_last_insert_rowid(core_.db->handle());
}

StoreResult<std::vector<QueuedEvent>> SendQueueStore::pending(std::string_view room_id) {
    Guard g(core_.mutex);
    auto q =
        prepared(*core_.db, "SELECT id, room, key, status, value FROM send_queue WHERE room = ?1 ORDER BY id",
                 core_.room_hash(room_id));
    if (!q) return fail(q.error());
    return read_all(core_, *q);
}

StoreResult<std::vector<QueuedEvent>> SendQueueStore::all() {
    Guard g(core_.mutex);
    auto q = core_.db->query("SELECT id, room, key, status, value FROM send_queue ORDER BY id");
    if (!q) return fail(q.error());
    return read_all(core_, *q);
}

StoreResult<bool> SendQueueStore::set_status(std::string_view room_id, std::string_view txn_id,
                                             SendStatus status) {
    Guard g(core_.mutex);
    auto n = execute(*core_.db, "UPDATE send_queue SET status = ?2 WHERE key = ?1",
                     entry_key(core_, room_id, txn_id), static_cast<std::int64_t>(status));
    if (!n) return fail(n.error());
    // SQLite counts a matched row as changed even when the status was the same already, so false
    // means that no such entry exists.
    return *n > 0;
}

StoreResult<bool> SendQueueStore::replace_content(std::string_view room_id, std::string_view txn_id,
                                                  std::string_view content) {
    Guard g(core_.mutex);
    const Digest room = core_.room_hash(room_id);
    const Digest key = entry_key(core_, room_id, txn_id);
    // The read and the write belong to one savepoint, and only the path that wrote a new value
    // commits it.
    auto sp = Savepoint::begin(*core_.db);
    if (!sp) return fail(sp.error());
    auto blob = fetch_blob(*core_.db, "SELECT value FROM send_queue WHERE key = ?1", key);
    if (!blob) return fail(blob.error());
    if (!*blob) return false;
    auto fields = open_fields(core_, row_aad("send_queue", {room, key}), **blob, 4);
    if (!fields) return fail(fields.error());
    // The fields share one seal, so changing the content means sealing all four again. The event
    // type is carried over from field 2 of the old value. Status and row id stay as they are, so
    // the entry keeps its place in the queue.
    const Bytes value =
        seal_fields(core_, row_aad("send_queue", {room, key}), {room_id, txn_id, (*fields)[2], content});
    auto n = execute(*core_.db, "UPDATE send_queue SET value = ?2 WHERE key = ?1", key, value);
    if (!n) return fail(n.error());
    if (auto s = sp->commit(); !s) return fail(s.error());
    return true;
}

StoreResult<bool> SendQueueStore::remove(std::string_view room_id, std::string_view txn_id) {
    Guard g(core_.mutex);
    auto n = execute(*core_.db, "DELETE FROM send_queue WHERE key = ?1", entry_key(core_, room_id, txn_id));
    if (!n) return fail(n.error());
    return *n > 0;
}

// Puts every entry marked as sending back to queued, in all rooms, and answers how many there
// were. It cannot tell an interrupted send from a running one, so it belongs where no send is in
// progress.
StoreResult<std::int64_t> SendQueueStore::requeue_sending() {
    Guard g(core_.mutex);
    return execute(*core_.db, "UPDATE send_queue SET status = ?1 WHERE status = ?2",
                   static_cast<std::int64_t>(SendStatus::queued),
                   static_cast<std::int64_t>(SendStatus::sending));
}

}  // namespace drelt::matrix::store
