/*
 * Wraps a SQLite connection, its statements and nested transactions, turning result codes into
 * StoreError. Db::query() lends out a prepared statement, cached by its SQL; the Query binds
 * values, steps through rows and hands the statement back when destroyed. Queries therefore have
 * to be gone before their Db, whose destructor finalizes the cached statements. A Savepoint undoes
 * its work on destruction unless commit() was called.
 */
#include "db.hpp"

namespace drelt::matrix::store::detail {

StoreError sqlite_error(sqlite3* db, int rc, std::string_view what) {
    StoreErrorKind kind = StoreErrorKind::io;
    // The low byte is the primary code; extended codes add detail above it.
    // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
    switch (rc & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            kind = StoreErrorKind::corrupt;
            break;
        case SQLITE_CONSTRAINT:
            kind = StoreErrorKind::duplicate;
            break;
        default:
            break;
    }
    // SQLite's messages name tables and columns, never bound values.
    std::string cause(what);
    cause += ": ";
    cause += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return StoreError{kind, std::move(cause)};
}

Query::Query(sqlite3* db, sqlite3_stmt* stmt, bool* busy) : db_(db), stmt_(stmt), busy_(busy) {}

Query::Query(Query&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), busy_(other.busy_), bind_rc_(other.bind_rc_) {
    // The source must let go of the statement, or both destructors would release it.
    other.stmt_ = nullptr;
    other.busy_ = nullptr;
}

Query::~Query() {
    if (!stmt_) return;
    // A busy flag marks a cached statement, which is reset and cleared for its next user. Without
    // one the Query is the sole owner and finalizes it.
    if (busy_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *busy_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

Query& Query::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    // Keeps the first bind failure, so calls can be chained unchecked; step() reports it instead
    // of running the statement.
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Query& Query::bind(int index, std::string_view text) {
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Query& Query::bind(int index, ByteView blob) {
    // A zero-length blob must still bind as a blob, not as NULL.
    static const std::uint8_t empty = 0;
    const void* data = blob.empty() ? &empty : blob.data();
    int rc = sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT);
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

StoreResult<bool> Query::step() {
    if (bind_rc_ != SQLITE_OK) return fail(sqlite_error(db_, bind_rc_, "binding a statement"));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite_error(db_, rc, "running a statement"));
}

StoreStatus Query::run() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
}

std::int64_t Query::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

// The view points into SQLite's own memory and is valid only until the next step() or the end of
// the Query; copy it to keep it. NULL and a zero-length blob both come back empty, and is_null()
// tells them apart.
ByteView Query::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    if (!data) return {};
    return ByteView(data, size);
}

std::string Query::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return data ? std::string(data, size) : std::string();
}

bool Query::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

StoreResult<std::unique_ptr<Db>> Db::open(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so callers must not use one Db
    // from two threads at once.
    int rc = sqlite3_open_v2(file.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The message is read from it
        // first, then it is closed.
        StoreError e = sqlite_error(handle, rc, "opening the database");
        sqlite3_close(handle);
        return fail(e);
    }
    sqlite3_extended_result_codes(handle, 1);
    return std::unique_ptr<Db>(new Db(handle));
}

Db::~Db() {
    for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
    sqlite3_close(db_);
}

StoreStatus Db::exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc, "changing the schema"));
    return {};
}

// When the cached statement for this SQL is still in use, as in a nested call, a second one is
// prepared with no busy flag and is finalized after use. Sharing the cached one would reset the
// outer caller's rows.
StoreResult<Query> Db::query(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.busy) {
        it->second.busy = true;
        return Query(db_, it->second.stmt, &it->second.busy);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc, "preparing a statement"));
    if (it != cache_.end()) return Query(db_, stmt, nullptr);  // the cached one is in use further up
    auto& cached = cache_[sql];
    cached = Cached{stmt, true};
    return Query(db_, stmt, &cached.busy);
}

std::int64_t Db::changes() const {
    return sqlite3_changes64(db_);
}

bool Db::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

// Savepoints may nest under the same name, since SQLite resolves it to the innermost one. Outside
// a transaction, the savepoint starts one.
StoreResult<Savepoint> Savepoint::begin(Db& db) {
    if (auto s = db.exec("SAVEPOINT batch"); !s) return fail(s.error());
    return Savepoint(db);
}

Savepoint::Savepoint(Savepoint&& other) noexcept : db_(other.db_) {
    other.db_ = nullptr;
}

Savepoint::~Savepoint() {
    if (!db_) return;
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to
    // remove it.
    sqlite3_exec(db_->handle(), "ROLLBACK TO batch", nullptr, nullptr, nullptr);
    sqlite3_exec(db_->handle(), "RELEASE batch", nullptr, nullptr, nullptr);
}

StoreStatus Savepoint::commit() {
    Db* db = db_;
    // Cleared first so the destructor does not roll back afterwards; commit() may therefore be
    // called only once.
    db_ = nullptr;
    int rc = sqlite3_exec(db->handle(), "RELEASE batch", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    // The error is captured before the rollback, whose own calls would replace SQLite's message.
    StoreError e = sqlite_error(db->handle(), rc, "committing");
    // A commit that failed (disk full, I/O error) must not leave a half transaction open.
    sqlite3_exec(db->handle(), "ROLLBACK TO batch", nullptr, nullptr, nullptr);
    sqlite3_exec(db->handle(), "RELEASE batch", nullptr, nullptr, nullptr);
    return fail(e);
}

}  // namespace drelt::matrix::store::detail
