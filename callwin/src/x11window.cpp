// Xlib on chromium's own window. Chromium sets its title, icon and frame hints as it likes; the properties
// are watched and ours put back. A move or resize started from the page cannot be handed to the window
// manager: the press that started it is still chromium's implicit pointer grab, so the manager's own grab
// fails (measured with openbox). The window therefore follows the pointer from here until the button is up.
#include "x11window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <png.h>

// Xlib names its result type Status, as we name ours.
#undef Status

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace win {
namespace {

// The header holds the display as void*, so its users need not include Xlib and its macros.
Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

// Windows come and go under us (chromium's among them); a request on one that has gone is no fault.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// Reads a property of 32-bit items. A property that is missing or of another type, and a window
// that has gone, all give an empty list, so callers test only for emptiness.
std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, Atom type) {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1 << 22, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (format == 32) {
            // Xlib hands 32-bit items over in longs, sign-extended; only the low 32 bits are the value.
            auto* v = reinterpret_cast<unsigned long*>(data);
            // Where long has 64 bits, an item 0xFF302010 arrives as 0xFFFFFFFFFF302010; masked, it
            // equals the value load_icon() builds, which apply_icon() relies on when it compares.
            for (unsigned long i = 0; i < count; ++i) out.push_back(v[i] & 0xFFFFFFFFul);
        }
        XFree(data);
    }
    return out;
}

// The limit counts 32-bit units, so up to 262144 bytes are read. Items that are not 8 bits wide
// give an empty string, as does a missing property.
std::string text_property(Display* d, Window w, Atom property, Atom type) {
    std::string out;
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

// Takes the scale from the first Xft.dpi line of the X resources, with 96 dpi as 1: "Xft.dpi: 144"
// gives 1.5. A missing line, zero or text that is no number gives 1. Xlib reads these resources
// when the display is opened and owns the string, so it is not freed here.
double display_scale(Display* d) {
    const char* resources = XResourceManagerString(d);
    if (!resources) return 1;
    std::istringstream in(resources);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Xft.dpi:", 0) != 0) continue;
        const double dpi = std::atof(line.c_str() + 8);
        return dpi > 0 ? dpi / 96 : 1;
    }
    return 1;
}

// The smallest width and height a drag can reach, in X pixels.
constexpr unsigned kMinimumSize = 200;

}  // namespace

std::optional<std::vector<unsigned long>> load_icon(const std::string& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // This reads only the header. The format has to be set before PNG_IMAGE_SIZE is used, because
    // the buffer size follows from it.
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_BGRA;  // on a little-endian machine: one 32-bit ARGB value a pixel
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    std::vector<unsigned long> icon = {image.width, image.height};
    icon.reserve(2 + static_cast<size_t>(image.width) * image.height);
    // The bytes come as blue, green, red, alpha: 10 20 30 FF (hex) becomes 0xFF302010.
    for (size_t i = 0; i + 3 < pixels.size(); i += 4)
        icon.push_back(static_cast<unsigned long>(pixels[i]) | static_cast<unsigned long>(pixels[i + 1]) << 8 |
                       static_cast<unsigned long>(pixels[i + 2]) << 16 |
                       static_cast<unsigned long>(pixels[i + 3]) << 24);
    return icon;
}

// The error handler is one for the whole process, so it covers every other X connection in it too.
// Once display_ is set, the destructor closes the connection.
win::Result<std::unique_ptr<X11Window>> X11Window::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        const char* name = std::getenv("DISPLAY");
        return win::Error{std::string("дисплей X11 ") + (name ? name : "(DISPLAY не задан)") + " не открылся"};
    }
    XSetErrorHandler(ignore_x_errors);
    std::unique_ptr<X11Window> w(new X11Window);
    w->display_ = d;
    w->root_ = DefaultRootWindow(d);
    w->scale_ = display_scale(d);
    return w;
}

X11Window::~X11Window() {
    if (display_) XCloseDisplay(dpy(display_));
}

// For polling. A request that waits for a reply can move events from the socket into Xlib's queue,
// so a quiet descriptor does not prove that read_events() would find nothing.
int X11Window::fd() const {
    return ConnectionNumber(dpy(display_));
}

unsigned long X11Window::atom(const char* name) {
    return XInternAtom(dpy(display_), name, False);
}

// Goes through the window manager's client list and takes the first window whose _NET_WM_PID
// matches. Without a manager that keeps such a list the answer stays false, so the call can be
// repeated until the window appears. Once found, the window is not looked for again.
bool X11Window::find(pid_t browser) {
    if (window_) return true;
    Display* d = dpy(display_);
    const Atom pid_atom = atom("_NET_WM_PID");
    auto of_browser = [&](Window w) {
        auto pid = cardinals(d, w, pid_atom, XA_CARDINAL);
        return !pid.empty() && static_cast<pid_t>(pid[0]) == browser;
    };
    std::vector<unsigned long> candidates = cardinals(d, root_, atom("_NET_CLIENT_LIST"), XA_WINDOW);
    for (unsigned long w : candidates)
        if (of_browser(w)) {
            window_ = w;
            break;
        }
    if (!window_) return false;
    // Events are asked for before the properties are checked below: a change made in between is
    // then reported, where the other order would miss it.
    XSelectInput(d, window_, StructureNotifyMask | PropertyChangeMask);
    // keep() may have come before the window existed; what it stored is applied now.
    if (kept_) {
        apply_frameless();
        apply_title();
        apply_icon();
    }
    XFlush(d);
    return true;
}

// Works before or after find(). Without a window the values are only stored, and find() applies
// them; from then on read_events() puts them back whenever the browser changes one.
void X11Window::keep(const std::string& title, std::optional<std::vector<unsigned long>> icon) {
    title_ = title;
    icon_ = std::move(icon);
    kept_ = true;
    if (!window_) return;
    apply_frameless();
    apply_title();
    apply_icon();
    XFlush(dpy(display_));
}

void X11Window::apply_frameless() {
    Display* d = dpy(display_);
    const Atom hints = atom("_MOTIF_WM_HINTS");
    auto now = cardinals(d, window_, hints, hints);
    // Bit 2 says that the third item, the decorations, counts. Our own write comes back as a
    // PropertyNotify and leads here again; this test ends that circle. {2, 0, 0, 0, 0} passes it,
    // while {2, 0, 1, 0, 0} is replaced.
    if (now.size() >= 3 && (now[0] & 2) && now[2] == 0) return;
    unsigned long value[5] = {2, 0, 0, 0, 0};  // decorations given: none
    XChangeProperty(d, window_, hints, hints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(value), 5);
}

// Sets both the UTF-8 name and the older WM_NAME, since a window manager may read either. Each is
// written only when its bytes differ, so the event our own write causes leads to no further write.
// WM_NAME is read with any type because the browser may have stored it under another one.
void X11Window::apply_title() {
    Display* d = dpy(display_);
    const Atom utf8 = atom("UTF8_STRING");
    const Atom net_name = atom("_NET_WM_NAME");
    if (text_property(d, window_, net_name, utf8) != title_)
        XChangeProperty(d, window_, net_name, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title_.data()), static_cast<int>(title_.size()));
    if (text_property(d, window_, XA_WM_NAME, AnyPropertyType) != title_)
        XChangeProperty(d, window_, XA_WM_NAME, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title_.data()), static_cast<int>(title_.size()));
}

void X11Window::apply_icon() {
    Display* d = dpy(display_);
    const Atom net_icon = atom("_NET_WM_ICON");
    // Without an icon of ours the browser's own stays.
    if (!icon_) return;
    if (cardinals(d, window_, net_icon, XA_CARDINAL) == *icon_) return;
    XChangeProperty(d, window_, net_icon, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(icon_->data()), static_cast<int>(icon_->size()));
}

// Empties the event queue, putting back title, icon and hints on the way, and sums up the rest for
// the caller. Several resizes in one round leave only the last geometry.
X11Window::Changes X11Window::read_events() {
    Display* d = dpy(display_);
    Changes changes;
    while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        // Before find() has succeeded, events are read and dropped.
        if (!window_ || e.xany.window != window_) continue;
        if (e.type == ConfigureNotify) {
            // The event's own position can be relative to the manager's frame, so the geometry is
            // asked for afresh in root coordinates.
            changes.resized = geometry();
        } else if (e.type == MapNotify || e.type == UnmapNotify) {
            changes.state = true;
        } else if (e.type == PropertyNotify && kept_) {
            const Atom p = e.xproperty.atom;
            if (p == atom("_NET_WM_NAME") || p == XA_WM_NAME)
                apply_title();
            else if (p == atom("_NET_WM_ICON"))
                apply_icon();
            else if (p == atom("_MOTIF_WM_HINTS"))
                apply_frameless();
        }
        // Kept apart from the chain above, whose property branch runs only after keep(); state
        // changes must be reported without it too.
        if (e.type == PropertyNotify && (e.xproperty.atom == atom("_NET_WM_STATE") || e.xproperty.atom == atom("WM_STATE")))
            changes.state = true;
    }
    XFlush(d);
    return changes;
}

// Asks the server each time and stores nothing. Without a window every flag is false.
WindowState X11Window::state() {
    WindowState s;
    if (!window_) return s;
    Display* d = dpy(display_);
    bool vert = false, horz = false;
    for (unsigned long a : cardinals(d, window_, atom("_NET_WM_STATE"), XA_ATOM)) {
        if (a == atom("_NET_WM_STATE_MAXIMIZED_VERT")) vert = true;
        if (a == atom("_NET_WM_STATE_MAXIMIZED_HORZ")) horz = true;
        if (a == atom("_NET_WM_STATE_FULLSCREEN")) s.fullscreen = true;
        if (a == atom("_NET_WM_STATE_HIDDEN")) s.minimised = true;
    }
    // A window stretched along one axis only does not count as maximised.
    s.maximised = vert && horz;
    const Atom wm_state = atom("WM_STATE");
    auto iconic = cardinals(d, window_, wm_state, wm_state);
    // Managers differ in how they mark a minimised window, so either sign is enough.
    if (!iconic.empty() && iconic[0] == IconicState) s.minimised = true;
    XWindowAttributes a;
    if (XGetWindowAttributes(d, window_, &a)) s.visible = a.map_state == IsViewable;
    return s;
}

// Size without the frame, position on the root window. All zeros mean that there is no window or
// that it has gone.
Geometry X11Window::geometry() {
    Geometry g;
    if (!window_) return g;
    Display* d = dpy(display_);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, window_, &a)) return g;
    Window child;
    // The attributes give x and y relative to the parent, which may be the manager's frame;
    // translating the window's own corner gives its place on the screen.
    XTranslateCoordinates(d, window_, root_, 0, 0, &g.x, &g.y, &child);
    g.w = static_cast<unsigned>(a.width);
    g.h = static_cast<unsigned>(a.height);
    return g;
}

namespace {

// Waits (briefly) for the window manager to let go of a withdrawn window or take up a mapped one.
void wait_for_wm_state(Display* d, Window w, bool present) {
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    // Fifty rounds of 10 ms: after about half a second it gives up without a word and the caller
    // goes on. A missing WM_STATE counts as not managed.
    for (int i = 0; i < 50; ++i) {
        XSync(d, False);
        auto s = cardinals(d, w, wm_state, wm_state);
        const bool managed = !s.empty() && s[0] != WithdrawnState;
        if (managed == present) return;
        usleep(10'000);
    }
}

}  // namespace

// The order matters. The manager must first let go of the window, because override_redirect is
// looked at when a window is mapped and does not release one already managed. The move comes
// before the mapping, so the window does not show at its old place. A second call does nothing.
void X11Window::park(int x, int y) {
    if (!window_ || parked_) return;
    Display* d = dpy(display_);
    parked_ = true;
    // Besides unmapping, this sends the root window the notice by which a manager gives up even a
    // window that was already unmapped, such as a minimised one.
    XWithdrawWindow(d, window_, DefaultScreen(d));
    wait_for_wm_state(d, window_, false);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    XChangeWindowAttributes(d, window_, CWOverrideRedirect, &a);
    XMoveWindow(d, window_, x, y);
    XMapWindow(d, window_);
    XFlush(d);
}

// The reverse of park(): the window is unmapped first, so that the next mapping goes through the
// manager again. It makes no move of its own, so placing the window is left to the manager and the
// caller.
void X11Window::unpark() {
    if (!window_ || !parked_) return;
    Display* d = dpy(display_);
    parked_ = false;
    XUnmapWindow(d, window_);
    XSync(d, False);
    XSetWindowAttributes a{};
    a.override_redirect = False;
    XChangeWindowAttributes(d, window_, CWOverrideRedirect, &a);
    XMapWindow(d, window_);
    wait_for_wm_state(d, window_, true);
    // Checked again after the manager has taken the window; nothing is written if the hints still
    // stand.
    if (kept_) apply_frameless();
    XFlush(d);
}

// For a managed window this is a request that the manager may alter or refuse; a parked one is
// changed directly. The real result shows in geometry() and in the next resize event.
void X11Window::move_resize(int x, int y, unsigned w, unsigned h) {
    if (!window_) return;
    XMoveResizeWindow(dpy(display_), window_, x, y, w, h);
    XFlush(dpy(display_));
}

void X11Window::move(int x, int y) {
    if (!window_) return;
    XMoveWindow(dpy(display_), window_, x, y);
    XFlush(dpy(display_));
}

namespace {

// Asks the manager to change the state of a window it manages. The message goes to the root
// window; the manager then changes _NET_WM_STATE itself, which read_events() reports. A second
// atom of 0 means that only one state is meant.
void send_state(Display* d, Window root, Window w, long action, Atom first, Atom second) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = action;  // 0 remove, 1 add
    e.xclient.data.l[1] = static_cast<long>(first);
    e.xclient.data.l[2] = static_cast<long>(second);
    e.xclient.data.l[3] = 2;  // from a pager: the manager does as asked
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
}

}  // namespace

void X11Window::set_fullscreen(bool on) {
    // Returns before the manager has acted, so state() may show the old value for a while.
    if (!window_ || state().fullscreen == on) return;
    send_state(dpy(display_), root_, window_, on ? 1 : 0, atom("_NET_WM_STATE_FULLSCREEN"), 0);
}

void X11Window::unmaximise() {
    if (!window_) return;
    // Both axes go in one message, so the window does not pass through a half maximised state.
    send_state(dpy(display_), root_, window_, 0, atom("_NET_WM_STATE_MAXIMIZED_VERT"),
               atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
}

// Mapping brings a minimised window back to its normal state; only then can it be brought forward.
void X11Window::unminimise() {
    map();
    activate();
}

void X11Window::map() {
    if (!window_) return;
    XMapWindow(dpy(display_), window_);
    XFlush(dpy(display_));
}

bool X11Window::focused() {
    if (!window_) return false;
    auto active = cardinals(dpy(display_), root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    return !active.empty() && active[0] == window_;
}

// The message asks the manager for focus. The raise is sent as well, and also reaches a parked
// window, which no manager looks after.
void X11Window::activate() {
    if (!window_) return;
    Display* d = dpy(display_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XRaiseWindow(d, window_);
    XFlush(d);
}

// Remembers where pointer and window were; follow_drag() does the moving. Success does not mean
// that a drag runs: with the button already up none is started, so ask dragging(). An edge is made
// of the letters n, e, s and w, as in "ne" for a corner.
win::Status X11Window::start_drag(const std::string& edge) {
    if (!window_) return win::Error{"окна chromium ещё нет"};
    Display* d = dpy(display_);
    Window root, child;
    int px, py, wx, wy;
    unsigned mask;
    if (!XQueryPointer(d, root_, &root, &child, &px, &py, &wx, &wy, &mask))
        return win::Error{"указатель на другом экране"};
    if (!(mask & Button1Mask)) return {};  // already let go: nothing to follow
    drag_ = Drag{edge, px, py, geometry()};
    return {};
}

// Each step is worked out from the start of the drag, not from the step before. Lost or refused
// steps therefore do not add up, and a size held at the minimum grows again only when the pointer
// comes back past that point.
bool X11Window::follow_drag() {
    if (!drag_) return false;
    Display* d = dpy(display_);
    Window root, child;
    int px, py, wx, wy;
    unsigned mask;
    if (!XQueryPointer(d, root_, &root, &child, &px, &py, &wx, &wy, &mask) || !(mask & Button1Mask)) {
        // Also reached when the pointer goes to another screen, which ends the drag.
        drag_.reset();
        return false;
    }
    const int dx = px - drag_->px, dy = py - drag_->py;
    const Geometry s = drag_->start;
    const std::string& edge = drag_->edge;
    int x = s.x, y = s.y;
    long w = s.w, h = s.h;
    if (edge.empty()) {
        x += dx;
        y += dy;
    } else {
        auto has = [&](char c) { return edge.find(c) != std::string::npos; };
        // From 960 wide, dx 40 gives 1000, while dx -800 would give 160 and is held at 200.
        if (has('e')) w = std::max<long>(kMinimumSize, w + dx);
        if (has('s')) h = std::max<long>(kMinimumSize, h + dy);
        if (has('w')) {
            w = std::max<long>(kMinimumSize, static_cast<long>(s.w) - dx);
            // The right edge must stay put, so x moves by what the width really lost. From x 100
            // and width 960, dx -40 gives width 1000 and x 60; dx 900 gives width 200 and x 860,
            // and the right edge is 1060 each time.
            x = s.x + static_cast<int>(static_cast<long>(s.w) - w);
        }
        // The same for the top: the bottom edge stays put.
        if (has('n')) {
            h = std::max<long>(kMinimumSize, static_cast<long>(s.h) - dy);
            y = s.y + static_cast<int>(static_cast<long>(s.h) - h);
        }
    }
    // With the pointer at rest no request is sent.
    const Geometry now = geometry();
    if (now.x != x || now.y != y || now.w != static_cast<unsigned>(w) || now.h != static_cast<unsigned>(h))
        move_resize(x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    return true;
}

}  // namespace win
