// OpenSSL-backed primitives; libolm's own Base64 and Ed25519 are never used on our side.
#include "drelt/matrix/crypto/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace drelt::matrix::crypto {
namespace {

// Stateless helpers for Base64, random bytes, hashes, key and signature checks and canonical JSON.
// The checks build on one another: verify_json_signature finds the signature, rebuilds the signed
// text with canonical_json_for_signing and passes both to ed25519_verify, which decodes its inputs
// with base64_decode. Malformed keys and signatures give false or nullopt rather than an
// exception. The deleters let unique_ptr free OpenSSL objects on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string encode_padded(Bytes data) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. 32 bytes give 4 * 11 + 1 = 45; the call returns 44, and the resize
    // drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string strip_padding(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

}  // namespace

std::string base64_encode(Bytes data) {
    return strip_padding(encode_padded(data));
}

std::string base64url_encode(Bytes data) {
    std::string s = base64_encode(data);
    for (char& c : s) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return s;
}

// Takes both the standard and the URL alphabet, with or without padding. Other characters,
// whitespace included, are refused here, because EVP_DecodeBlock would tolerate some of them at
// the ends.
std::optional<SecretBytes> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // One character left over carries only 6 bits, which is less than a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    SecretString normal;
    // Room for the padding as well: growing later would free a buffer that still holds the decoded
    // secret's text.
    normal.str().reserve(text.size() + 3);
    for (char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/';
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (!plain)
            return std::nullopt;
        normal.str().push_back(c);
    }
    // EVP_DecodeBlock wants whole groups of four and counts the padding as zero bytes, so these
    // are cut off again. 43 characters get one '=', decode to 33 bytes and leave 32.
    std::size_t pad = (4 - normal.size() % 4) % 4;
    normal.str().append(pad, '=');
    SecretBytes out(normal.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(normal.str().data()),
                            static_cast<int>(normal.size()));
    if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

SecretBytes random_bytes(std::size_t n) {
    SecretBytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        // Without randomness no key may be made; there is no safe way on.
        std::abort();
    }
    return out;
}

std::array<std::uint8_t, 32> sha256(Bytes data) {
    std::array<std::uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(Bytes key, Bytes data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// The length is compared openly; only the contents are compared in a time that does not depend on
// where they differ.
bool equal_constant_time(Bytes a, Bytes b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ed25519_verify(std::string_view public_key_b64, Bytes message, std::string_view signature_b64) {
    auto key = base64_decode(public_key_b64);
    auto sig = base64_decode(signature_b64);
    if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing, and OpenSSL accepts it only in the
    // one-shot form used below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Compared with 1 because an error can be negative, which would count as true.
    return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), message.data(), message.size()) == 1;
}

// Tries a real key exchange with a throwaway key. A low-order public key has the right length and
// loads without complaint, yet gives an all-zero shared secret whatever the private key is, so it
// shows up only in the result.
bool x25519_key_usable(std::string_view public_key_b64) {
    auto key = base64_decode(public_key_b64);
    if (!key || key->size() != 32) return false;
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key->data(), key->size()));
    if (!peer) return false;
    Pkey own;
    {
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> gen(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
        EVP_PKEY* raw = nullptr;
        if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 || EVP_PKEY_keygen(gen.get(), &raw) != 1)
            return false;
        own.reset(raw);
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return false;
    SecretBytes shared(32);
    std::size_t len = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) return false;
    // OpenSSL already refuses an all-zero result; check it ourselves too rather than rely on that.
    std::uint8_t acc = 0;
    // Stays 0 only if all 32 bytes are zero.
    for (auto b : shared) acc |= b;
    return acc != 0;
}

// Throws on a string that is not valid UTF-8, since replacing the bad bytes would sign or verify a
// different text.
std::string canonical_json(const nlohmann::json& value) {
    // nlohmann's json keeps object keys sorted; compact output with raw UTF-8 is the canonical form.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Works on a copy because the caller's object keeps both fields. They are removed at the top level
// only; fields of the same name deeper down stay part of the signed text.
std::string canonical_json_for_signing(const nlohmann::json& object) {
    nlohmann::json copy = object;
    if (copy.is_object()) {
        copy.erase("signatures");
        copy.erase("unsigned");
    }
    return canonical_json(copy);
}

// key_id comes without its algorithm: "ABC" is looked up as "ed25519:ABC" under the user. The
// public key is the caller's and is not read from the object, so true means only that this key
// signed it.
bool verify_json_signature(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                           std::string_view public_key_b64) {
    if (!object.is_object()) return false;
    auto sigs = object.find("signatures");
    if (sigs == object.end() || !sigs->is_object()) return false;
    auto user = sigs->find(std::string(user_id));
    if (user == sigs->end() || !user->is_object()) return false;
    auto sig = user->find("ed25519:" + std::string(key_id));
    if (sig == user->end() || !sig->is_string()) return false;
    std::string signed_text = canonical_json_for_signing(object);
    return ed25519_verify(public_key_b64, as_bytes(signed_text), sig->get<std::string>());
}

}  // namespace drelt::matrix::crypto
