// The process panic hook: an uncaught exception is journalled before the default handler ends the process.
#include "base/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "drelt/platform/escape.hpp"

namespace drelt::app {
namespace {

void stderr_writer(bool error, std::string_view text) {
    std::fprintf(stderr, "drelt: %s%.*s\n", error ? "! " : "", static_cast<int>(text.size()), text.data());
}

std::atomic<LineWriter> writer{stderr_writer};
std::terminate_handler previous_handler = nullptr;

[[noreturn]] void on_terminate() {
    report_panic(platform::exception_text(std::current_exception()));
    if (previous_handler) previous_handler();
    std::abort();
}

}  // namespace

void set_journal_writer(LineWriter w) {
    writer.store(w ? w : stderr_writer);
}

void journal_write(bool error, std::string_view text) {
    writer.load()(error, text);
}

void report_panic(std::string_view description) {
    journal_write(true, "падение: " + std::string(description));
}

void install_panic_hook() {
    previous_handler = std::set_terminate(on_terminate);
    // A detached task's exception ends only that task, but is journalled the same way.
    platform::set_escape_reporter(report_panic);
}

}  // namespace drelt::app
