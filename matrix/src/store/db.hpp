#pragma once
// A thin layer over one SQLite connection: cached prepared statements, bound values, errors as values.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drelt/matrix/store/error.hpp"
#include "drelt/matrix/store/key.hpp"

namespace drelt::matrix::store::detail {

// Corrupt files and damaged pages become `corrupt`, unique-key clashes `duplicate`, the rest `io`.
StoreError sqlite_error(sqlite3* db, int rc, std::string_view what);

class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* stmt, bool* busy);
    Query(Query&& other) noexcept;
    Query& operator=(Query&&) = delete;
    Query(const Query&) = delete;
    ~Query();

    // Parameters are numbered from 1, as in SQLite; values are copied.
    Query& bind(int index, std::int64_t value);
    Query& bind(int index, std::string_view text);
    Query& bind(int index, ByteView blob);
    Query& bind(int index, const Digest& digest) { return bind(index, ByteView(digest)); }

    // True while a row is there to read.
    StoreResult<bool> step();
    // Runs a statement that answers no rows.
    StoreStatus run();

    std::int64_t int64(int column) const;
    ByteView blob(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool* busy_;  // the cache's flag for this statement, or null when the statement is ours to finalize
    int bind_rc_ = SQLITE_OK;
};

class Db {
public:
    static StoreResult<std::unique_ptr<Db>> open(const std::filesystem::path& file);
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // For schema and pragmas only: the text never carries a value.
    StoreStatus exec(const char* sql);
    StoreResult<Query> query(const char* sql);
    std::int64_t changes() const;
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Db(sqlite3* db) : db_(db) {}
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool busy = false;
    };
    sqlite3* db_;
    std::unordered_map<std::string, Cached> cache_;
};

// A nestable transaction: committed by commit(), rolled back when dropped without it.
class Savepoint {
public:
    static StoreResult<Savepoint> begin(Db& db);
    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();
    StoreStatus commit();

private:
    explicit Savepoint(Db& db) : db_(&db) {}
    Db* db_;
};

}  // namespace drelt::matrix::store::detail
