#pragma once
// Every test unit sees this before the JSON header (the test precompiled header starts with it, or the
// compiler is told to include it first). The JSON library checks its own preconditions with JSON_ASSERT,
// which is the standard assert and so nothing at all under NDEBUG: a key read with [] on a const json that
// lacks it then reads past the object and crashes once in a while, or not at all. Here the check always
// runs and a broken one stops the test program at once, saying which.
#include <cstdio>
#include <cstdlib>

namespace drelt::testsupport {

[[noreturn]] inline void json_check_failed(const char* check, const char* file, int line) {
    std::fprintf(stderr,
                 "%s:%d: JSON check failed: %s (a missing key read with [] on a const json? use at(), find() "
                 "or value())\n",
                 file, line, check);
    std::fflush(stderr);
    std::abort();
}

}  // namespace drelt::testsupport

#define JSON_ASSERT(x) \
    ((x) ? static_cast<void>(0) : ::drelt::testsupport::json_check_failed(#x, __FILE__, __LINE__))
