#pragma once
// Texts and fixed keys that are wiped when released (byte buffers are crypto::SecretBytes), unpadded
// Base64, and a constant-time comparison.
#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/crypto/secret.hpp"
#include "drelt/matrix/secrets/error.hpp"

namespace drelt::matrix::secrets {

using crypto::SecretBytes;
using crypto::WipingAllocator;

// Texts that hold secrets (recovery keys, Base64 of keys). Long enough ones live on the heap and are wiped
// there; the destructor also wipes a short one kept inside the object.
class SecureString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    using Base::Base;
    SecureString(const Base& b) : Base(b) {}
    SecureString(Base&& b) : Base(std::move(b)) {}
    SecureString(const SecureString&) = default;
    SecureString(SecureString&&) = default;
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&&) = default;
    ~SecureString() { OPENSSL_cleanse(data(), size()); }
    std::string_view view() const { return {data(), size()}; }
};

// A fixed-size key, wiped when dropped.
template <std::size_t N>
class FixedKey {
public:
    static constexpr std::size_t size = N;
    FixedKey() { bytes_.fill(0); }
    FixedKey(const FixedKey&) = default;
    FixedKey& operator=(const FixedKey&) = default;
    ~FixedKey() { OPENSSL_cleanse(bytes_.data(), N); }

    static Outcome<FixedKey> from(const std::uint8_t* p, std::size_t n, const char* what) {
        if (n != N) return failure(Fault::bad_key, std::string(what) + " has the wrong length");
        FixedKey k;
        for (std::size_t i = 0; i < N; ++i) k.bytes_[i] = p[i];
        return k;
    }
    template <typename Bytes>
    static Outcome<FixedKey> from(const Bytes& b, const char* what) {
        return from(b.data(), b.size(), what);
    }

    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key32 = FixedKey<32>;

// Unpadded standard Base64, as the Matrix protocol writes it.
std::string base64_encode(const std::uint8_t* p, std::size_t n);
template <typename Bytes>
requires(sizeof(typename Bytes::value_type) == 1) std::string base64_encode(const Bytes& b) {
    return base64_encode(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}
SecureString base64_encode_secret(const std::uint8_t* p, std::size_t n);

// Accepts padded and unpadded standard Base64; anything else is refused.
Outcome<SecretBytes> base64_decode(std::string_view text);

bool equal_in_constant_time(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn);

// Fresh random bytes from the operating system's generator.
Done random_bytes(std::uint8_t* out, std::size_t n);

}  // namespace drelt::matrix::secrets
