#pragma once
// Opaque end-to-end state by kind and id (account pickle, Olm and Megolm sessions, ...). The
// encryption layer decides what the kinds are; this table only keeps them sealed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store {

namespace detail {
struct Core;
}

struct CryptoEntry {
    std::string id;
    std::string blob;  // bytes, not necessarily text
};

class CryptoStore {
public:
    explicit CryptoStore(detail::Core& core) : core_(core) {}

    StoreStatus put(std::string_view kind, std::string_view id, std::string_view blob);
    StoreResult<std::optional<std::string>> get(std::string_view kind, std::string_view id);
    // Every entry of a kind, by id.
    StoreResult<std::vector<CryptoEntry>> list(std::string_view kind);
    // True when there was such an entry.
    StoreResult<bool> remove(std::string_view kind, std::string_view id);

private:
    detail::Core& core_;
};

}  // namespace drelt::matrix::store
