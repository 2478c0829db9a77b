/*
 * Reads the description of a key backup and decides whether it may be used. parse_backup_version
 * extracts the public key and keeps auth_data whole, because the signatures are checked over that
 * object. trusted_backup_signers lists the keys whose signature is accepted, and backup_usable
 * then asks for one such signature and, if a private key is at hand, for a match with the public
 * key.
 */
#include "drelt/matrix/secrets/backup_version.hpp"

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/secrets/signed_json.hpp"
#include "drelt/matrix/secrets/trust.hpp"

namespace drelt::matrix::secrets {
namespace {

constexpr auto& text_member = api::text;

}  // namespace

Outcome<BackupVersion> parse_backup_version(const nlohmann::json& answer) {
    if (!answer.is_object()) return failure(Fault::malformed, "backup version");
    BackupVersion b;
    b.algorithm = text_member(answer, "algorithm");
    // Checked before auth_data is read, so a backup of another kind is reported as unsupported and
    // not as malformed.
    if (b.algorithm != backup_algorithm)
        return failure(Fault::unsupported, "backup algorithm " + b.algorithm);
    auto version = answer.find("version");
    if (version == answer.end() || !version->is_string()) return failure(Fault::malformed, "backup version");
    b.version = *version;
    auto auth = answer.find("auth_data");
    if (auth == answer.end() || !auth->is_object()) return failure(Fault::malformed, "backup auth_data");
    b.auth_data = *auth;
    auto pub = b.auth_data.find("public_key");
    if (pub == b.auth_data.end() || !pub->is_string()) return failure(Fault::malformed, "backup public key");
    auto key = decode_public_key(pub->get<std::string>(), "backup public key");
    if (!key) return drelt::fail(key.error());
    b.public_key = *key;
    // The count is optional: a missing, negative or non-integer value leaves the default and does
    // not fail the parse.
    if (auto count = answer.find("count");
        count != answer.end() && count->is_number_integer() && count->get<std::int64_t>() >= 0)
        b.count = count->get<std::uint64_t>();
    b.etag = text_member(answer, "etag");
    return b;
}

// Without trust in the own identity the list is empty, and check_backup_signature then refuses
// every backup. Otherwise the master key comes first, followed by the devices that qualify.
std::vector<TrustedSigner> trusted_backup_signers(const UserIdentity& own, bool own_trusted,
                                                  const nlohmann::json& own_devices) {
    std::vector<TrustedSigner> out;
    if (!own_trusted) return out;
    out.push_back({own.user_id, own.master.key_id, own.master.key});
    if (!own_devices.is_object()) return out;
    for (auto it = own_devices.begin(); it != own_devices.end(); ++it) {
        // A device must pass two tests: the own identity has cross-signed it, and its keys carry
        // its own signature under the expected user and device id. One that fails is left out
        // without affecting the rest.
        if (!device_cross_signed(*it, own)) continue;
        auto pub = self_signed_device_key(*it, own.user_id, it.key());
        if (pub) out.push_back({own.user_id, "ed25519:" + it.key(), *pub});
    }
    return out;
}

// Returns the first signer in list order whose signature verifies, so the master key is preferred
// over a device.
Outcome<TrustedSigner> check_backup_signature(const BackupVersion& backup,
                                              const std::vector<TrustedSigner>& trusted) {
    for (const auto& signer : trusted) {
        if (verify_json_signature(backup.auth_data, signer.user_id, signer.key_id, signer.key)) return signer;
    }
    return failure(Fault::bad_signature, "the key backup carries no trusted signature");
}

// Derives the public half of the private key and compares it with the published one, which shows a
// wrong or outdated key before any session is tried.
Done backup_key_matches(const BackupVersion& backup, const BackupPrivateKey& key) {
    auto pub = x25519_public(key);
    if (!pub) return drelt::fail(pub.error());
    if (!equal_in_constant_time(pub->data(), pub->size(), backup.public_key.data(), backup.public_key.size()))
        return failure(Fault::mismatch, "the backup key does not belong to the current backup");
    return {};
}

// The secret holds Base64 text, not the raw key bytes.
Outcome<BackupPrivateKey> backup_key_from_secret(const SecretBytes& secret) {
    auto raw = base64_decode(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    if (!raw) return failure(Fault::malformed, "backup secret is not Base64");
    return BackupPrivateKey::from(*raw, "backup secret");
}

// key may be null, and then the signature alone decides. The signature is checked first because
// the public key comes from auth_data: matching it means little until someone trusted has signed
// that object.
Done backup_usable(const BackupVersion& backup, const std::vector<TrustedSigner>& trusted,
                   const BackupPrivateKey* key) {
    if (auto r = check_backup_signature(backup, trusted); !r) return drelt::fail(r.error());
    if (key) {
        if (auto r = backup_key_matches(backup, *key); !r) return r;
    }
    return {};
}

}  // namespace drelt::matrix::secrets
