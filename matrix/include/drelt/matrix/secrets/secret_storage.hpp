#pragma once
// Secret storage (`m.secret_storage.v1.aes-hmac-sha2`) over account data contents: the default key, key
// descriptions with their check (`iv`, `mac`), and secrets encrypted per key id.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/matrix/secrets/primitives.hpp"

namespace drelt::matrix::secrets {

inline constexpr std::string_view secret_storage_algorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr std::string_view default_key_type = "m.secret_storage.default_key";
inline constexpr std::string_view key_type_prefix = "m.secret_storage.key.";

using SecretStorageKey = Key32;

struct PassphraseInfo {
    std::string algorithm;  // "m.pbkdf2"
    std::string salt;
    std::uint32_t iterations = 0;
    std::uint32_t bits = 256;
};

struct KeyDescription {
    std::string key_id;
    std::string name;
    std::string algorithm;
    std::optional<PassphraseInfo> passphrase;
    std::optional<std::string> iv;  // the key check, when present
    std::optional<std::string> mac;
};

// Account data type of a key description.
std::string key_description_type(std::string_view key_id);

// The key id out of `m.secret_storage.default_key`; an empty or key-less content means none is set.
Outcome<std::string> default_key_id(const nlohmann::json& content);
nlohmann::json default_key_content(std::string_view key_id);

Outcome<KeyDescription> parse_key_description(std::string_view key_id, const nlohmann::json& content);

// Checks `key` against the description's `iv`/`mac`. A description without them cannot be checked here;
// the MAC of each secret still catches a wrong key.
Done check_key(const SecretStorageKey& key, const KeyDescription& description);

// A new description for `key` with a fresh check.
Outcome<nlohmann::json> make_key_description(const SecretStorageKey& key, std::string_view name);

// The key a passphrase stands for, per the description's PBKDF2 parameters.
Outcome<SecretStorageKey> key_from_passphrase(std::string_view passphrase, const PassphraseInfo& info);

// One secret encrypted under one key: {"iv", "ciphertext", "mac"}.
Outcome<nlohmann::json> encrypt_secret(const SecretStorageKey& key, std::string_view secret_name,
                                       const std::uint8_t* secret, std::size_t len);
Outcome<SecretBytes> decrypt_secret(const SecretStorageKey& key, std::string_view secret_name,
                                    const nlohmann::json& encrypted);

// The account data content of a secret: {"encrypted": {key_id: {...}}}, and reading it back for one key id.
Outcome<nlohmann::json> secret_content(const SecretStorageKey& key, std::string_view key_id,
                                       std::string_view secret_name, const std::uint8_t* secret,
                                       std::size_t len);
Outcome<SecretBytes> read_secret(const SecretStorageKey& key, std::string_view key_id,
                                 std::string_view secret_name, const nlohmann::json& content);

// Whether a secret's content holds an encryption for `key_id`.
bool secret_stored_for(const nlohmann::json& content, std::string_view key_id);

namespace detail {
// With a given IV, so known-answer tests can pin the output.
Outcome<nlohmann::json> encrypt_secret_with_iv(const SecretStorageKey& key, std::string_view secret_name,
                                               const std::uint8_t* secret, std::size_t len, Iv16 iv);
}  // namespace detail

}  // namespace drelt::matrix::secrets
