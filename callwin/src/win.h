#pragma once
// The call window program: chromium's app window showing the call page, steered by drelt's lines.
#include <chrono>
#include <string>
#include <vector>

#include "options.h"

namespace win {

// What the surroundings decide rather than drelt's command line.
struct RunSettings {
    std::string chromium;  // the browser program
    bool as_root = false;
    std::vector<std::string> chromium_flags;          // further switches for it (tests: fake media devices)
    std::chrono::milliseconds open_wait{30'000};      // for chromium to show its page
    std::chrono::milliseconds quit_wait{5'000};       // for chromium to close before it is killed
    std::chrono::milliseconds hang_up_wait{4'000};    // for the page to end the call after a hang-up request
    std::chrono::milliseconds page_end_wait{300};     // from the page ending the call to the window closing
};

// Runs one call window to its end; the result is the process's exit code.
int run(const CallWindowOptions& options, const RunSettings& settings);

// The program entry: reads the command line and the environment, then runs.
int main(int argc, char** argv);

}  // namespace win
