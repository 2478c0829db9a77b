/*
 * Gives the window tests scratch files, unique titles and an outside view of the X display.
 * window_titles and window_info each open their own connection, walk the window tree from the root
 * and close again, so a call gives a fresh snapshot. Meanwhile they replace Xlib's error handler,
 * which is one for the whole process, and then put the previous one back. wait_until repeats such
 * a look until it succeeds, and missing_display uses it to retry the connection.
 */
#include "support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace callwin_test {

Scratch::Scratch() {
    // mkdtemp writes the chosen name over the X's, so the template has to be an array it may
    // change, not a string literal.
    char tmpl[] = "/tmp/callwin-test.XXXXXX";
    path_ = mkdtemp(tmpl);
}

Scratch::~Scratch() {
    // With an error_code a failed removal is reported, not thrown; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string unique_title(const std::string& words) {
    static std::atomic<int> n{0};
    return words + " " + std::to_string(getpid()) + "-" + std::to_string(++n);
}

namespace {

// Adds the window's own names, then those of its children, depth first. A window with both WM_NAME
// and _NET_WM_NAME adds two entries, so the list may hold duplicates.
void collect(Display* d, Window w, Atom net_name, Atom utf8, std::vector<std::string>& out) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        out.emplace_back(name);
        XFree(name);
    }
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        out.emplace_back(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) collect(d, children[i], net_name, utf8, out);
        if (children) XFree(children);
    }
}

// A window that goes away during the walk is no fault of the test.
int ignore_errors(Display*, XErrorEvent*) {
    // Xlib ignores the returned value. Having a handler is what counts: the default one prints the
    // error and exits the process.
    return 0;
}

}  // namespace

std::vector<std::string> window_titles() {
    std::vector<std::string> titles;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return titles;
    auto previous = XSetErrorHandler(ignore_errors);
    collect(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WM_NAME", False),
            XInternAtom(d, "UTF8_STRING", False), titles);
    // Errors arrive asynchronously; the sync brings in those still on their way while
    // ignore_errors is in place, before the previous handler could get them.
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return titles;
}

bool has_window_titled(const std::string& title) {
    for (auto& t : window_titles())
        if (t == title) return true;
    return false;
}

// done() is asked before the clock, so it runs at least once even with a wait of 0. With a wait of
// 250 ms and a quick done(), the looks come at about 0, 100, 200 and 300 ms, and the last one
// still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

namespace {

std::vector<long> longs(Display* d, Window w, const char* name, Atom type) {
    std::vector<long> out;
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data) {
        // Xlib hands over format 32 data as an array of C longs, even where a long has 64 bits.
        // Another format leaves the result empty.
        if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        XFree(data);
    }
    return out;
}

// _NET_WM_NAME wins when it can be read; WM_NAME is the fallback, and a window with neither has an
// empty title.
std::string title_of(Display* d, Window w) {
    std::vector<std::string> names;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        names.emplace_back(name);
        XFree(name);
    }
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data) {
        std::string t(reinterpret_cast<char*>(data), count);
        XFree(data);
        return t;
    }
    return names.empty() ? "" : names[0];
}

}  // namespace

XWindowInfo window_info(const std::string& title) {
    XWindowInfo info;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return info;
    auto previous = XSetErrorHandler(ignore_errors);
    // Managed windows are in the client list; a parked one is not, but it is still in the tree.
    std::vector<Window> all;
    std::function<void(Window)> walk = [&](Window w) {
        all.push_back(w);
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) walk(children[i]);
            if (children) XFree(children);
        }
    };
    walk(DefaultRootWindow(d));
    // The walk lists a parent before its children, so of nested windows with the same title the
    // outermost is taken.
    for (Window w : all) {
        if (title_of(d, static_cast<Window>(w)) != title) continue;
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, static_cast<Window>(w), &a)) continue;
        Window child;
        // The position in XWindowAttributes counts from the parent, which may be a window
        // manager's frame, so the window's own corner (0, 0) is translated to the root instead.
        XTranslateCoordinates(d, static_cast<Window>(w), DefaultRootWindow(d), 0, 0, &info.x, &info.y, &child);
        info.w = static_cast<unsigned>(a.width);
        info.h = static_cast<unsigned>(a.height);
        info.frame = longs(d, static_cast<Window>(w), "_NET_FRAME_EXTENTS", XA_CARDINAL);
        info.motif = longs(d, static_cast<Window>(w), "_MOTIF_WM_HINTS", XInternAtom(d, "_MOTIF_WM_HINTS", False));
        auto icon = longs(d, static_cast<Window>(w), "_NET_WM_ICON", XA_CARDINAL);
        if (icon.size() >= 2) {
            info.icon_w = static_cast<unsigned>(icon[0]);
            info.icon_h = static_cast<unsigned>(icon[1]);
        }
        for (long atom : longs(d, static_cast<Window>(w), "_NET_WM_STATE", XA_ATOM)) {
            char* name = XGetAtomName(d, static_cast<Atom>(atom));
            if (name) {
                info.state.emplace_back(name);
                XFree(name);
            }
        }
        info.found = true;
        break;
    }
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return info;
}

bool xdotool(const std::string& args) {
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

std::string screenshot(const std::string& name) {
    const char* state = std::getenv("DRELT_TEST_STATE");
    const std::filesystem::path dir = std::filesystem::path(state ? state : "/tmp") / "screenshots";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / (name + ".png")).string();
    std::system(("import -window root " + file + " >/dev/null 2>&1").c_str());
    return file;
}

std::string missing_display() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "no DISPLAY: these tests show real windows; run them under Xvfb (scripts/test)";
    // A server busy with many windows closing at once may refuse a connection for a moment.
    Display* d = nullptr;
    // The lambda leaves the connection it opened in d, to be closed below; if five seconds bring
    // none, d is still null.
    wait_until([&] { return (d = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::seconds(5));
    if (!d) return std::string("the display ") + display + " cannot be opened";
    XCloseDisplay(d);
    return {};
}

}  // namespace callwin_test
