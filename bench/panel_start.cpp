// Program start to the first painted page: starts drelt --show on the test display with a data folder
// from an earlier run, and times until its panel window shows the page's clock (more than a few colours).
// Run under tests/env/session --services x11,keyring; prints each run and the median in milliseconds, and
// after the last run the memory of drelt and its webview processes at rest on that page: PSS (shared pages
// split between the processes that map them, so the GTK and WebKit libraries count once) and RSS.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proc_memory.hpp"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The mapped top-level window of the process whose title is the product name.
Window find_panel(Display* dpy, Window w, pid_t pid) {
    Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
    Atom name_atom = XInternAtom(dpy, "_NET_WM_NAME", True);
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && a.width > 100) {
            Atom type;
            int format;
            unsigned long items = 0, left = 0;
            unsigned char* data = nullptr;
            if (pid_atom &&
                XGetWindowProperty(dpy, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &left, &data) == Success &&
                data) {
                const bool ours =
                    items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
                XFree(data);
                data = nullptr;
                if (ours && name_atom &&
                    XGetWindowProperty(dpy, kids[i], name_atom, 0, 64, False, AnyPropertyType, &type, &format,
                                       &items, &left, &data) == Success &&
                    data) {
                    if (std::string(reinterpret_cast<char*>(data), items) == "Дрелт") found = kids[i];
                    XFree(data);
                }
            }
        }
        if (!found) found = find_panel(dpy, kids[i], pid);
    }
    if (kids) XFree(kids);
    return found;
}

// A painted page shows the clock's digits: many colours in the window's top part.
bool painted(Display* dpy, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return false;
    XImage* img = XGetImage(dpy, w, 0, 0, a.width, std::min(a.height, 200), AllPlanes, ZPixmap);
    if (!img) return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < img->height && colours.size() <= 16; y += 2)
        for (int x = 0; x < img->width && colours.size() <= 16; x += 2) colours.insert(XGetPixel(img, x, y));
    XDestroyImage(img);
    return colours.size() > 16;
}

double one_run(const std::string& binary, const fs::path& home, Display* dpy, bool memory = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const char* k : {"XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="})
        std::erase_if(env, [&](const std::string& e) { return e.rfind(k, 0) == 0; });
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    std::vector<char*> e;
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    std::string show = "--show";
    std::string bin = binary;
    char* argv[] = {bin.data(), show.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto t0 = Clock::now();
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, e.data()) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    double ms = -1;
    while (Clock::now() - t0 < std::chrono::seconds(30)) {
        if (Window w = find_panel(dpy, DefaultRootWindow(dpy), pid); w && painted(dpy, w)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (memory) {
                // At rest: the page has drawn and its start-up work is over.
                std::this_thread::sleep_for(std::chrono::seconds(5));
                drelt::bench::print_memory(pid);
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    Display* dpy = XOpenDisplay(nullptr);
    // Windows come and go while the tree is walked.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!dpy) {
        std::fprintf(stderr, "no display: run under tests/env/session --services x11,keyring\n");
        return 1;
    }
    const fs::path home = fs::temp_directory_path() / ("bench-panel-start-" + std::to_string(::getpid()));
    fs::remove_all(home);
    // The first start makes the data folder and the webview's caches; the timed ones find them there.
    one_run(DRELT_BINARY, home, dpy);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double ms = one_run(DRELT_BINARY, home, dpy, i + 1 == runs);
        std::printf("run %d: %.0f ms\n", i + 1, ms);
        if (ms >= 0) times.push_back(ms);
    }
    fs::remove_all(home);
    XCloseDisplay(dpy);
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::printf("start to first painted page: median %.0f ms, best %.0f ms, worst %.0f ms (%zu runs)\n",
                times[times.size() / 2], times.front(), times.back(), times.size());
    return 0;
}
