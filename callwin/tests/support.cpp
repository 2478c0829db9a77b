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
    char tmpl[] = "/tmp/callwin-test.XXXXXX";
    path_ = mkdtemp(tmpl);
}

Scratch::~Scratch() {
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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string missing_display() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "no DISPLAY: these tests show real windows; run them under Xvfb (scripts/test)";
    // A server busy with many windows closing at once may refuse a connection for a moment.
    Display* d = nullptr;
    wait_until([&] { return (d = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::seconds(5));
    if (!d) return std::string("the display ") + display + " cannot be opened";
    XCloseDisplay(d);
    return {};
}

}  // namespace callwin_test
