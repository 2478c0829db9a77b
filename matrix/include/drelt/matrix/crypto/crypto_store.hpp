#pragma once
// Where the encryption machine keeps its state: opaque blobs by kind and id. The implementation seals the
// blobs (the SQLite store does so with its store key); the machine never sees how.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drelt/matrix/crypto/secret.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::matrix::crypto {

// Kinds the machine uses, each blob JSON: "pickle_key" (id "own"), "account" ("own"), "olm_sessions" (by the
// device's Curve25519 key), "inbound_group" and "outbound_group" (by "room|session" and by room),
// "devices" (by user id), "tracked_users" ("all"), "megolm_index" (by "room|session|index": the event that
// first used it). Every blob is secret: pickles and keys sit in them.
class CryptoStore {
public:
    virtual ~CryptoStore() = default;
    virtual Result<std::optional<SecretString>> load(const std::string& kind, const std::string& id) = 0;
    virtual Result<std::vector<std::pair<std::string, SecretString>>> load_all(const std::string& kind) = 0;
    virtual Status save(const std::string& kind, const std::string& id, const SecretString& blob) = 0;
    virtual Status remove(const std::string& kind, const std::string& id) = 0;
};

// For tests and for sessions that keep nothing on disk.
class MemoryCryptoStore final : public CryptoStore {
public:
    Result<std::optional<SecretString>> load(const std::string& kind, const std::string& id) override;
    Result<std::vector<std::pair<std::string, SecretString>>> load_all(const std::string& kind) override;
    Status save(const std::string& kind, const std::string& id, const SecretString& blob) override;
    Status remove(const std::string& kind, const std::string& id) override;

    std::size_t count(const std::string& kind) const;
    // Every blob in one string, so tests can check that no plaintext secret is stored in the clear.
    std::string dump_for_tests() const;

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, SecretString> blobs_;
};

}  // namespace drelt::matrix::crypto
