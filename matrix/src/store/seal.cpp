/*
 * Encrypts and authenticates single values with ChaCha20-Poly1305. Sealing writes a format byte, a
 * fresh random nonce, the ciphertext and the tag into one buffer; opening checks that layout,
 * decrypts, and hands the text out only if the tag matches. The associated data is authenticated
 * but not stored, so both sides must supply the same bytes.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "drelt/matrix/store/key.hpp"

namespace drelt::matrix::store {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const auto* u8(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Bytes StoreKey::seal(std::string_view aad, std::string_view plain) const {
    // The cipher adds no padding, so the body is exactly as long as the plain text, and an empty
    // text still yields format byte, nonce and tag.
    Bytes out(1 + nonce_size + plain.size() + tag_size);
    out[0] = format;
    std::span<std::uint8_t> nonce(out.data() + 1, nonce_size);
    random_bytes(nonce);
    unsigned char* body = out.data() + 1 + nonce_size;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The chain stops at the first failing call. Passing a null output marks the input as
    // associated data, which has to go in before the text; the tag exists only after the final
    // call.
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, seal_key_.data(),
                                 nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &len, u8(plain), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tag_size, body + plain.size()) == 1;
    // Failure here means OpenSSL itself is broken; nothing sensible can be stored then.
    if (!ok) std::abort();
    return out;
}

StoreResult<std::string> StoreKey::open(std::string_view aad, ByteView sealed) const {
    // The size is tested first, so that the format byte can be read and the subtraction for
    // body_size cannot wrap. A sealed empty text sits exactly on the limit.
    if (sealed.size() < 1 + nonce_size + tag_size || sealed[0] != format) {
        return store_fail(StoreErrorKind::corrupt, "a stored value has an unknown layout");
    }
    const std::size_t body_size = sealed.size() - 1 - nonce_size - tag_size;
    const unsigned char* nonce = sealed.data() + 1;
    const unsigned char* body = nonce + nonce_size;
    std::string plain(body_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The final call compares the tag, so the tag must be set before it; until it succeeds, the
    // decrypted bytes are unverified.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, seal_key_.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tag_size,
                                  const_cast<unsigned char*>(body + body_size)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) {
        // Wipes the unverified text before its memory is freed.
        OPENSSL_cleanse(plain.data(), plain.size());
        return store_fail(StoreErrorKind::corrupt, "a stored value fails its authentication check");
    }
    return plain;
}

}  // namespace drelt::matrix::store
