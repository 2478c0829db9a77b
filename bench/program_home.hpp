#pragma once
// A home of its own for the real program a page benchmark drives: its data and runtime folders under
// the temp folder, the program set to run there under automation, and all of it removed at the end.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "webdriver.hpp"

namespace drelt::bench {

class ProgramHome {
public:
    // The folder is drelt-bench-<name>-<pid>.
    explicit ProgramHome(const std::string& name)
        : home_(std::filesystem::temp_directory_path() / ("drelt-bench-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(home_ / "run");
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    }
    ~ProgramHome() {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;

    shelltest::Program program() const {
        return {DRELT_BINARY,
                {"XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                 "DRELT_TEST_AUTOMATION=1"},
                true};
    }

private:
    std::filesystem::path home_;
};

}  // namespace drelt::bench
