#pragma once
// The one error type of the Matrix layer: what went wrong with a request, kept apart by kind so that
// callers can match on it (no connection, an HTTP status, a Matrix errcode with its details).
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::matrix {

enum class ErrorKind {
    Transport,  // no answer: refused, reset, name not found, answer cut short
    Tls,        // the TLS handshake failed, e.g. an untrusted certificate
    Timeout,    // the connect or the whole-request time-out ran out
    Cancelled,  // the caller cancelled the request
    Http,       // an HTTP error status without a Matrix error body
    Matrix,     // a Matrix error answer: `errcode` and `error`
    Decode,     // a 2xx answer this layer could not read
    Invalid,    // bad input refused before any request (an id, a URI, a parameter)
    File,       // a local file could not be read or written
};

struct Error {
    ErrorKind kind = ErrorKind::Transport;
    long status = 0;                        // HTTP status, 0 when no answer came
    std::string errcode;                    // Matrix `errcode`, e.g. "M_FORBIDDEN"
    std::string message;                    // the server's `error` text, or what failed locally
    bool soft_logout = false;               // from M_UNKNOWN_TOKEN answers
    std::optional<int64_t> retry_after_ms;  // from M_LIMIT_EXCEEDED answers or a Retry-After header
    nlohmann::json body;  // the whole error body (interactive auth reads its flows); null when none

    static Error transport(ErrorKind kind, std::string message);
    static Error invalid(std::string message);

    bool is(std::string_view code) const { return kind == ErrorKind::Matrix && errcode == code; }
    // The server has no such thing: M_NOT_FOUND, or the 404 M_UNKNOWN Synapse gives for an unknown
    // user's profile. A 404 M_UNRECOGNIZED (no such endpoint) is not "absent".
    bool not_found() const { return is("M_NOT_FOUND") || (status == 404 && is("M_UNKNOWN")); }
    // No usable answer from the server: the kinds a user sees as "no connection".
    bool is_transport() const;
    // The server's errcode when the failure is a Matrix error answer, else empty.
    std::string_view matrix_code() const {
        return kind == ErrorKind::Matrix ? std::string_view(errcode) : "";
    }

    // A readable one-line description. Holds no token or password: none ever reaches an Error.
    std::string describe() const;
};

// Reads a non-2xx answer: a Matrix error body when there is one, a plain HTTP error otherwise.
// `retry_after_header` is the value of the Retry-After header, if any.
Error error_from_answer(long status, std::string_view body,
                        std::optional<std::string_view> retry_after_header = {});

template <typename T>
using MxResult = Result<T, Error>;
using MxStatus = Result<void, Error>;

// What an exception tells without the data it was thrown on, for a journal line: its kind and number,
// never its text (a JSON reader's text may quote what it read).
std::string fault_cause(const std::exception& e);

}  // namespace drelt::matrix
