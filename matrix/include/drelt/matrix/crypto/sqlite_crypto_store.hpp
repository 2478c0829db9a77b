#pragma once
// The encryption machine's store over the encrypted SQLite store's crypto table, which seals every blob.
#include "drelt/matrix/crypto/crypto_store.hpp"
#include "drelt/matrix/store/crypto_store.hpp"

namespace drelt::matrix::crypto {

class SqliteCryptoStore final : public CryptoStore {
public:
    explicit SqliteCryptoStore(store::CryptoStore& table) : table_(table) {}

    Result<std::optional<SecretString>> load(const std::string& kind, const std::string& id) override;
    Result<std::vector<std::pair<std::string, SecretString>>> load_all(const std::string& kind) override;
    Status save(const std::string& kind, const std::string& id, const SecretString& blob) override;
    Status remove(const std::string& kind, const std::string& id) override;

private:
    store::CryptoStore& table_;
};

}  // namespace drelt::matrix::crypto
