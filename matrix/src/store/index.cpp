/*
 * Computes the keyed lookup hash under which rows are stored and found, an HMAC-SHA256 over a
 * domain and its parts.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "drelt/matrix/store/key.hpp"

namespace drelt::matrix::store {

Digest StoreKey::index(std::string_view domain, std::initializer_list<std::string_view> parts) const {
    std::string input;
    auto add = [&input](std::string_view part) {
        const auto n = static_cast<std::uint32_t>(part.size());
        // Each part is preceded by its length in four bytes, low byte first, so "ab", "c" and "a",
        // "bc" give different input.
        for (int shift = 0; shift < 32; shift += 8) input.push_back(static_cast<char>((n >> shift) & 0xff));
        input.append(part);
    };
    add(domain);
    for (auto part : parts) add(part);
    Digest out{};
    unsigned int out_len = 0;
    if (!HMAC(EVP_sha256(), index_key_.data(), static_cast<int>(index_key_.size()),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &out_len)) {
        std::abort();
    }
    return out;
}

}  // namespace drelt::matrix::store
