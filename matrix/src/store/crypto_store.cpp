/*
 * Keeps blobs in the crypto table, addressed by kind and id. The key and kind columns hold digests
 * derived through the store key, and the id itself is sealed next to the blob so that list() can
 * give it back. put() seals under a row_aad built from both digests, and get() and list() rebuild
 * the same one to open the row. Each method holds the core's mutex throughout.
 */
#include "drelt/matrix/store/crypto_store.hpp"

#include <algorithm>

#include "rows.hpp"

namespace drelt::matrix::store {
using namespace detail;

namespace {

Digest kind_hash(const Core& core, std::string_view kind) {
    return core.key.index("crypto-kind", {kind});
}
Digest entry_key(const Core& core, std::string_view kind, std::string_view id) {
    return core.key.index("crypto", {kind, id});
}

}  // namespace

StoreStatus CryptoStore::put(std::string_view kind, std::string_view id, std::string_view blob) {
    Guard g(core_.mutex);
    const Digest k = kind_hash(core_, kind);
    const Digest key = entry_key(core_, kind, id);
    const Bytes value = seal_fields(core_, row_aad("crypto", {k, key}), {id, blob});
    // On conflict only the value is replaced: the key is derived from kind and id together, so an
    // existing row with this key already carries the right kind.
    return done(execute(*core_.db,
                        "INSERT INTO crypto(key, kind, value) VALUES(?1, ?2, ?3) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        key, k, value));
}

StoreResult<std::optional<std::string>> CryptoStore::get(std::string_view kind, std::string_view id) {
    Guard g(core_.mutex);
    const Digest k = kind_hash(core_, kind);
    const Digest key = entry_key(core_, kind, id);
    auto blob = fetch_blob(*core_.db, "SELECT value FROM crypto WHERE key = ?1", key);
    if (!blob) return fail(blob.error());
    // A missing row is a success with an empty optional, not an error.
    if (!*blob) return std::optional<std::string>();
    auto fields = open_fields(core_, row_aad("crypto", {k, key}), **blob, 2);
    if (!fields) return fail(fields.error());
    return std::optional<std::string>(std::move((*fields)[1]));
}

StoreResult<std::vector<CryptoEntry>> CryptoStore::list(std::string_view kind) {
    Guard g(core_.mutex);
    const Digest k = kind_hash(core_, kind);
    auto q = prepared(*core_.db, "SELECT key, value FROM crypto WHERE kind = ?1", k);
    if (!q) return fail(q.error());
    std::vector<CryptoEntry> out;
    for (;;) {
        auto row = q->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // The id is not known until the row is opened, so the digest for row_aad comes from the
        // key column rather than from entry_key().
        auto key = to_digest(q->blob(0));
        if (!key) return fail(key.error());
        auto fields = open_fields(core_, row_aad("crypto", {k, *key}), q->blob(1), 2);
        if (!fields) return fail(fields.error());
        out.push_back(CryptoEntry{std::move((*fields)[0]), std::move((*fields)[1])});
    }
    // Sorted here because the table holds only digests of the ids, which SQL could not put in id
    // order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

StoreResult<bool> CryptoStore::remove(std::string_view kind, std::string_view id) {
    Guard g(core_.mutex);
    auto n = execute(*core_.db, "DELETE FROM crypto WHERE key = ?1", entry_key(core_, kind, id));
    if (!n) return fail(n.error());
    return *n > 0;
}

}  // namespace drelt::matrix::store
