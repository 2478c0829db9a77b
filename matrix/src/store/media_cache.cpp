/*
 * Stores media as sealed blobs under a hashed key, with size, last use and a pin flag in plain
 * columns so that eviction can choose rows without opening them. put() and get() maintain the time
 * of last use, and evict_to() removes unpinned entries by that time, oldest first, until the total
 * fits. Callers supply the clock as milliseconds.
 */
#include "drelt/matrix/store/media_cache.hpp"

#include "rows.hpp"

namespace drelt::matrix::store {
using namespace detail;

namespace {

// An entry last used at 100000 keeps that time when read at 159999 and takes the new one at
// 160000. A clock that runs backwards never lowers it in get().
constexpr std::int64_t kTouchGranularityMs = 60'000;

Digest media_key(const Core& core, std::string_view key) {
    return core.key.index("media", {key});
}

}  // namespace

// A second put() under the same key replaces everything, including the pin: storing a pinned entry
// again without pinned retention makes it evictable.
StoreStatus MediaCache::put(std::string_view key, std::string_view bytes, std::int64_t now_ms,
                            Retention retention) {
    Guard g(core_.mutex);
    const Digest k = media_key(core_, key);
    // The recorded size is that of the bytes passed in, not of this sealed value, so usage() and
    // evict_to() count payload only.
    const Bytes value = seal_fields(core_, row_aad("media", {k}), {key, bytes});
    const std::int64_t pinned = retention == Retention::pinned ? 1 : 0;
    return done(
        execute(*core_.db,
                "INSERT INTO media(key, size, last_used, pinned, value) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(key) DO UPDATE SET size = excluded.size, last_used = excluded.last_used, "
                "pinned = excluded.pinned, value = excluded.value",
                k, static_cast<std::int64_t>(bytes.size()), now_ms, pinned, value));
}

StoreResult<std::optional<std::string>> MediaCache::get(std::string_view key, std::int64_t now_ms) {
    Guard g(core_.mutex);
    const Digest k = media_key(core_, key);
    auto blob = fetch_blob(*core_.db, "SELECT value FROM media WHERE key = ?1", k);
    if (!blob) return fail(blob.error());
    if (!*blob) return std::optional<std::string>();
    auto fields = open_fields(core_, row_aad("media", {k}), **blob, 2);
    if (!fields) return fail(fields.error());
    // A minute is precise enough for eviction order, and spares a synced write on every repeated read.
    auto touched =
        execute(*core_.db, "UPDATE media SET last_used = ?2 WHERE key = ?1 AND last_used <= ?2 - ?3", k,
                now_ms, kTouchGranularityMs);
    if (!touched) return fail(touched.error());
    return std::optional<std::string>(std::move((*fields)[1]));
}

// Removes pinned entries too; the pin guards only against eviction.
StoreResult<bool> MediaCache::remove(std::string_view key) {
    Guard g(core_.mutex);
    auto n = execute(*core_.db, "DELETE FROM media WHERE key = ?1", media_key(core_, key));
    if (!n) return fail(n.error());
    return *n > 0;
}

// True means the entry exists, even if it was not pinned, because SQLite counts the rows an UPDATE
// matches.
StoreResult<bool> MediaCache::unpin(std::string_view key) {
    Guard g(core_.mutex);
    auto n = execute(*core_.db, "UPDATE media SET pinned = 0 WHERE key = ?1", media_key(core_, key));
    if (!n) return fail(n.error());
    return *n > 0;
}

StoreResult<MediaUsage> MediaCache::usage() {
    Guard g(core_.mutex);
    auto q = core_.db->query("SELECT count(*), coalesce(sum(size), 0) FROM media");
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    // The aggregate query answers a row even for an empty table, where coalesce turns the NULL sum
    // into 0.
    return MediaUsage{q->int64(0), q->int64(1)};
}

StoreResult<std::int64_t> MediaCache::evict_to(std::int64_t max_bytes) {
    Guard g(core_.mutex);
    auto sp = Savepoint::begin(*core_.db);
    if (!sp) return fail(sp.error());
    // usage() takes the core's mutex again while it is held here, so that mutex has to allow
    // relocking by its owner.
    auto total = usage();
    if (!total) return fail(total.error());
    std::int64_t bytes = total->bytes;
    std::int64_t dropped = 0;
    // With a pinned entry of 50, unpinned ones of 30 and 40 from oldest to newest and a limit of
    // 60, the total goes 120, 90, 50 and two are dropped. Pinned entries can keep the total above
    // the limit, which still counts as success.
    while (bytes > max_bytes) {
        // Kept outside the block because the blob belongs to the query, which is gone before the
        // DELETE runs.
        Digest oldest{};
        {
            auto q = core_.db->query(
                "SELECT key, size FROM media WHERE pinned = 0 ORDER BY last_used, rowid LIMIT 1");
            if (!q) return fail(q.error());
            auto row = q->step();
            if (!row) return fail(row.error());
            if (!*row) break;  // only pinned entries are left
            auto k = to_digest(q->blob(0));
            if (!k) return fail(k.error());
            oldest = *k;
            bytes -= q->int64(1);
        }
        auto n = execute(*core_.db, "DELETE FROM media WHERE key = ?1", oldest);
        if (!n) return fail(n.error());
        ++dropped;
    }
    if (auto s = sp->commit(); !s) return fail(s.error());
    return dropped;
}

}  // namespace drelt::matrix::store
