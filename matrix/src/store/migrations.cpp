/*
 * Creates the store's tables and brings an existing database up to the newest schema. migrate()
 * reads the recorded version, refuses a database newer than the given steps, and passes each
 * outstanding step to apply(). There the schema change and the new version number are committed
 * together, so the recorded number matches the tables even after a failure.
 */
#include "migrations.hpp"

#include <string>

namespace drelt::matrix::store::detail {
namespace {

// Ids live only inside sealed values; the plain columns hold HMACs and integers for order.
constexpr const char* kVersion1 = R"(
CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE kv(key BLOB PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE rooms(id INTEGER PRIMARY KEY, key BLOB NOT NULL UNIQUE, value BLOB NOT NULL);
CREATE TABLE state_events(key BLOB PRIMARY KEY, room BLOB NOT NULL, room_type BLOB NOT NULL,
                          value BLOB NOT NULL);
CREATE INDEX state_events_by_room ON state_events(room);
CREATE INDEX state_events_by_type ON state_events(room_type);
CREATE TABLE account_data(key BLOB PRIMARY KEY, room BLOB NOT NULL, value BLOB NOT NULL);
CREATE INDEX account_data_by_room ON account_data(room);
CREATE TABLE events(id INTEGER PRIMARY KEY, room BLOB NOT NULL, pos INTEGER NOT NULL,
                    key BLOB NOT NULL UNIQUE, gap INTEGER NOT NULL, value BLOB NOT NULL);
CREATE INDEX events_by_pos ON events(room, pos);
CREATE TABLE crypto(key BLOB PRIMARY KEY, kind BLOB NOT NULL, value BLOB NOT NULL);
CREATE INDEX crypto_by_kind ON crypto(kind);
CREATE TABLE media(key BLOB PRIMARY KEY, size INTEGER NOT NULL, last_used INTEGER NOT NULL,
                   pinned INTEGER NOT NULL, value BLOB NOT NULL);
CREATE INDEX media_by_use ON media(pinned, last_used);
CREATE TABLE send_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, room BLOB NOT NULL, key BLOB NOT NULL UNIQUE,
                        status INTEGER NOT NULL, value BLOB NOT NULL);
CREATE INDEX send_queue_by_room ON send_queue(room, id);
)";

// Versions must ascend, because migrate() takes the last entry as the newest known. Databases
// already at a version skip its step, so a schema change needs a new entry; editing an old one
// reaches new databases only.
constexpr Migration kSteps[] = {
    {1, kVersion1},
};

// The step's SQL must not begin or commit a transaction itself, as it runs inside this one.
StoreStatus apply(Db& db, const Migration& step) {
    // IMMEDIATE takes the write lock at once, so another writer is met here and not halfway
    // through the step.
    if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return s;
    auto undo = [&db, &step](StoreError e) -> StoreStatus {
        // SQLite rolls back by itself on some errors, such as a full disk, and a second ROLLBACK
        // would then fail.
        if (db.in_transaction()) static_cast<void>(db.exec("ROLLBACK"));
        e.cause = "schema step " + std::to_string(step.version) + ": " + e.cause;
        return fail(std::move(e));
    };
    // Version 1 does not create this table, so the first step needs it made here; later steps find
    // it in place.
    if (auto s = db.exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)"); !s) {
        return undo(s.error());
    }
    if (auto s = db.exec(step.sql); !s) return undo(s.error());
    {
        // Deleting before inserting keeps a single row that holds the current version. The blocks
        // end each statement's use before COMMIT.
        auto q = db.query("DELETE FROM schema_version");
        if (!q) return undo(q.error());
        if (auto s = q->run(); !s) return undo(s.error());
    }
    {
        auto q = db.query("INSERT INTO schema_version(version) VALUES(?1)");
        if (!q) return undo(q.error());
        if (auto s = q->bind(1, std::int64_t{step.version}).run(); !s) return undo(s.error());
    }
    // A failed COMMIT can leave the transaction open, so it goes through undo as well.
    if (auto s = db.exec("COMMIT"); !s) return undo(s.error());
    return {};
}

}  // namespace

std::span<const Migration> store_migrations() {
    return kSteps;
}

StoreResult<int> schema_version(Db& db) {
    // Looks for the table first, since preparing a SELECT on a missing table is an error and a new
    // database must answer 0.
    auto exists = db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    if (!exists) return fail(exists.error());
    auto found = exists->step();
    if (!found) return fail(found.error());
    if (!*found) return 0;
    auto q = db.query("SELECT max(version) FROM schema_version");
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    if (!*row || q->is_null(0)) return 0;
    return static_cast<int>(q->int64(0));
}

StoreResult<int> migrate(Db& db, std::span<const Migration> steps) {
    auto current = schema_version(db);
    if (!current) return current;
    // With no steps the known version is 0, so a database that has been migrated is then refused.
    const int known = steps.empty() ? 0 : steps.back().version;
    if (*current > known) {
        return store_fail(StoreErrorKind::too_new, "its schema version is " + std::to_string(*current) +
                                                       ", this build knows versions up to " +
                                                       std::to_string(known));
    }
    int version = *current;
    for (const auto& step : steps) {
        if (step.version <= version) continue;
        // Steps commit one by one: if step 3 fails, version 2 stays recorded and the next call
        // resumes with step 3.
        if (auto s = apply(db, step); !s) return fail(s.error());
        version = step.version;
    }
    return version;
}

}  // namespace drelt::matrix::store::detail
