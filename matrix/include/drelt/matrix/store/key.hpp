#pragma once
// The store's key: two subkeys derived from the passphrase and the store's salt, one to seal values
// (ChaCha20-Poly1305), one to hash lookup keys (HMAC-SHA256) so ids never reach the file in the clear.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

class StoreKey {
public:
    static constexpr std::size_t salt_size = 32;
    // Sealed value layout: format byte, nonce, ciphertext, tag.
    static constexpr std::size_t nonce_size = 12;
    static constexpr std::size_t tag_size = 16;
    static constexpr std::uint8_t format = 1;

    // HKDF-SHA256 over the passphrase with the store's salt. No slow stretching: the passphrase is a
    // random 32-byte secret from the credential store, not something a person typed.
    static StoreResult<StoreKey> derive(std::string_view passphrase, ByteView salt);

    StoreKey(StoreKey&& other) noexcept;
    StoreKey& operator=(StoreKey&& other) noexcept;
    StoreKey(const StoreKey&) = delete;
    StoreKey& operator=(const StoreKey&) = delete;
    ~StoreKey();

    // The associated data binds the value to its table and row, so it cannot be moved elsewhere.
    Bytes seal(std::string_view aad, std::string_view plain) const;
    // Fails with `corrupt` when the value was altered, moved, or sealed under another key.
    StoreResult<std::string> open(std::string_view aad, ByteView sealed) const;

    // A lookup key: HMAC of the domain and the length-prefixed parts, so ("a","bc") and ("ab","c") differ.
    Digest index(std::string_view domain, std::initializer_list<std::string_view> parts) const;

private:
    StoreKey() = default;
    void wipe() noexcept;

    std::array<std::uint8_t, 32> seal_key_{};
    std::array<std::uint8_t, 32> index_key_{};
};

// Fresh random bytes from the kernel (getrandom); used for salts, nonces and gap ids.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace drelt::matrix::store
