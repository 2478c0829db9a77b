// The hotkey on X11 through GDK's own connection: each grab runs inside a synced error trap, so a
// combination that another client holds (BadAccess) is told apart and let go whole.
#include "shell/hotkey.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <mutex>
#include <nlohmann/json.hpp>

#include "drelt/core/base/journal.hpp"

namespace drelt::app::hotkey {

namespace {

std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}
HotkeyState& slot() {
    static HotkeyState s;
    return s;
}

struct Grab {
    Display* display = nullptr;
    Window root = 0;
    int keycode = 0;
    unsigned mods = 0;
    bool down = false;  // pressed and not yet let go: a held key toggles once
    std::function<void()> toggle;
};
Grab* g_grab = nullptr;

// The combination with every state of Caps Lock and Num Lock.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kIgnored = LockMask | Mod2Mask;

void ungrab(GdkDisplay* gdk, const Grab& g, unsigned mods) {
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned v : kLockVariants) XUngrabKey(g.display, g.keycode, mods | v, g.root);
    gdk_x11_display_error_trap_pop_ignored(gdk);
}

bool try_grab(GdkDisplay* gdk, const Grab& g, unsigned mods) {
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned v : kLockVariants) XGrabKey(g.display, g.keycode, mods | v, g.root, False, GrabModeAsync, GrabModeAsync);
    XSync(g.display, False);
    if (gdk_x11_display_error_trap_pop(gdk) == 0) return true;
    ungrab(gdk, g, mods);
    return false;
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* e = static_cast<XEvent*>(xevent);
    Grab& g = *g_grab;
    if ((e->type != KeyPress && e->type != KeyRelease) || static_cast<int>(e->xkey.keycode) != g.keycode)
        return GDK_FILTER_CONTINUE;
    if (e->type == KeyRelease) {
        g.down = false;
        return GDK_FILTER_REMOVE;
    }
    if ((e->xkey.state & ~kIgnored & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) != g.mods)
        return GDK_FILTER_CONTINUE;
    if (!g.down) {
        g.down = true;
        // Run once GDK has finished with this event: windows are not mapped from inside its filter.
        g_idle_add(
            [](gpointer) -> gboolean {
                if (g_grab && g_grab->toggle) g_grab->toggle();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    return GDK_FILTER_REMOVE;
}

}  // namespace

HotkeyState state() {
    std::lock_guard lock(slot_mutex());
    return slot();
}

void set_state(const Emit& emit, std::string state, std::string key) {
    core::journal::write(false, "горячая клавиша: " + (state == "set" ? key : state));
    {
        std::lock_guard lock(slot_mutex());
        slot() = HotkeyState{key, state};
    }
    nlohmann::ordered_json payload;
    payload["key"] = key;
    payload["state"] = state;
    if (emit) emit("hotkey", payload.dump());
}

void start(std::function<void()> toggle, Emit emit) {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) {
#ifdef GDK_WINDOWING_WAYLAND
        if (gdk && GDK_IS_WAYLAND_DISPLAY(gdk)) {
            set_state(emit, "wayland", "");
            return;
        }
#endif
        set_state(emit, "none", "");
        return;
    }
    auto grab = std::make_unique<Grab>();
    grab->display = GDK_DISPLAY_XDISPLAY(gdk);
    grab->root = DefaultRootWindow(grab->display);
    grab->keycode = XKeysymToKeycode(grab->display, XK_u);
    grab->toggle = std::move(toggle);
    // Held keys then repeat presses without releases, so a press can be told from a repeat.
    XkbSetDetectableAutoRepeat(grab->display, True, nullptr);
    const struct {
        unsigned mods;
        const char* key;
    } combos[] = {{Mod4Mask | Mod1Mask, "Win+Alt+U"}, {ControlMask | Mod1Mask, "Ctrl+Alt+U"}};
    for (const auto& c : combos) {
        if (grab->keycode == 0 || !try_grab(gdk, *grab, c.mods)) continue;
        grab->mods = c.mods;
        g_grab = grab.release();
        gdk_window_add_filter(nullptr, on_x_event, nullptr);
        set_state(emit, "set", c.key);
        return;
    }
    core::journal::write(true, "горячая клавиша: Win+Alt+U и Ctrl+Alt+U заняты другой программой");
    set_state(emit, "absent", "");
}

Answer state_cmd(Call&) {
    const HotkeyState s = state();
    nlohmann::ordered_json out;
    out["key"] = s.key;
    out["state"] = s.state;
    return reply(out);
}

}  // namespace drelt::app::hotkey
