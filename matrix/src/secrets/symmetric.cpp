// HKDF, HMAC, AES and PBKDF2 on OpenSSL 3.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

#include "drelt/matrix/secrets/primitives.hpp"

namespace drelt::matrix::secrets {
namespace {

// One deleter for three OpenSSL handle types. The unique_ptr's pointer type picks the overload, so
// every early return below frees what was made.
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs a whole message through one cipher context: set-up, one update, one final step. Nothing
// carries over between calls, so each call starts again from the given IV.
Outcome<SecretBytes> run_cipher(const EVP_CIPHER* cipher, bool encrypt, bool padding, const Key32& key,
                                const Iv16& iv, const std::uint8_t* data, std::size_t len) {
    std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return failure(Fault::crypto, "cipher set-up failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // CBC padding adds 1 to 16 bytes, so 16 bytes of input become 32. One spare block covers the
    // largest case.
    SecretBytes out(len + 16);
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(len)) != 1)
        return failure(Fault::crypto, "cipher failed");
    // When decrypting CBC, this step checks the padding, and that is where a wrong key or damaged
    // data usually shows. A wrong key can still give valid padding by chance, so success does not
    // prove the key.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return failure(Fault::wrong_key, "ciphertext does not decrypt");
    // Cuts the spare room away. Encrypting 5 bytes with CBC gives n = 0 and tail = 16, so the
    // 21-byte buffer shrinks to 16.
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

}  // namespace

Outcome<SecretBytes> hkdf_sha256(const std::uint8_t* ikm, std::size_t ikm_len, const std::uint8_t* salt,
                                 std::size_t salt_len, std::string_view info, std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return failure(Fault::crypto, "HKDF unavailable");
    std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return failure(Fault::crypto, "HKDF unavailable");
    char digest[] = "SHA256";
    // The parameters hold bare pointers and not copies, so this text and the digest name must live
    // until the derive call is done. The constructors also want writable pointers, hence the copy
    // here and the const_casts below.
    std::string info_copy(info);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm), ikm_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt), salt_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size()),
        OSSL_PARAM_construct_end(),
    };
    // The buffer size is what tells HKDF how many bytes to derive.
    SecretBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        return failure(Fault::crypto, "HKDF failed");
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(const std::uint8_t* key, std::size_t key_len,
                                         const std::uint8_t* data, std::size_t data_len) {
    std::array<std::uint8_t, 32> mac{};
    unsigned int len = 0;
    // Gives HMAC a valid address when data is null. There is only one byte behind it, so data_len
    // must be 0 in that case.
    static const std::uint8_t nothing = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(key_len), data ? data : &nothing, data_len, mac.data(), &len);
    return mac;
}

// CTR mode XORs the data with a key stream, so this same call both encrypts and decrypts. The
// output is as long as the input.
Outcome<SecretBytes> aes256_ctr(const Key32& key, const Iv16& iv, const std::uint8_t* data, std::size_t len) {
    return run_cipher(EVP_aes_256_ctr(), true, false, key, iv, data, len);
}

// Padding is added even to whole blocks: 32 bytes of input give 48 of output.
Outcome<SecretBytes> aes256_cbc_encrypt(const Key32& key, const Iv16& iv, const std::uint8_t* data,
                                        std::size_t len) {
    return run_cipher(EVP_aes_256_cbc(), true, true, key, iv, data, len);
}

Outcome<SecretBytes> aes256_cbc_decrypt(const Key32& key, const Iv16& iv, const std::uint8_t* data,
                                        std::size_t len) {
    return run_cipher(EVP_aes_256_cbc(), false, true, key, iv, data, len);
}

Outcome<SecretBytes> pbkdf2_sha512(std::string_view passphrase, const std::uint8_t* salt,
                                   std::size_t salt_len, std::uint32_t iterations, std::size_t length) {
    // OpenSSL takes the count as an int. Anything above 0x7fffffff (2147483647) would turn
    // negative in the cast below.
    if (iterations == 0 || iterations > 0x7fffffffu) return failure(Fault::malformed, "iteration count");
    SecretBytes out(length);
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt,
                          static_cast<int>(salt_len), static_cast<int>(iterations), EVP_sha512(),
                          static_cast<int>(length), out.data()) != 1)
        return failure(Fault::crypto, "PBKDF2 failed");
    return out;
}

}  // namespace drelt::matrix::secrets
