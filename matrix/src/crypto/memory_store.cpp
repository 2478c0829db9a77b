// The in-memory crypto store.
#include "drelt/matrix/crypto/crypto_store.hpp"

namespace drelt::matrix::crypto {

// Keeps secret blobs in a map ordered by (kind, id), with mu_ held for the whole of each method.
// Loads hand back copies, so a later save or remove does not affect them. An absent id is not an
// error: load gives an empty optional, and remove still succeeds.
Result<std::optional<SecretString>> MemoryCryptoStore::load(const std::string& kind, const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = blobs_.find({kind, id});
    if (it == blobs_.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>{it->second};
}

Result<std::vector<std::pair<std::string, SecretString>>> MemoryCryptoStore::load_all(
    const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, SecretString>> out;
    // The empty id sorts before others, so this starts at the first entry of the kind and stops at
    // the next kind.
    for (auto it = blobs_.lower_bound({kind, ""}); it != blobs_.end() && it->first.first == kind; ++it)
        out.emplace_back(it->first.second, it->second);
    return out;
}

Status MemoryCryptoStore::save(const std::string& kind, const std::string& id, const SecretString& blob) {
    std::lock_guard lock(mu_);
    // Overwrites a blob already stored under the same kind and id.
    blobs_[{kind, id}] = blob;
    return {};
}

Status MemoryCryptoStore::remove(const std::string& kind, const std::string& id) {
    std::lock_guard lock(mu_);
    blobs_.erase({kind, id});
    return {};
}

std::size_t MemoryCryptoStore::count(const std::string& kind) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, _] : blobs_) n += key.first == kind ? 1 : 0;
    return n;
}

std::string MemoryCryptoStore::dump_for_tests() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& [key, blob] : blobs_) all += key.first + "/" + key.second + "=" + blob.str() + "\n";
    return all;
}

}  // namespace drelt::matrix::crypto
