#pragma once
// The user's base folders after the XDG Base Directory rules, never relative to the working folder.
#include <filesystem>

namespace drelt::platform {

// The user's home: HOME when it is an absolute path, else the home of the password database;
// empty when neither gives an absolute path.
std::filesystem::path home_folder();

// XDG_DATA_HOME when it is an absolute path (an empty or relative value is ignored, as the XDG rules
// say), else the home followed by ".local/share"; empty when no home can be found.
std::filesystem::path user_data_home();

}  // namespace drelt::platform
