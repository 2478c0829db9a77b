// Escaped exceptions of detached tasks: described, then handed to the program's reporter.
#include "drelt/platform/escape.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace drelt::platform {
namespace {

// The string_view need not end in a null byte, so %.* prints exactly its size.
void to_stderr(std::string_view description) {
    std::fprintf(stderr, "drelt: ! падение: %.*s\n", static_cast<int>(description.size()), description.data());
}

// Atomic, so one thread may swap the reporter while another reports. It starts as to_stderr and
// set_escape_reporter turns null back into that, so report_escaped can call it unchecked.
std::atomic<EscapeReporter> reporter{to_stderr};

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : type.name();
    // The demangler allocates with malloc, hence free; out already holds a copy.
    std::free(readable);
    return out;
}

}  // namespace

std::string exception_text(const std::exception_ptr& e) {
    if (!e) return "завершение без исключения";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        // typeid on a reference to a polymorphic object names the thrown type, not std::exception.
        return type_name(typeid(x)) + ": " + x.what();
    } catch (...) {
        return "исключение неизвестного типа";
    }
}

void set_escape_reporter(EscapeReporter r) {
    reporter.store(r ? r : to_stderr);
}

void report_escaped(const std::exception_ptr& e) {
    reporter.load()(exception_text(e));
}

}  // namespace drelt::platform
