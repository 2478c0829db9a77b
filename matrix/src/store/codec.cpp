/*
 * Joins strings into one byte string, each behind a 4-byte little-endian length, and splits it
 * again. pack({"ab", ""}) gives 02 00 00 00 'a' 'b' 00 00 00 00, ten bytes in all.
 */
#include "codec.hpp"

#include <cstdint>

namespace drelt::matrix::store::detail {

std::string pack(std::initializer_list<std::string_view> fields) {
    std::string out;
    for (auto field : fields) {
        const auto n = static_cast<std::uint32_t>(field.size());
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
        out.append(field);
    }
    return out;
}

StoreResult<std::vector<std::string>> unpack(std::string_view packed, std::size_t count) {
    return unpack(packed, count, count);
}

StoreResult<std::vector<std::string>> unpack(std::string_view packed, std::size_t least, std::size_t most) {
    std::vector<std::string> fields;
    fields.reserve(most);
    std::size_t at = 0;
    while (at < packed.size() && fields.size() < most) {
        if (packed.size() - at < 4) break;
        std::uint32_t n = 0;
        // The cast to unsigned char stops a byte such as 0x80 from being sign-extended and setting
        // the higher bits of the length.
        for (int i = 0; i < 4; ++i) n |= std::uint32_t(static_cast<unsigned char>(packed[at + i])) << (8 * i);
        at += 4;
        // Compared by subtraction, since at + n could wrap around where size_t is 32 bits.
        if (packed.size() - at < n) break;
        fields.emplace_back(packed.substr(at, n));
        at += n;
    }
    if (at != packed.size() || fields.size() < least) {
        return store_fail(StoreErrorKind::corrupt, "a stored value does not decode");
    }
    return fields;
}

}  // namespace drelt::matrix::store::detail
