#pragma once
// An absolute URL taken apart the way the HTTP client will read it, so callers can check what a request
// would really reach before they send it.
#include <string>
#include <string_view>

#include "drelt/matrix/error.hpp"

namespace drelt::matrix::http {

struct Url {
    std::string text;    // the whole address as the client sends it (dot segments resolved)
    std::string scheme;  // lower case
    std::string host;    // as written; an IPv6 address keeps its brackets
    std::string path;    // "/" at least
    bool has_query = false;
};

// Fails (ErrorKind::Invalid, with the parser's message) for anything that is not an absolute URL with a
// host; spaces and control characters anywhere are refused.
MxResult<Url> parse_url(std::string_view text);

}  // namespace drelt::matrix::http
