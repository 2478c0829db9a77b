// Showing, hiding and placing the panel, and docking the call window beside it.
#include "panel/call.hpp"

#include "drelt/core/base/journal.hpp"
#include "panel/call_host.hpp"
#include "panel/call_ring.hpp"
#include "panel/shell_state.hpp"

namespace drelt::app::call {

namespace {

// Null when the display has no seat or the seat has no pointer; window_monitor then goes on to its
// next choice.
GdkMonitor* monitor_under_cursor(GdkDisplay* display) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return gdk_display_get_monitor_at_point(display, x, y);
}

// GDK reports logical units here, so offsets and sizes are all multiplied by the scale factor to
// get physical pixels: a 1920 by 1080 monitor at scale 2 becomes 3840 by 2160.
panel::Area area_of(GdkMonitor* monitor) {
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int s = gdk_monitor_get_scale_factor(monitor);
    const double scale = s > 0 ? s : 1.0;
    return {static_cast<int>(r.x * scale), static_cast<int>(r.y * scale), static_cast<int>(r.width * scale),
            static_cast<int>(r.height * scale), scale};
}

}  // namespace

std::optional<panel::Area> window_monitor(GtkWindow* window, bool prefer_cursor) {
    GdkDisplay* display = window ? gtk_widget_get_display(GTK_WIDGET(window)) : gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = prefer_cursor ? monitor_under_cursor(display) : nullptr;
    // A widget has a GdkWindow only once it is realised, so a panel that was never shown falls
    // through to the primary monitor.
    if (!monitor && window) {
        if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window)))
            monitor = gdk_display_get_monitor_at_window(display, w);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    // GDK may know no primary monitor either; callers then leave everything where it stands.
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
    // The call window is placed from the panel's state, so it must follow each move of the panel.
    dock_call_window();
}

std::string dock_line(const panel::Area& m, bool right, int n) {
    int w = m.width - n;
    // The lower limit wins over the free space. On a monitor 600 wide at scale 1 with a panel of
    // 400 at the right, 200 are free, w becomes 280 and x is -80, which the last clamp lifts to
    // the monitor's edge. At 1920 wide the same panel gives w 680 and x 840.
    w = std::max(w, panel::physical(280, m.scale));
    w = std::min(w, panel::physical(680, m.scale));
    int x = right ? m.x + m.width - n - w : m.x + n;
    x = std::max(x, m.x);
    return "D " + std::string(right ? "R" : "L") + " " + std::to_string(n) + " " + std::to_string(x) + " " +
           std::to_string(m.y) + " " + std::to_string(w) + " " + std::to_string(m.height);
}

void dock_call_window() {
    auto sender = call_window_sender();
    if (!sender) return;
    App* app = panel::app_handle();
    GtkWindow* window = app ? app->panel() : nullptr;
    if (!window) return;
    auto area = window_monitor(window, false);
    if (!area) return;
    // A hidden panel counts as zero wide, so the call window's column then starts at the screen
    // edge itself.
    const int n = gtk_widget_get_visible(GTK_WIDGET(window)) ? panel::physical(panel::current_width(), area->scale) : 0;
    sender->send(dock_line(*area, panel::side_flag().load(), n));
}

void on_panel_shown(App& app) {
    // The exchange pairs each "A" with an earlier "S": showing an already shown panel sends
    // nothing more.
    if (minimised_call_flag().exchange(false)) send_call_window_command('A');
    GtkWindow* panel = app.panel();
    if (!panel) return;
    if (ring_current()) {
        core::journal::write(false, "входящий: панель открылась — у часов");
        App::on_main([&app] { close_ring_popup(app); });
    }
    app.emit("panel", "true");
    panel::set_shown(true);
    // Only a hidden panel is placed anew; a visible one stays on its monitor even if the cursor
    // has moved to another.
    if (!gtk_widget_get_visible(GTK_WIDGET(panel))) {
        place_panel_and_call(true);
        gtk_widget_show_all(GTK_WIDGET(panel));
    }
    gtk_window_present_with_time(panel, gtk_get_current_event_time());
}

void on_panel_hidden(App& app) {
    // The room is tested first, so hiding without a call leaves the flag clear, and the exchange
    // keeps a second hide from sending another "S".
    if (live_call_room() && !minimised_call_flag().exchange(true)) send_call_window_command('S');
    GtkWindow* panel = app.panel();
    app.emit("panel", "false");
    ring_to_popup(app);
    if (panel) gtk_widget_hide(GTK_WIDGET(panel));
    panel::set_shown(false);
}

void toggle_panel(App& app) {
    if (panel_visible(app))
        on_panel_hidden(app);
    else
        on_panel_shown(app);
}

void on_panel_window_event(App& app) {
    // The menu flag is used up by this one event whatever the later tests decide, so it must be
    // read before the hold flag.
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
    panel::wide_flag().store(call.arg<bool>("wide"));
    // False keeps the panel on the monitor it stands on instead of jumping to the cursor's.
    place_panel_and_call(false);
    return null_reply();
}

Answer panel_widths(Call& call) {
    panel::set_widths(call.arg<std::int32_t>("narrow"), call.arg<std::int32_t>("wide"));
    place_panel_and_call(false);
    return null_reply();
}

}  // namespace drelt::app::call
