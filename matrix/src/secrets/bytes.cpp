// Base64 through OpenSSL's block coder, with the padding the Matrix protocol leaves off put back first.
#include "drelt/matrix/secrets/bytes.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace drelt::matrix::secrets {
namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

SecureString base64_encode_secret(const std::uint8_t* p, std::size_t n) {
    SecureString out;
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. For n = 8 that is 13; the returned length is 12, and removing one
    // padding sign leaves 11.
    out.resize(4 * ((n + 2) / 3) + 1);
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string base64_encode(const std::uint8_t* p, std::size_t n) {
    return std::string(base64_encode_secret(p, n).view());
}

// Takes padded and unpadded text alike. A padding sign in the middle is refused, as only trailing
// ones are removed before the character check.
Outcome<SecretBytes> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    for (char c : text) {
        if (!is_base64_char(c)) return failure(Fault::malformed, "not Base64");
    }
    // A single leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return failure(Fault::malformed, "not Base64");
    std::size_t pad = (4 - text.size() % 4) % 4;
    SecureString padded(text.data(), text.size());
    padded.append(pad, '=');
    SecretBytes out(padded.size() / 4 * 3);
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                              static_cast<int>(padded.size()));
    if (len < 0) return failure(Fault::malformed, "not Base64");
    // EVP_DecodeBlock counts padding as zero bytes. For 11 characters, pad is 1 and 9 bytes come
    // back, of which 8 are real.
    out.resize(static_cast<std::size_t>(len) - pad);
    return out;
}

bool equal_in_constant_time(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
    // Only the contents are compared in constant time; a difference in length returns at once.
    if (an != bn) return false;
    return CRYPTO_memcmp(a, b, an) == 0;
}

Done random_bytes(std::uint8_t* out, std::size_t n) {
    // RAND_bytes reports success with exactly 1; both 0 and -1 are failures.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) return failure(Fault::crypto, "no random bytes");
    return {};
}

}  // namespace drelt::matrix::secrets
