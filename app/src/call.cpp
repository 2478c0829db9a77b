// Showing, hiding and placing the panel, and the incoming-call hand-over.
#include "call.hpp"

#include "shell_state.hpp"

namespace drelt::app::call {

namespace {

// Answers null when the display has no seat or the seat has no pointer, and window_monitor then
// goes on to its next choice.
GdkMonitor* monitor_under_cursor(GdkDisplay* display) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return gdk_display_get_monitor_at_point(display, x, y);
}

panel::Area area_of(GdkMonitor* monitor) {
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    // GDK 3 gives the geometry in application pixels, so position and size are multiplied up to
    // device pixels: a 1920x1080 monitor at factor 2 becomes 3840x2160 with scale 2.0. A factor of
    // zero or less counts as 1.
    const int s = gdk_monitor_get_scale_factor(monitor);
    const double scale = s > 0 ? s : 1.0;
    return {static_cast<int>(r.x * scale), static_cast<int>(r.y * scale), static_cast<int>(r.width * scale),
            static_cast<int>(r.height * scale), scale};
}

}  // namespace

// Tries the monitor under the pointer when asked to, then the one the window is on, then the
// primary one, and answers none when these fail. A window that is not realized yet has no
// GdkWindow, so the second choice is skipped for it.
std::optional<panel::Area> window_monitor(GtkWindow* window, bool prefer_cursor) {
    GdkDisplay* display = window ? gtk_widget_get_display(GTK_WIDGET(window)) : gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = prefer_cursor ? monitor_under_cursor(display) : nullptr;
    if (!monitor && window) {
        if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window)))
            monitor = gdk_display_get_monitor_at_window(display, w);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    return area_of(monitor);
}

bool panel_visible(App& app) {
    GtkWindow* panel = app.panel();
    return panel && gtk_widget_get_visible(GTK_WIDGET(panel));
}

void place_panel_and_call(bool prefer_cursor) {
    App* app = panel::app_handle();
    GtkWindow* window = app ? app->panel() : nullptr;
    if (!window) return;
    auto area = window_monitor(window, prefer_cursor);
    if (!area) return;
    const auto p = panel::placement(*area, panel::current_width(), panel::side_flag().load());
    panel::move_window(window, p, area->scale, panel::side_flag().load());
    // The call window docks beside the panel once the call window host exists.
}

void on_panel_shown(App& app) {
    GtkWindow* panel = app.panel();
    if (!panel) return;
    app.emit("panel", "true");
    // Placed before it is shown, so it does not first appear at its old spot; a panel already
    // visible stays where it is and is only brought forward.
    if (!gtk_widget_get_visible(GTK_WIDGET(panel))) {
        place_panel_and_call(true);
        gtk_widget_show_all(GTK_WIDGET(panel));
    }
    gtk_window_present_with_time(panel, gtk_get_current_event_time());
}

void on_panel_hidden(App& app) {
    GtkWindow* panel = app.panel();
    app.emit("panel", "false");
    if (panel) gtk_widget_hide(GTK_WIDGET(panel));
}

void toggle_panel(App& app) {
    if (panel_visible(app))
        on_panel_hidden(app);
    else
        on_panel_shown(app);
}

void on_panel_window_event(App& app) {
    // The exchange clears the menu flag as it reads it, so one setting excuses one event; the hold
    // flag is only read and goes on blocking the hide until something else lowers it.
    if (panel::menu_flag().exchange(false)) return;
    if (shell_state::hold_flag().load(std::memory_order_relaxed)) return;
    // Hiding takes the focus too; that second loss finds the panel hidden already.
    if (!panel_visible(app)) return;
    on_panel_hidden(app);
}

Answer hide(Call& call) {
    on_panel_hidden(*call.ctx.app);
    return null_reply();
}

Answer set_wide(Call& call) {
    // The flag is stored first, so that the placement, which asks for the current width, runs
    // after the change.
    panel::wide_flag().store(call.arg<bool>("wide"));
    place_panel_and_call(false);
    return null_reply();
}

Answer panel_widths(Call& call) {
    panel::set_widths(call.arg<std::int32_t>("narrow"), call.arg<std::int32_t>("wide"));
    place_panel_and_call(false);
    return null_reply();
}

void dispatch_ring(App&, const nlohmann::ordered_json&) {
    // pending: the ring handling of the call window host replaces this body.
}

}  // namespace drelt::app::call
