#pragma once
// Numbered schema steps, recorded in the table schema_version and each applied in one transaction.
#include <span>

#include "db.hpp"

namespace drelt::matrix::store::detail {

struct Migration {
    int version;      // 1, 2, 3 ... in order, no gaps
    const char* sql;  // schema statements only
};

// The store's own steps.
std::span<const Migration> store_migrations();

// 0 for a database that has never been migrated.
StoreResult<int> schema_version(Db& db);

// Applies the steps above the recorded version; a recorded version above the last step is `too_new`.
// Answers the version the database has afterwards.
StoreResult<int> migrate(Db& db, std::span<const Migration> steps);

}  // namespace drelt::matrix::store::detail
