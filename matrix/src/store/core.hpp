#pragma once
// What an open store holds; shared by the typed tables. Members are destroyed in reverse order, so the
// database is closed before the lock is let go.
#include <memory>
#include <mutex>

#include "db.hpp"
#include "drelt/matrix/store/key.hpp"
#include "lock_file.hpp"

namespace drelt::matrix::store::detail {

struct Core {
    LockFile lock;
    std::unique_ptr<Db> db;
    StoreKey key;
    int version = 0;
    // Recursive, so a batch body can call the tables, which lock again on the same thread.
    std::recursive_mutex mutex;

    Digest room_hash(std::string_view room_id) const { return key.index("room", {room_id}); }
};

using Guard = std::lock_guard<std::recursive_mutex>;

}  // namespace drelt::matrix::store::detail
