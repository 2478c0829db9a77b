/*
 * Derives the store's two keys from a passphrase and a salt with HKDF-SHA256 and looks after their
 * lifetime in memory. Moving a key object wipes the source, and destruction wipes what is left, so
 * one live copy remains per derived key.
 */
#include "drelt/matrix/store/key.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace drelt::matrix::store {
namespace {

// One deleter with two overloads serves both OpenSSL handle types.
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

bool hkdf(std::string_view passphrase, ByteView salt, const char* info, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return false;
    char digest[] = "SHA256";
    // The parameters point at the caller's buffers and at the local digest name, so these must
    // stay alive until the derive call. Explicit lengths let the passphrase contain zero bytes.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(passphrase.data()),
                                          passphrase.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info),
                                          std::char_traits<char>::length(info)),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

StoreResult<StoreKey> StoreKey::derive(std::string_view passphrase, ByteView salt) {
    if (passphrase.empty()) return store_fail(StoreErrorKind::wrong_passphrase, "the passphrase is empty");
    if (salt.size() != salt_size)
        return store_fail(StoreErrorKind::corrupt, "the store's salt has a wrong size");
    StoreKey key;
    // The two labels make the keys differ although passphrase and salt are the same. Changing a
    // label changes its key, and existing stores would no longer match.
    if (!hkdf(passphrase, salt, "drelt store seal v1", key.seal_key_) ||
        !hkdf(passphrase, salt, "drelt store index v1", key.index_key_)) {
        return store_fail(StoreErrorKind::io, "key derivation failed in OpenSSL");
    }
    return key;
}

StoreKey::StoreKey(StoreKey&& other) noexcept : seal_key_(other.seal_key_), index_key_(other.index_key_) {
    other.wipe();
}

StoreKey& StoreKey::operator=(StoreKey&& other) noexcept {
    // Without this check, self-assignment would wipe the keys it had just kept.
    if (this != &other) {
        seal_key_ = other.seal_key_;
        index_key_ = other.index_key_;
        other.wipe();
    }
    return *this;
}

StoreKey::~StoreKey() {
    wipe();
}

void StoreKey::wipe() noexcept {
    // Unlike a plain memset, OPENSSL_cleanse is not optimised away when the memory is about to
    // die.
    OPENSSL_cleanse(seal_key_.data(), seal_key_.size());
    OPENSSL_cleanse(index_key_.data(), index_key_.size());
}

}  // namespace drelt::matrix::store
