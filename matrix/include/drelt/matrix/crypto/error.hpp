#pragma once
// The one error type of the encryption layer. Messages never carry key material or plaintext.
#include <string>

#include "drelt/platform/result.hpp"

namespace drelt::matrix::crypto {

enum class ErrorCode {
    BadFormat,       // a malformed event, key or answer
    BadSignature,    // a signature did not check
    WeakKey,         // a Curve25519 key that gives an all-zero X25519 result
    UnknownDevice,   // no known device for a key or id
    MissingSession,  // no Olm or Megolm session for this message
    UnknownIndex,    // the Megolm session starts after this message
    Withheld,        // the sender said it will not share the key
    Replay,          // a Megolm index reused by a different event
    SenderMismatch,  // the claimed sender is not the one the key is bound to
    RoomMismatch,    // the plaintext names another room
    Refused,         // a rule forbids what was asked
    NotShared,       // the room key was not shared yet, or has expired
    Olm,             // libolm refused the operation
    Store,           // the crypto store failed
    Io,              // a file could not be read or written
};

struct Error {
    ErrorCode code;
    std::string message;
};

template <typename T>
using CryptoResult = Result<T, Error>;
using CryptoStatus = Result<void, Error>;

inline Unexpected<Error> error(ErrorCode code, std::string message) {
    return fail(Error{code, std::move(message)});
}

const char* to_string(ErrorCode code);

}  // namespace drelt::matrix::crypto
