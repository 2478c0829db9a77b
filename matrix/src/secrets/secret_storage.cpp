#include "drelt/matrix/secrets/secret_storage.hpp"

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::secrets {
namespace {

struct DerivedKeys {
    Key32 aes;
    Key32 mac;
};

// HKDF over the storage key with 32 zero bytes of salt and the secret's name as info.
Outcome<DerivedKeys> derive(const SecretStorageKey& key, std::string_view secret_name) {
    static const std::uint8_t salt[32] = {};
    auto okm = hkdf_sha256(key.data(), Key32::size, salt, sizeof salt, secret_name, 64);
    if (!okm) return drelt::fail(okm.error());
    DerivedKeys keys;
    std::copy(okm->begin(), okm->begin() + 32, keys.aes.data());
    std::copy(okm->begin() + 32, okm->end(), keys.mac.data());
    return keys;
}

Outcome<std::string> string_field(const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return failure(Fault::malformed, std::string("no ") + name);
    return it->get<std::string>();
}

// A whole number that fits 32 bits; JSON built in code holds signed integers, parsed JSON unsigned ones.
std::optional<std::uint32_t> count_field(const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 0xffffffffu
                                 : it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 0xffffffffll)
        return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
}

}  // namespace

std::string key_description_type(std::string_view key_id) {
    return std::string(key_type_prefix) + std::string(key_id);
}

Outcome<std::string> default_key_id(const nlohmann::json& content) {
    if (!content.is_object()) return failure(Fault::missing, "no default secret storage key");
    auto it = content.find("key");
    if (it == content.end() || !it->is_string() || it->get<std::string>().empty())
        return failure(Fault::missing, "no default secret storage key");
    return it->get<std::string>();
}

nlohmann::json default_key_content(std::string_view key_id) {
    return {{"key", std::string(key_id)}};
}

Outcome<KeyDescription> parse_key_description(std::string_view key_id, const nlohmann::json& content) {
    if (!content.is_object()) return failure(Fault::malformed, "secret storage key description");
    KeyDescription d;
    d.key_id = std::string(key_id);
    auto algorithm = string_field(content, "algorithm");
    if (!algorithm) return drelt::fail(algorithm.error());
    d.algorithm = *algorithm;
    if (d.algorithm != secret_storage_algorithm)
        return failure(Fault::unsupported, "secret storage algorithm " + d.algorithm);
    if (auto name = content.find("name"); name != content.end() && name->is_string()) d.name = *name;
    if (auto iv = content.find("iv"); iv != content.end() && iv->is_string()) d.iv = iv->get<std::string>();
    if (auto mac = content.find("mac"); mac != content.end() && mac->is_string())
        d.mac = mac->get<std::string>();
    if (d.iv.has_value() != d.mac.has_value()) return failure(Fault::malformed, "key check is half there");
    if (auto pp = content.find("passphrase"); pp != content.end() && pp->is_object()) {
        PassphraseInfo info;
        info.algorithm = api::text(*pp, "algorithm");
        info.salt = api::text(*pp, "salt");
        if (auto n = count_field(*pp, "iterations")) info.iterations = *n;
        if (auto n = count_field(*pp, "bits")) info.bits = *n;
        d.passphrase = info;
    }
    return d;
}

Done check_key(const SecretStorageKey& key, const KeyDescription& description) {
    if (!description.iv || !description.mac) return {};
    auto iv = base64_decode(*description.iv);
    if (!iv || iv->size() != Iv16::size) return failure(Fault::malformed, "key check iv");
    auto expected = base64_decode(*description.mac);
    if (!expected) return failure(Fault::malformed, "key check mac");
    static const std::uint8_t zeros[32] = {};
    auto iv16 = Iv16::from(*iv, "key check iv");
    auto check = detail::encrypt_secret_with_iv(key, "", zeros, sizeof zeros, *iv16);
    if (!check) return drelt::fail(check.error());
    auto mac = base64_decode((*check)["mac"].get<std::string>());
    if (!mac || !equal_in_constant_time(mac->data(), mac->size(), expected->data(), expected->size()))
        return failure(Fault::wrong_key, "the key does not match secret storage");
    return {};
}

Outcome<nlohmann::json> make_key_description(const SecretStorageKey& key, std::string_view name) {
    static const std::uint8_t zeros[32] = {};
    auto check = encrypt_secret(key, "", zeros, sizeof zeros);
    if (!check) return drelt::fail(check.error());
    nlohmann::json d = {{"algorithm", std::string(secret_storage_algorithm)},
                        {"iv", (*check)["iv"]},
                        {"mac", (*check)["mac"]}};
    if (!name.empty()) d["name"] = std::string(name);
    return d;
}

Outcome<SecretStorageKey> key_from_passphrase(std::string_view passphrase, const PassphraseInfo& info) {
    if (info.algorithm != "m.pbkdf2")
        return failure(Fault::unsupported, "passphrase algorithm " + info.algorithm);
    if (info.bits != 256) return failure(Fault::unsupported, "passphrase key length");
    if (info.iterations == 0) return failure(Fault::malformed, "passphrase iterations");
    // The salt is used as the text it is, not decoded.
    auto bytes = pbkdf2_sha512(passphrase, reinterpret_cast<const std::uint8_t*>(info.salt.data()),
                               info.salt.size(), info.iterations, 32);
    if (!bytes) return drelt::fail(bytes.error());
    return SecretStorageKey::from(*bytes, "the passphrase key");
}

namespace detail {

Outcome<nlohmann::json> encrypt_secret_with_iv(const SecretStorageKey& key, std::string_view secret_name,
                                               const std::uint8_t* secret, std::size_t len, Iv16 iv) {
    auto keys = derive(key, secret_name);
    if (!keys) return drelt::fail(keys.error());
    auto ciphertext = aes256_ctr(keys->aes, iv, secret, len);
    if (!ciphertext) return drelt::fail(ciphertext.error());
    auto mac = hmac_sha256(keys->mac.data(), Key32::size, ciphertext->data(), ciphertext->size());
    return nlohmann::json{{"iv", base64_encode(iv.data(), Iv16::size)},
                          {"ciphertext", base64_encode(*ciphertext)},
                          {"mac", base64_encode(mac)}};
}

}  // namespace detail

Outcome<nlohmann::json> encrypt_secret(const SecretStorageKey& key, std::string_view secret_name,
                                       const std::uint8_t* secret, std::size_t len) {
    Iv16 iv;
    if (auto r = random_bytes(iv.data(), Iv16::size); !r) return drelt::fail(r.error());
    // Bit 63 cleared: some AES-CTR implementations carry into the upper half of the counter, others do not.
    iv.data()[8] &= 0x7F;
    return detail::encrypt_secret_with_iv(key, secret_name, secret, len, iv);
}

Outcome<SecretBytes> decrypt_secret(const SecretStorageKey& key, std::string_view secret_name,
                                    const nlohmann::json& encrypted) {
    if (!encrypted.is_object()) return failure(Fault::malformed, "encrypted secret");
    auto iv_text = string_field(encrypted, "iv");
    auto ct_text = string_field(encrypted, "ciphertext");
    auto mac_text = string_field(encrypted, "mac");
    if (!iv_text || !ct_text || !mac_text) return failure(Fault::malformed, "encrypted secret");
    auto iv = base64_decode(*iv_text);
    auto ciphertext = base64_decode(*ct_text);
    auto expected = base64_decode(*mac_text);
    if (!iv || iv->size() != Iv16::size || !ciphertext || !expected)
        return failure(Fault::malformed, "encrypted secret");
    auto keys = derive(key, secret_name);
    if (!keys) return drelt::fail(keys.error());
    auto mac = hmac_sha256(keys->mac.data(), Key32::size, ciphertext->data(), ciphertext->size());
    if (!equal_in_constant_time(mac.data(), mac.size(), expected->data(), expected->size()))
        return failure(Fault::wrong_key,
                       "secret " + std::string(secret_name) + " does not open with this key");
    auto iv16 = Iv16::from(*iv, "secret iv");
    return aes256_ctr(keys->aes, *iv16, ciphertext->data(), ciphertext->size());
}

Outcome<nlohmann::json> secret_content(const SecretStorageKey& key, std::string_view key_id,
                                       std::string_view secret_name, const std::uint8_t* secret,
                                       std::size_t len) {
    auto encrypted = encrypt_secret(key, secret_name, secret, len);
    if (!encrypted) return drelt::fail(encrypted.error());
    return nlohmann::json{{"encrypted", {{std::string(key_id), *encrypted}}}};
}

bool secret_stored_for(const nlohmann::json& content, std::string_view key_id) {
    if (!content.is_object()) return false;
    auto enc = content.find("encrypted");
    return enc != content.end() && enc->is_object() && enc->contains(std::string(key_id)) &&
           (*enc)[std::string(key_id)].is_object();
}

Outcome<SecretBytes> read_secret(const SecretStorageKey& key, std::string_view key_id,
                                 std::string_view secret_name, const nlohmann::json& content) {
    if (!secret_stored_for(content, key_id))
        return failure(Fault::missing,
                       "secret " + std::string(secret_name) + " is not stored under this key");
    return decrypt_secret(key, secret_name, content["encrypted"][std::string(key_id)]);
}

}  // namespace drelt::matrix::secrets
