#include "drelt/matrix/secrets/recovery_key.hpp"

#include <cstring>

namespace drelt::matrix::secrets {
namespace {

constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t prefix[2] = {0x8B, 0x01};
constexpr std::size_t raw_length = 2 + 32 + 1;

int digit_of(char c) {
    const char* p = std::strchr(alphabet, c);
    return c != '\0' && p ? static_cast<int>(p - alphabet) : -1;
}

// Length in bytes of the white space character starting at text[i], or 0 when there is none there.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<std::uint8_t>(text[k]) : 0u; };
    std::uint8_t b0 = byte(i);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    std::uint8_t b1 = byte(i + 1);
    std::uint8_t b2 = byte(i + 2);
    if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;  // NEL, no-break space
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;    // ogham space mark
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) ||  // en quad .. hair space
         b2 == 0xA8 || b2 == 0xA9 ||    // line and paragraph separators
         b2 == 0xAF))                   // narrow no-break space
        return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // medium mathematical space
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // ideographic space
    return 0;
}

// Base58 to bytes, leading '1's standing for zero bytes.
Outcome<SecretBytes> base58_decode(std::string_view digits) {
    SecretBytes out;  // big-endian, grown as needed
    std::size_t zeros = 0;
    while (zeros < digits.size() && digits[zeros] == '1') ++zeros;
    for (char c : digits) {
        int d = digit_of(c);
        if (d < 0) return failure(Fault::bad_key, "the recovery key has a character outside its alphabet");
        unsigned carry = static_cast<unsigned>(d);
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
            carry += 58u * *it;
            *it = static_cast<std::uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry) {
            out.insert(out.begin(), static_cast<std::uint8_t>(carry & 0xFF));
            carry >>= 8;
        }
        if (out.size() > 64) return failure(Fault::bad_key, "the recovery key is too long");
    }
    out.insert(out.begin(), zeros, 0);
    return out;
}

SecureString base58_encode(const std::uint8_t* p, std::size_t n) {
    SecretBytes digits;  // little-endian base-58 digits
    for (std::size_t i = 0; i < n; ++i) {
        unsigned carry = p[i];
        for (auto& d : digits) {
            carry += 256u * d;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    SecureString out;
    for (std::size_t i = 0; i < n && p[i] == 0; ++i) out.push_back('1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
    return out;
}

}  // namespace

SecureString encode_recovery_key(const Key32& key) {
    SecretBytes raw(prefix, prefix + 2);
    raw.insert(raw.end(), key.data(), key.data() + Key32::size);
    std::uint8_t parity = 0;
    for (auto b : raw) parity ^= b;
    raw.push_back(parity);
    SecureString digits = base58_encode(raw.data(), raw.size());
    SecureString out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

Outcome<Key32> decode_recovery_key(std::string_view text) {
    SecureString digits;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t w = white_space_at(text, i)) {
            i += w;
            continue;
        }
        digits.push_back(text[i++]);
    }
    if (digits.empty()) return failure(Fault::bad_key, "the recovery key is empty");
    auto raw = base58_decode(digits.view());
    if (!raw) return drelt::fail(raw.error());
    if (raw->size() != raw_length) return failure(Fault::bad_key, "the recovery key has the wrong length");
    if ((*raw)[0] != prefix[0] || (*raw)[1] != prefix[1])
        return failure(Fault::bad_key, "the recovery key has the wrong prefix");
    std::uint8_t parity = 0;
    for (auto b : *raw) parity ^= b;
    if (parity != 0) return failure(Fault::bad_key, "the recovery key's parity does not check");
    return Key32::from(raw->data() + 2, 32, "the recovery key");
}

SecureString normalise_key_text(std::string_view text) {
    SecureString out;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t w = white_space_at(text, i)) {
            pending_space = !out.empty();
            i += w;
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace drelt::matrix::secrets
