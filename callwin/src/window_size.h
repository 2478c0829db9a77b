#pragma once
// window.json: the call window's inner size in logical pixels, kept across calls.
#include <filesystem>

#include "result.h"

namespace win {

struct WindowSize {
    double w = 960;
    double h = 640;
};

// The remembered size, or 960 by 640 when the file is missing, broken or holds a size under 200.
WindowSize read_window_size(const std::filesystem::path& folder);
// Writes {"h":H,"w":W} with both rounded to whole numbers (halves away from zero), replacing the file.
win::Status write_window_size(const std::filesystem::path& folder, WindowSize size);

}  // namespace win
