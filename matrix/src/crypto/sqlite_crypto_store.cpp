// Adapter from the machine's store interface to the SQLite store's crypto table.
#include "drelt/matrix/crypto/sqlite_crypto_store.hpp"

namespace drelt::matrix::crypto {

// Passes each call on to the crypto table and turns the table's errors into their description,
// moving blobs into SecretString on the way out.
Result<std::optional<SecretString>> SqliteCryptoStore::load(const std::string& kind, const std::string& id) {
    auto got = table_.get(kind, id);
    if (!got) return fail(store::describe(got.error()));
    // Not found is a success holding an empty optional, so callers can tell it from a failed read.
    if (!*got) return std::optional<SecretString>{};
    SecretString out(std::move(**got));
    // A moved-from string may still hold a short value in its inline buffer, so what is left is
    // wiped.
    wipe(**got);
    return std::optional<SecretString>{std::move(out)};
}

Result<std::vector<std::pair<std::string, SecretString>>> SqliteCryptoStore::load_all(
    const std::string& kind) {
    auto all = table_.list(kind);
    if (!all) return fail(store::describe(all.error()));
    std::vector<std::pair<std::string, SecretString>> out;
    for (auto& e : *all) {
        out.emplace_back(e.id, SecretString(std::move(e.blob)));
        // Same as in load: the move alone may leave bytes behind.
        wipe(e.blob);
    }
    return out;
}

Status SqliteCryptoStore::save(const std::string& kind, const std::string& id, const SecretString& blob) {
    auto s = table_.put(kind, id, blob.str());
    if (!s) return fail(store::describe(s.error()));
    return {};
}

Status SqliteCryptoStore::remove(const std::string& kind, const std::string& id) {
    auto s = table_.remove(kind, id);
    if (!s) return fail(store::describe(s.error()));
    return {};
}

}  // namespace drelt::matrix::crypto
