/*
 * Resolves the per-user data folder from the environment, accepting only absolute paths, so a
 * relative value never ties storage to the working directory.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace drelt::app {

std::filesystem::path data_dir() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::filesystem::path(x) / "drelt";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        // The password database is asked only when HOME is unset or relative.
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return {};
    return std::filesystem::path(home) / ".local" / "share" / "drelt";
}

}  // namespace drelt::app
