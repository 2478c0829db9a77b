#pragma once
// Chromium as the call window's child: found, started in --app mode with its own profile and the DevTools
// pipe on its fds 3 and 4, and ended with its helper processes.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace browser {

struct LaunchSettings {
    std::string program;            // the chromium executable
    std::filesystem::path profile;  // its user-data folder
    std::string first_url;          // what the app window opens with
    bool as_root = false;
    int width = 960;  // of its window, in logical pixels
    int height = 640;
    std::vector<std::string> extra;  // further switches (tests ask for fake media devices)
    std::filesystem::path home;      // its HOME, where it finds its certificate database; empty: ours
};

struct Browser {
    pid_t pid = -1;         // also the id of its process group, which its helpers share
    int to_browser = -1;    // our end of its fd 3
    int from_browser = -1;  // our end of its fd 4
};

// setting is the configured program (may be empty), path the PATH value.
win::Result<std::string> find_chromium(const std::string& setting, const std::string& path);
std::vector<std::string> browser_arguments(const LaunchSettings& s);
// Chromium offers to translate a page in another language than its own, and draws a title bar of its own
// over app windows; over a call both are only in the way, and no command-line switch turns them off, so
// the profile's preferences do.
win::Status seed_profile(const std::filesystem::path& profile);
win::Result<Browser> launch_browser(const LaunchSettings& s);

// How the browser ended, once it has (never blocks); its helper processes go with it.
std::optional<std::string> reap_browser(pid_t pid, bool* clean = nullptr);
// Ends the browser and its helpers at once.
void kill_browser(pid_t pid);
// Waits for a killed browser to be gone.
void wait_browser(pid_t pid);

}  // namespace browser
