#pragma once
// The panel window at the screen edge: its side, widths, drag, input region, edge watcher and the
// context-menu rule. The geometry is plain arithmetic here, so it is tested without a display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"

namespace drelt::app {
class App;
}

namespace drelt::app::panel {

// --- process-wide state ------------------------------------------------------------------------------

// Set: the panel stands at the right edge; clear: the left. Right until the saved side says otherwise.
std::atomic<bool>& side_flag();

// Set when the webview's own menu was let through; the focus handler consumes it.
std::atomic<bool>& menu_flag();

// Set while the panel window is shown: the edge watcher has nothing to watch then and sleeps.
std::atomic<bool>& shown_flag();
// Sets the flag; hiding wakes the edge watcher.
void set_shown(bool shown);

// The pointer's offset inside the window when a drag began, in physical pixels; no_drag otherwise.
inline constexpr std::int32_t no_drag = std::numeric_limits<std::int32_t>::min();
std::atomic<std::int32_t>& drag_grab();

struct Widths {
    std::int32_t narrow = 336;
    std::int32_t wide = 782;
};
inline constexpr std::int32_t narrow_min = 296, narrow_max = 2000, wide_min = 296, wide_max = 4000;
Widths widths();
// Stores the pair clamped to its limits.
void set_widths(std::int32_t narrow, std::int32_t wide);
std::atomic<bool>& wide_flag();
// The width in force, logical pixels: the wide one while the wide flag is set.
std::int32_t current_width();

// The application handle, stored once when the window is created; null before.
App* app_handle();

// --- geometry ----------------------------------------------------------------------------------------

// A monitor's area in physical pixels and its scale factor.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    double scale = 1.0;
};
struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
};

// The saved side: only a `side` that is exactly "left" puts the panel on the left.
bool right_from_text(std::string_view file_text);
bool read_side(const std::filesystem::path& file);
std::string side_text(bool right);  // the whole panel.json
// Creates the folder when missing and writes panel.json in place.
drelt::Status save_side_file(const std::filesystem::path& data_dir, bool right);

int physical(int logical, double scale);
// Full height of the area at its left edge or flush with its right edge.
Placement placement(const Area& area, int width_logical, bool right);

// The grab of drag_start: page x times the scale, rounded, saturated to 32 bits.
std::int32_t grab_of(double page_x, double scale);
struct DragStep {
    int x = 0;
    bool right = true;
};
// Where the window goes while the cursor drags it, and the side its centre is on.
DragStep drag_step(int cursor_x, std::int32_t grab, const Area& area, int width_logical);

// One rectangle of the window region in physical pixels (right and bottom exclusive).
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
};
// The page's rectangles, widened by 36 page pixels on every side and scaled.
std::vector<Box> input_boxes(const std::vector<InputRect>& rects, double scale);

struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;
};
// The cursor is on the outer edge of the side's monitor: its last column (right) or first (left), and the
// pixel beyond lies on no monitor.
bool at_outer_edge(int x, int y, const std::vector<Monitor>& monitors, bool right);

// A rest on the edge: shows once after `rest`, then waits for the cursor to leave.
class EdgeRest {
public:
    using Clock = std::chrono::steady_clock;
    explicit EdgeRest(Clock::duration rest = std::chrono::milliseconds(250)) : rest_(rest) {}
    // Answers true exactly when the panel is to be shown now.
    bool step(bool at_edge, Clock::time_point now);
    void forget() { resting_ = false, used_ = false; }
    // A rest that began while the panel was shown has had its showing.
    void spend() { resting_ = true, used_ = true; }

private:
    Clock::duration rest_;
    Clock::time_point since_{};
    bool resting_ = false;
    bool used_ = false;
};

// --- the window --------------------------------------------------------------------------------------

// Builds the hidden, frameless, transparent, always-on-top window around the webview, reads the side,
// places it, starts the edge watcher and hooks focus loss and the context menu.
drelt::Status create_panel_window(App& app, WebKitWebView* view, const std::filesystem::path& data_dir);

// Ends the edge watcher; the process calls it on the way out.
void stop_edge_watcher();

// Sizes and moves the window to a placement in physical pixels (anchors it on a layer surface).
void move_window(GtkWindow* window, const Placement& p, double scale, bool right);

// Input region of the window from physical boxes; an empty optional gives the whole window back.
void apply_input_boxes(const std::optional<std::vector<Box>>& boxes);

// --- commands ----------------------------------------------------------------------------------------
Answer drag_start(Call& call);
Answer drag_move(Call& call);
Answer save_side(Call& call);        // drag_end
Answer set_input_rects(Call& call);  // panel_input
Answer is_shown(Call& call);         // shown

}  // namespace drelt::app::panel
