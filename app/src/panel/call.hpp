#pragma once
// The shell's side of calls and of showing, hiding and placing the panel: the call window docks beside the
// panel, is parked while the panel hides, and a current ring moves between the clock and the popup.
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/app.hpp"
#include "commands/command.hpp"
#include "panel/panel.hpp"

namespace drelt::app::call {

// Tells the page, places the panel under the cursor's monitor when it was hidden, shows it and gives it the
// focus; main thread only; nothing without a panel.
void on_panel_shown(App& app);

// Tells the page and hides the panel window; main thread only. Also the body of `hide`.
void on_panel_hidden(App& app);
Answer hide(Call& call);

// Whether the panel window exists and is visible.
bool panel_visible(App& app);

void toggle_panel(App& app);

// Sizes the panel to the current width by the monitor's height, puts it at the side's edge and docks the
// call window beside it.
void place_panel_and_call(bool prefer_cursor);

// The "D" line for the monitor and side, with the panel `panel_px` physical pixels wide on screen (0 while
// hidden): the call window's column beside it, 280 to 680 logical pixels wide, the full height.
std::string dock_line(const panel::Area& monitor, bool right, int panel_px);
// Sends the running call window its place beside the panel; main thread only.
void dock_call_window();
Answer set_wide(Call& call);
Answer panel_widths(Call& call);

// The monitor under the cursor (with the cursor rule), else the window's, else the primary one.
std::optional<panel::Area> window_monitor(GtkWindow* window, bool prefer_cursor);

// The panel's focus handler: losing the focus hides the panel unless the menu flag (consumed here) or the
// hold flag says otherwise.
void on_panel_window_event(App& app);


}  // namespace drelt::app::call
