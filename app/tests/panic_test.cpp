// The panic hook: an uncaught exception leaves its error line in the real journal before the process ends.
#include "base/panic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "drelt/core/base/journal.hpp"

namespace fs = std::filesystem;

TEST(PanicHookDeathTest, JournalsTheFallThenEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Not named by the pid: the death test's child runs this body again in a process of its own.
    const fs::path home = fs::temp_directory_path() / "drelt-panic-hook-test";
    fs::remove_all(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    EXPECT_DEATH(
        {
            drelt::app::set_journal_writer(&drelt::core::journal::write);
            drelt::app::install_panic_hook();
            std::thread([] { throw std::runtime_error("сбой номер 42"); }).join();
        },
        "падение: std::runtime_error: сбой номер 42");
    std::ifstream in(home / "drelt" / "journal" / "errors.log");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("! падение: "), std::string::npos) << text;
    EXPECT_NE(text.find("сбой номер 42"), std::string::npos) << text;
    fs::remove_all(home);
}
