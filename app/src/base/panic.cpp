// The process panic hook: an uncaught exception is journalled before the default handler ends the process.
#include "base/panic.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

namespace drelt::app {
namespace {

void stderr_writer(bool error, std::string_view text) {
    std::fprintf(stderr, "drelt: %s%.*s\n", error ? "! " : "", static_cast<int>(text.size()), text.data());
}

std::atomic<LineWriter> writer{stderr_writer};
std::terminate_handler previous_handler = nullptr;

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : type.name();
    std::free(readable);
    return out;
}

std::string current_exception_text() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return "завершение без исключения";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return type_name(typeid(e)) + ": " + e.what();
    } catch (...) {
        return "исключение неизвестного типа";
    }
}

[[noreturn]] void on_terminate() {
    report_panic(current_exception_text());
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
}

}  // namespace drelt::app
