#pragma once
// The shell's side of calls and of showing the panel. Only what start-up and the event sink need is here:
// the call window host and the ring handling come with their own part of the program.
#include <nlohmann/json.hpp>

#include "app.hpp"

namespace drelt::app::call {

// Shows and focuses the panel window and tells the page; main thread only; nothing without a panel.
void on_panel_shown(App& app);

// Where the event "call_in" goes instead of the pages. Not built yet: the ring is dropped.
void dispatch_ring(App& app, const nlohmann::ordered_json& payload);

}  // namespace drelt::app::call
