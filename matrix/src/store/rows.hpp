#pragma once
// Helpers the typed tables share: associated data for a row, sealing packed fields, one-line statements.
#include <optional>
#include <string>
#include <vector>

#include "codec.hpp"
#include "core.hpp"

namespace drelt::matrix::store::detail {

// The table name and the row's hashed columns: a value moved to another row or table fails to open.
std::string row_aad(std::string_view table, std::initializer_list<Digest> hashes);

Bytes seal_fields(const Core& core, const std::string& aad, std::initializer_list<std::string_view> fields);
StoreResult<std::vector<std::string>> open_fields(const Core& core, const std::string& aad, ByteView sealed,
                                                  std::size_t count);
// Between `least` and `most` fields, for a value that gained fields over time.
StoreResult<std::vector<std::string>> open_fields(const Core& core, const std::string& aad, ByteView sealed,
                                                  std::size_t least, std::size_t most);

// A hashed column read back; anything but 32 bytes means the row was damaged.
StoreResult<Digest> to_digest(ByteView column);

template <typename... Args>
StoreResult<Query> prepared(Db& db, const char* sql, const Args&... args) {
    auto q = db.query(sql);
    if (!q) return q;
    int index = 1;
    (q->bind(index++, args), ...);
    return q;
}

// Runs a statement that answers no rows; answers how many rows it changed.
template <typename... Args>
StoreResult<std::int64_t> execute(Db& db, const char* sql, const Args&... args) {
    auto q = prepared(db, sql, args...);
    if (!q) return fail(q.error());
    if (auto s = q->run(); !s) return fail(s.error());
    return db.changes();
}

// The first column of the first row as a blob, if there is a row.
template <typename... Args>
StoreResult<std::optional<Bytes>> fetch_blob(Db& db, const char* sql, const Args&... args) {
    auto q = prepared(db, sql, args...);
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Bytes>();
    ByteView b = q->blob(0);
    return std::optional<Bytes>(Bytes(b.begin(), b.end()));
}

inline StoreStatus done(const StoreResult<std::int64_t>& r) {
    if (!r) return fail(r.error());
    return {};
}

}  // namespace drelt::matrix::store::detail
