#pragma once
// Panics: an uncaught exception anywhere, and a command body that threw.
#include <string_view>

namespace drelt::app {

// Journal lines go through the core's journal once it is linked in; until then standard error.
using LineWriter = void (*)(bool error, std::string_view text);
void set_journal_writer(LineWriter writer);
void journal_write(bool error, std::string_view text);

// Writes the error line "падение: " and the description.
void report_panic(std::string_view description);

// The answer of a command whose body threw instead of answering.
inline constexpr std::string_view body_failed_text = "Внутренняя ошибка программы — подробности в журнале.";

// main::install_panic_hook: keeps the previous terminate handler and runs it after journalling. The
// exceptions that escape detached tasks (platform/escape.hpp) are journalled by `report_panic` too.
void install_panic_hook();

}  // namespace drelt::app
