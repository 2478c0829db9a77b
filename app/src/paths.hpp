#pragma once
// Where the shell keeps its files.
#include <filesystem>

namespace drelt::app {

// The data folder: $XDG_DATA_HOME/drelt, else ~/.local/share/drelt; empty without an absolute home.
std::filesystem::path data_dir();

}  // namespace drelt::app
