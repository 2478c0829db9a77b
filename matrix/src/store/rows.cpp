/*
 * Turns table rows into sealed values and back. A table name and the row's digests become the
 * associated data, which is mixed into the seal but not stored in the value, so opening needs the
 * same bytes rebuilt in the same order.
 */
#include "rows.hpp"

#include <algorithm>

namespace drelt::matrix::store::detail {

std::string row_aad(std::string_view table, std::initializer_list<Digest> hashes) {
    std::string aad(table);
    // The zero byte ends the table name, and each digest has a fixed size: "rooms" with one hash
    // gives 5 + 1 + 32 = 38 bytes.
    aad.push_back('\0');
    for (const auto& h : hashes) aad.append(reinterpret_cast<const char*>(h.data()), h.size());
    return aad;
}

StoreResult<Digest> to_digest(ByteView column) {
    Digest d{};
    // Checked before the copy, which would run past the end of the digest for a longer column.
    if (column.size() != d.size())
        return store_fail(StoreErrorKind::corrupt, "a row has a damaged key column");
    std::copy(column.begin(), column.end(), d.begin());
    return d;
}

Bytes seal_fields(const Core& core, const std::string& aad, std::initializer_list<std::string_view> fields) {
    return core.key.seal(aad, pack(fields));
}

StoreResult<std::vector<std::string>> open_fields(const Core& core, const std::string& aad, ByteView sealed,
                                                  std::size_t count) {
    auto plain = core.key.open(aad, sealed);
    if (!plain) return fail(plain.error());
    return unpack(*plain, count);
}

StoreResult<std::vector<std::string>> open_fields(const Core& core, const std::string& aad, ByteView sealed,
                                                  std::size_t least, std::size_t most) {
    auto plain = core.key.open(aad, sealed);
    if (!plain) return fail(plain.error());
    return unpack(*plain, least, most);
}

}  // namespace drelt::matrix::store::detail
