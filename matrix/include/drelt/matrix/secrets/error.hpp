#pragma once
// The one error type of the secrets layer. Texts name the item that failed, never a key or a secret.
#include <string>

#include "drelt/platform/result.hpp"

namespace drelt::matrix::secrets {

enum class Fault {
    malformed,      // JSON or encoding not of the expected shape
    bad_key,        // a key of the wrong form (length, prefix, parity, Base58)
    wrong_key,      // a well-formed key that does not open what it should
    missing,        // something needed is absent
    unsupported,    // an algorithm we do not implement
    bad_signature,  // a signature that does not check, or no trusted one
    mismatch,       // a private key that does not belong to the published public key
    refused,        // a message refused by policy
    crypto,         // the crypto library itself failed
};

struct Error {
    Fault fault;
    std::string what;
};

template <typename T>
using Outcome = drelt::Result<T, Error>;
using Done = drelt::Result<void, Error>;

inline drelt::Unexpected<Error> failure(Fault f, std::string what) {
    return drelt::fail(Error{f, std::move(what)});
}

}  // namespace drelt::matrix::secrets
