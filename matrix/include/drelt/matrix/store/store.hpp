#pragma once
// The Matrix layer's local store: one SQLite database in the store folder, opened with the passphrase,
// held with a lock file so no second process (or second open) reaches it while it is open. All tables share
// one file because a sync response writes state, timeline and token together, and SQLite commits across
// attached WAL databases are not atomic.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "drelt/matrix/store/crypto_store.hpp"
#include "drelt/matrix/store/error.hpp"
#include "drelt/matrix/store/event_cache.hpp"
#include "drelt/matrix/store/media_cache.hpp"
#include "drelt/matrix/store/send_queue_store.hpp"
#include "drelt/matrix/store/state_store.hpp"

namespace drelt::matrix::store {

class Store {
public:
    static constexpr const char* database_file = "store.sqlite3";
    static constexpr const char* lock_file = "store.lock";

    // Creates the folder and an empty store when missing. Fails with `locked`, `wrong_passphrase`,
    // `corrupt`, `too_new` or `io`.
    static StoreResult<std::unique_ptr<Store>> open(const std::filesystem::path& folder,
                                                    std::string_view passphrase);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    StateStore& state() { return state_; }
    EventCache& events() { return events_; }
    CryptoStore& crypto() { return crypto_; }
    MediaCache& media() { return media_; }
    SendQueueStore& send_queue() { return send_queue_; }

    // Everything `body` writes through this store commits together, or nothing when it fails (or throws).
    // Other threads wait until the batch ends. Batches nest.
    StoreStatus batch(const std::function<StoreStatus()>& body);
    // Runs `body` with the store to this thread, with no transaction of its own: for a caller whose own
    // lock must always come after the store's. Other threads wait until it ends.
    void exclusive(const std::function<void()>& body);

    int schema_version() const;

private:
    explicit Store(std::unique_ptr<detail::Core> core);

    std::unique_ptr<detail::Core> core_;
    StateStore state_;
    EventCache events_;
    CryptoStore crypto_;
    MediaCache media_;
    SendQueueStore send_queue_;
};

}  // namespace drelt::matrix::store
