#pragma once
// How a store operation fails. The kinds stay apart because callers answer them differently: a locked
// store means another drelt is running, a wrong passphrase means the store belongs to another key.
#include <string>

#include "drelt/platform/result.hpp"

namespace drelt::matrix::store {

enum class StoreErrorKind {
    locked,            // another process (or another open in this one) holds the store
    wrong_passphrase,  // the check value does not open with the key derived from the passphrase
    corrupt,           // not a database, damaged pages, or a value that fails to open or decode
    too_new,           // written by a newer drelt whose schema this build does not know
    duplicate,         // a row with the same identity exists (for example a reused transaction id)
    io,                // the folder, lock file or database cannot be read or written
};

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::io;
    std::string cause;  // technical text for the journal; never holds a key, passphrase or stored value
};

// A readable sentence for the journal and for a build error shown to the user.
std::string describe(const StoreError& error);
const char* kind_name(StoreErrorKind kind);

template <typename T>
using StoreResult = Result<T, StoreError>;
using StoreStatus = Result<void, StoreError>;

inline Unexpected<StoreError> store_fail(StoreErrorKind kind, std::string cause) {
    return fail(StoreError{kind, std::move(cause)});
}

}  // namespace drelt::matrix::store
