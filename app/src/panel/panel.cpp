// The panel window at the screen edge.
#include "panel/panel.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
// Xlib's macro would shadow the program's own result type.
#undef Status
#endif
#ifdef DRELT_LAYER_SHELL
#include <gdk/gdkwayland.h>
#include <gtk-layer-shell.h>
#endif

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "base/app.hpp"
#include "panel/call.hpp"

namespace drelt::app::panel {

// --- process-wide state ------------------------------------------------------------------------------

std::atomic<bool>& side_flag() {
    static std::atomic<bool> right{true};
    return right;
}

std::atomic<bool>& shown_flag() {
    static std::atomic<bool> shown{false};
    return shown;
}

std::atomic<bool>& menu_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<std::int32_t>& drag_grab() {
    static std::atomic<std::int32_t> grab{no_drag};
    return grab;
}

namespace {
std::mutex widths_m;
Widths widths_now;
std::atomic<App*> the_app{nullptr};
std::filesystem::path data_folder;
}  // namespace

Widths widths() {
    std::lock_guard lock(widths_m);
    return widths_now;
}

void set_widths(std::int32_t narrow, std::int32_t wide) {
    std::lock_guard lock(widths_m);
    widths_now = {std::clamp(narrow, narrow_min, narrow_max), std::clamp(wide, wide_min, wide_max)};
}

std::atomic<bool>& wide_flag() {
    static std::atomic<bool> wide{false};
    return wide;
}

std::int32_t current_width() {
    const Widths w = widths();
    return wide_flag().load() ? w.wide : w.narrow;
}

App* app_handle() {
    return the_app.load();
}

// --- geometry ----------------------------------------------------------------------------------------

bool right_from_text(std::string_view file_text) {
    const auto value = nlohmann::json::parse(file_text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return true;
    const auto it = value.find("side");
    return !(it != value.end() && it->is_string() && it->get<std::string>() == "left");
}

bool read_side(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return true;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return right_from_text(text);
}

std::string side_text(bool right) {
    return right ? R"({"side":"right"})" : R"({"side":"left"})";
}

Status save_side_file(const std::filesystem::path& data_dir, bool right) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    const auto file = data_dir / "panel.json";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return fail(std::error_code(errno, std::generic_category()).message());
    const std::string text = side_text(right);
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) return fail(std::string("запись не удалась"));
    return {};
}

int physical(int logical, double scale) {
    return static_cast<int>(std::lround(logical * scale));
}

Placement placement(const Area& area, int width_logical, bool right) {
    const int w = physical(width_logical, area.scale);
    return {right ? area.x + area.width - w : area.x, area.y, w, area.height};
}

std::int32_t grab_of(double page_x, double scale) {
    const double g = std::round(page_x * scale);
    if (!(g == g)) return 0;
    if (g >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (g <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(g);
}

DragStep drag_step(int cursor_x, std::int32_t grab, const Area& area, int width_logical) {
    const int w = physical(width_logical, area.scale);
    const long long lo = area.x;
    const long long hi = area.width > w ? static_cast<long long>(area.x) + area.width - w : lo;
    const long long x = std::clamp(static_cast<long long>(cursor_x) - grab, lo, hi);
    const bool right = w / 2 + x - area.x >= area.width / 2;
    return {static_cast<int>(x), right};
}

std::vector<Box> input_boxes(const std::vector<InputRect>& rects, double scale) {
    std::vector<Box> out;
    out.reserve(rects.size());
    auto at = [scale](double v) { return static_cast<int>(std::lround(v * scale)); };
    for (const auto& r : rects) {
        const double left = static_cast<double>(r.x) - 36, top = static_cast<double>(r.y) - 36;
        out.push_back({at(left), at(top), at(left + r.width + 72), at(top + r.height + 72)});
    }
    return out;
}

namespace {
bool on_some_monitor(long long x, long long y, const std::vector<Monitor>& monitors) {
    for (const auto& m : monitors)
        if (x >= m.x && x < static_cast<long long>(m.x) + m.width && y >= m.y &&
            y < static_cast<long long>(m.y) + m.height)
            return true;
    return false;
}
}  // namespace

bool at_outer_edge(int x, int y, const std::vector<Monitor>& monitors, bool right) {
    for (const auto& m : monitors) {
        if (!on_some_monitor(x, y, {m})) continue;
        const long long edge = right ? static_cast<long long>(m.x) + m.width - 1 : m.x;
        if (x != edge) return false;
        return !on_some_monitor(right ? edge + 1 : edge - 1, y, monitors);
    }
    return false;
}

bool EdgeRest::step(bool at_edge, Clock::time_point now) {
    if (!at_edge) {
        forget();
        return false;
    }
    if (!resting_) resting_ = true, since_ = now;
    if (used_) return false;
    if (now - since_ < rest_) return false;
    used_ = true;
    return true;
}

// --- the edge watcher --------------------------------------------------------------------------------

namespace {

// Reads the pointer and the monitors through a display connection of its own: GDK belongs to the main
// thread, and showing is posted there. While the panel is shown it waits for it to hide; while it is hidden
// it sleeps on the display until the pointer moves, and asks for the pointer every 50 ms only while it
// moves or rests at the edge (and twice a second in case a move came unannounced).
class EdgeWatcher {
public:
    EdgeWatcher() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    void wake() {
        { std::lock_guard lock(m_); }
        cv_.notify_all();
        poke();
    }
    void start(std::string display_name) {
        thread_ = std::thread([this, name = std::move(display_name)] { run(name); });
    }
    void stop() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        poke();
        if (thread_.joinable()) thread_.join();
    }
    ~EdgeWatcher() {
        stop();
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

private:
    void run(const std::string& name);
    void poke() {
        if (wake_fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    }
    // Up to `ms`, or until the display has something to read (`display_fd`, -1 for none) or a wake; false
    // once stopped. `resumed` tells whether the panel was shown meanwhile; `listen(false)` is called before
    // waiting out a shown panel and `listen(true)` after, so no event piles up unread meanwhile.
    template <typename Listen>
    bool sleep_a_tick(bool& resumed, int display_fd, int ms, Listen&& listen) {
        if (shown_flag().load()) listen(false);
        {
            std::unique_lock lock(m_);
            resumed = shown_flag().load();
            cv_.wait(lock, [this] { return stop_ || !shown_flag().load(); });
            if (stop_) return false;
        }
        if (resumed) listen(true);
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {display_fd, POLLIN, 0}};
        if (wake_fd_ >= 0) {
            ::poll(fds, display_fd >= 0 ? 2 : 1, ms);
            std::uint64_t drained = 0;
            [[maybe_unused]] const auto n = ::read(wake_fd_, &drained, sizeof drained);
        } else {
            std::unique_lock lock(m_);
            cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
        }
        std::lock_guard lock(m_);
        return !stop_;
    }
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    const int wake_fd_;
};

#ifdef GDK_WINDOWING_X11
struct Probe {
    int x = 0, y = 0;
};

std::optional<Probe> probe(Display* dpy) {
    Window root = DefaultRootWindow(dpy), r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return Probe{rx, ry};
}

// The monitors, read again only when the screen says they changed (and now and then in case it never
// says), and the pointer's moves, told by the input extension's raw motion where the server has it.
class Monitors {
public:
    explicit Monitors(Display* dpy) : dpy_(dpy) {
        int error = 0;
        if (XRRQueryExtension(dpy_, &event_base_, &error))
            XRRSelectInput(dpy_, DefaultRootWindow(dpy_),
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        select_motion();
    }
    // True when the server tells of the pointer's moves; else the pointer is asked every tick.
    bool told_of_moves() const { return xi_opcode_ >= 0; }
    // Moves are told only while someone waits for them: the events of a shown panel's hours would pile up
    // on the connection unread.
    void listen(bool on) {
        if (xi_opcode_ < 0 || on == listening_) return;
        listening_ = on;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (on) XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
        XFlush(dpy_);
        if (!on) drain();
    }
    // The events that came: true when the pointer moved since the last call.
    bool drain() {
        bool moved = false;
        while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == GenericEvent && e.xcookie.extension == xi_opcode_) {
                moved = true;
                continue;
            }
            if (e.type == event_base_ + RRScreenChangeNotify) XRRUpdateConfiguration(&e);
            stale_ = true;
        }
        return moved;
    }
    const std::vector<Monitor>& now() {
        const auto t = std::chrono::steady_clock::now();
        if (stale_ || t - read_at_ > std::chrono::seconds(10)) read(t);
        return monitors_;
    }

private:
    void select_motion() {
        int event = 0, error = 0, opcode = 0;
        if (!XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error)) return;
        int major = 2, minor = 0;
        if (XIQueryVersion(dpy_, &major, &minor) != Success) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        if (XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1) != Success) return;
        xi_opcode_ = opcode;
        listening_ = true;
    }
    void read(std::chrono::steady_clock::time_point t) {
        stale_ = false;
        read_at_ = t;
        monitors_.clear();
        int n = 0;
        if (XRRMonitorInfo* info = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n)) {
            for (int i = 0; i < n; ++i)
                monitors_.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
            XRRFreeMonitors(info);
        }
        if (monitors_.empty())
            monitors_.push_back(
                {0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))});
    }
    Display* dpy_;
    int event_base_ = -1000;
    int xi_opcode_ = -1;
    bool listening_ = false;
    bool stale_ = true;
    std::chrono::steady_clock::time_point read_at_{};
    std::vector<Monitor> monitors_;
};
#endif

void EdgeWatcher::run([[maybe_unused]] const std::string& name) {
#ifdef GDK_WINDOWING_X11
    Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy) {
        core::journal::write(true, "панель: край экрана не слежу — дисплей не открылся");
        return;
    }
    EdgeRest rest;
    Monitors monitors(dpy);
    XFlush(dpy);
    bool resumed = false;
    // Short ticks while the pointer moves or rests at the edge, long ones while it lies still elsewhere.
    int wait_ms = 50;
    // Events the last reply brought along wait in Xlib's queue, not on the socket: no sleep then.
    auto next_wait = [&] { return XEventsQueued(dpy, QueuedAlready) > 0 ? 0 : wait_ms; };
    auto listen = [&](bool on) { monitors.listen(on); };
    while (sleep_a_tick(resumed, monitors.told_of_moves() ? ConnectionNumber(dpy) : -1, next_wait(), listen)) {
        const bool moved = monitors.drain();
        if (drag_grab().load() != no_drag) {
            rest.forget();
            wait_ms = 50;
            continue;
        }
        const auto p = probe(dpy);
        const bool edge = p && at_outer_edge(p->x, p->y, monitors.now(), side_flag().load());
        wait_ms = edge || moved || resumed || !monitors.told_of_moves() ? 50 : 500;
        // A pointer left at the edge while the panel was shown does not bring it back once it hides.
        if (resumed && edge) rest.spend();
        if (rest.step(edge, EdgeRest::Clock::now())) {
            App::on_main([] {
                if (App* app = app_handle(); app && !call::panel_visible(*app)) call::on_panel_shown(*app);
            });
        }
    }
    XCloseDisplay(dpy);
#endif
}

EdgeWatcher& watcher() {
    static EdgeWatcher w;
    return w;
}

}  // namespace

void set_shown(bool shown) {
    shown_flag().store(shown);
    if (!shown) watcher().wake();
}

namespace {

// --- window signals ----------------------------------------------------------------------------------

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer) {
    if (App* app = app_handle()) call::on_panel_window_event(*app);
    return FALSE;
}

// Editable targets get the webview's copy-and-paste menu; everywhere else the page shows its own.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    if (hit && webkit_hit_test_result_context_is_editable(hit)) {
        menu_flag().store(true);
        return FALSE;
    }
    return TRUE;
}

double window_scale(GtkWindow* window) {
    const int s = window ? gtk_widget_get_scale_factor(GTK_WIDGET(window)) : 1;
    return s > 0 ? s : 1.0;
}

bool on_layer_shell([[maybe_unused]] GtkWindow* window) {
#ifdef DRELT_LAYER_SHELL
    return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window))) && gtk_layer_is_supported() &&
           gtk_layer_is_layer_window(window);
#else
    return false;
#endif
}

bool on_x11([[maybe_unused]] GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget));
#else
    return false;
#endif
}

// The edge the layer surface is anchored at: it stays there while a drag only picks the side.
bool layer_right = true;

}  // namespace

void stop_edge_watcher() {
    watcher().stop();
}

// --- the window --------------------------------------------------------------------------------------

Status create_panel_window(App& app, WebKitWebView* view, const std::filesystem::path& data_dir) {
    data_folder = data_dir;
    side_flag().store(data_dir.empty() ? true : read_side(data_dir / "panel.json"));

    GtkWidget* widget = gtk_application_window_new(app.gtk());
    if (!widget) return fail(std::string("окно панели не создалось"));
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, "Дрелт");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    // Transparent window and webview: only the page's blocks are painted.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
        gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_window_set_default_size(window, 336, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

#ifdef DRELT_LAYER_SHELL
    // On Wayland the compositor places windows; a layer surface is the way to stand at an edge.
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget)) && gtk_layer_is_supported()) {
        gtk_layer_init_for_window(window);
        gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
        gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
    }
#endif

    App* expected = nullptr;
    the_app.compare_exchange_strong(expected, &app);
    app.set_panel(window);

    gtk_window_set_keep_above(window, TRUE);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    gtk_widget_realize(widget);
    call::place_panel_and_call(true);

#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)))
        watcher().start(gdk_display_get_name(gtk_widget_get_display(widget)));
#endif
    if (on_x11(widget) || on_layer_shell(window))
        core::journal::write(false, std::string("панель — окно поверх остальных у края, край ") +
                                        (side_flag().load() ? "правый" : "левый"));
    else
        core::journal::write(
            false, "панель — обычное окно: этот композитор не ставит окна у края (нет layer-shell)");
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
    return {};
}

void move_window(GtkWindow* window, const Placement& p, double scale, bool right) {
    const auto app_px = [scale](int v) { return static_cast<int>(std::lround(v / scale)); };
    // GTK never shrinks a window that is not resizable; equal minimum and maximum sizes keep the user from
    // resizing it while the program still can.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = app_px(p.width);
    hints.min_height = hints.max_height = app_px(p.height);
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
#ifdef DRELT_LAYER_SHELL
    if (on_layer_shell(window)) {
        layer_right = right;
        // A layer surface takes its width from the window's size request, and a web view in one that has
        // none paints nothing.
        gtk_widget_set_size_request(GTK_WIDGET(window), app_px(p.width), -1);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, !right);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, right);
        return;
    }
#else
    (void)right;
#endif
    gtk_window_resize(window, app_px(p.width), app_px(p.height));
    gtk_window_move(window, app_px(p.x), app_px(p.y));
}

void apply_input_boxes(const std::optional<std::vector<Box>>& boxes) {
    App* app = app_handle();
    GtkWindow* window = app ? app->panel() : nullptr;
    if (!window) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return;
    if (!boxes) {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
        return;
    }
    // GDK regions are in application pixels.
    const double s = window_scale(window);
    cairo_region_t* region = cairo_region_create();
    for (const auto& b : *boxes) {
        const int left = static_cast<int>(std::floor(b.left / s)),
                  top = static_cast<int>(std::floor(b.top / s));
        const cairo_rectangle_int_t r{left, top, static_cast<int>(std::ceil(b.right / s)) - left,
                                      static_cast<int>(std::ceil(b.bottom / s)) - top};
        if (r.width > 0 && r.height > 0) cairo_region_union_rectangle(region, &r);
    }
    // Outside the region nothing is drawn and clicks reach the windows below.
    gdk_window_input_shape_combine_region(gdk, region, 0, 0);
    gdk_window_shape_combine_region(gdk, region, 0, 0);
    cairo_region_destroy(region);
    gtk_widget_queue_draw(GTK_WIDGET(window));
}

// --- commands ----------------------------------------------------------------------------------------

Answer drag_start(Call& call) {
    App* app = app_handle();
    const double scale = window_scale(app ? app->panel() : nullptr);
    drag_grab().store(grab_of(call.arg<std::int32_t>("x"), scale));
    return null_reply();
}

Answer drag_move(Call& call) {
    auto answer = [] { return reply(nlohmann::json(side_flag().load() ? "right" : "left")); };
    const std::int32_t grab = drag_grab().load();
    App* app = app_handle();
    GtkWindow* window = app ? app->panel() : nullptr;
    if (grab == no_drag || !window) return answer();
    if (on_layer_shell(window)) {
        // Wayland tells no client where the pointer is on screen, and a layer surface moves only by its
        // anchors: the page's x during the drag (the pointer stays grabbed by the window) from where the
        // surface stands gives the side, and the release takes it there.
        const auto area = call::window_monitor(window, false);
        if (!area) return answer();
        const long long cursor = static_cast<long long>(placement(*area, current_width(), layer_right).x) +
                                 physical(call.arg<std::int32_t>("x"), area->scale);
        const auto on_screen =
            std::clamp<long long>(cursor, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        side_flag().store(drag_step(static_cast<int>(on_screen), grab, *area, current_width()).right);
        return answer();
    }
    // A plain Wayland window stands where its compositor puts it.
    if (!on_x11(GTK_WIDGET(window))) return answer();
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    const auto area = call::window_monitor(window, false);
    if (!pointer || !area) return answer();
    int cx = 0, cy = 0;
    gdk_device_get_position(pointer, nullptr, &cx, &cy);
    const auto step = drag_step(physical(cx, area->scale), grab, *area, current_width());
    gtk_window_move(window, static_cast<int>(std::lround(step.x / area->scale)),
                    static_cast<int>(std::lround(area->y / area->scale)));
    side_flag().store(step.right);
    return answer();
}

Answer save_side(Call&) {
    if (drag_grab().exchange(no_drag) == no_drag) return null_reply();
    call::place_panel_and_call(false);
    const auto dir = data_folder.empty() ? core::lib::data_dir() : data_folder;
    if (auto saved = save_side_file(dir, side_flag().load()); !saved)
        core::journal::write(true, "сторона панели не сохранилась: " + saved.error());
    return null_reply();
}

Answer set_input_rects(Call& call) {
    App* app = app_handle();
    GtkWindow* window = app ? app->panel() : nullptr;
    if (!window || !gtk_widget_get_window(GTK_WIDGET(window))) return null_reply();
    const auto* rects = call.maybe<std::vector<InputRect>>("rects");
    if (!rects)
        apply_input_boxes(std::nullopt);
    else
        apply_input_boxes(input_boxes(*rects, window_scale(window)));
    return null_reply();
}

Answer is_shown(Call&) {
    App* app = app_handle();
    return reply(nlohmann::json(app != nullptr && call::panel_visible(*app)));
}

}  // namespace drelt::app::panel
