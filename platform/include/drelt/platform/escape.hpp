#pragma once
// Detached tasks of the async run time, whose exception would otherwise vanish with them: `report_escape` is
// their completion handler, which hands an escaped exception to the program's reporter (the journal's
// "падение: " line, as for a panic). The task's own result, if any, is dropped.
#include <exception>
#include <string>
#include <string_view>

namespace drelt::platform {

// "type: message" of the exception, its type demangled; a fixed text for one of no standard type.
std::string exception_text(const std::exception_ptr& e);

using EscapeReporter = void (*)(std::string_view description);
// Where escaped exceptions go; until one is set, standard error.
void set_escape_reporter(EscapeReporter reporter);
void report_escaped(const std::exception_ptr& e);

struct ReportEscape {
    template <typename... Result>
    void operator()(std::exception_ptr e, Result&&...) const {
        if (e) report_escaped(e);
    }
};
inline constexpr ReportEscape report_escape{};

}  // namespace drelt::platform
