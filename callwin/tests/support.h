#pragma once
// What the window tests share: a scratch folder, a page folder, the display's window titles.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace callwin_test {

using Clock = std::chrono::steady_clock;

// A folder under /tmp removed at the end of the test.
class Scratch {
public:
    Scratch();
    ~Scratch();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& bytes);

// Title words unique to this process and call, so tests running side by side never see each other's windows.
std::string unique_title(const std::string& words);

// Every window title on the test display (WM_NAME and _NET_WM_NAME).
std::vector<std::string> window_titles();
bool has_window_titled(const std::string& title);

// Polls until done() or the wait is over; true when done.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait);

// The top-level window with this title (WM_NAME or _NET_WM_NAME), as X sees it.
struct XWindowInfo {
    bool found = false;
    int x = 0, y = 0;               // of its client area, on the root window
    unsigned w = 0, h = 0;          // of its client area
    std::vector<long> frame;        // _NET_FRAME_EXTENTS: left, right, top, bottom
    std::vector<long> motif;        // _MOTIF_WM_HINTS
    unsigned icon_w = 0, icon_h = 0;  // the first icon of _NET_WM_ICON
    std::vector<std::string> state;   // the atoms of _NET_WM_STATE
};
XWindowInfo window_info(const std::string& title);

// Runs xdotool with these arguments; true when it succeeded.
bool xdotool(const std::string& args);

// A picture of the whole display, in the run's screenshots folder; its path.
std::string screenshot(const std::string& name);

// The reason a test cannot run here, or empty.
std::string missing_display();

}  // namespace callwin_test
