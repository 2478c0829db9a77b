// Showing the panel and the incoming-call hand-over.
#include "call.hpp"

namespace drelt::app::call {

void on_panel_shown(App& app) {
    GtkWindow* panel = app.panel();
    if (!panel) return;
    app.emit("panel", "true");
    if (!gtk_widget_get_visible(GTK_WIDGET(panel))) gtk_widget_show_all(GTK_WIDGET(panel));
    gtk_window_present(panel);
}

void dispatch_ring(App&, const nlohmann::ordered_json&) {
    // pending: the ring handling of the call window host replaces this body.
}

}  // namespace drelt::app::call
