/*
 * Finds the user's home and data folders from the environment, with the password database as the
 * fallback for home; relative candidates are dropped, and an empty path means nothing was found.
 */
#include "drelt/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace drelt::platform {
namespace {

std::filesystem::path absolute_or_empty(const char* value) {
    if (!value) return {};
    std::filesystem::path p(value);
    return p.is_absolute() ? p : std::filesystem::path{};
}

std::filesystem::path password_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing user is reported as 0 with found left null, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    return absolute_or_empty(found->pw_dir);
}

}  // namespace

std::filesystem::path home_folder() {
    auto home = absolute_or_empty(std::getenv("HOME"));
    return home.empty() ? password_home() : home;
}

std::filesystem::path user_data_home() {
    auto xdg = absolute_or_empty(std::getenv("XDG_DATA_HOME"));
    if (!xdg.empty()) return xdg;
    auto home = home_folder();
    if (home.empty()) return {};
    return home / ".local" / "share";
}

}  // namespace drelt::platform
