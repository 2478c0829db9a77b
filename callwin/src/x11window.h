#pragma once
// Chromium's app window as X11 sees it: found by the browser's pid, kept frameless with our title and
// icon, placed, parked, brought forward, and moved or resized by following the pointer.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace win {

// A PNG as _NET_WM_ICON wants it: width, height, then one ARGB value a pixel.
std::optional<std::vector<unsigned long>> load_icon(const std::string& path);

struct WindowState {
    bool maximised = false;
    bool fullscreen = false;
    bool minimised = false;  // hidden by the window manager
    bool visible = false;    // mapped
};

struct Geometry {
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
};

class X11Window {
public:
    // The display of DISPLAY; none when it cannot be opened.
    static win::Result<std::unique_ptr<X11Window>> open();
    ~X11Window();
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    int fd() const;
    // Looks for the top-level window of the browser with this pid; true once it is known.
    bool find(pid_t browser);
    bool found() const { return window_ != 0; }
    unsigned long id() const { return window_; }

    // What the window shows of itself; kept so while the browser changes them.
    void keep(const std::string& title, std::optional<std::vector<unsigned long>> icon);

    struct Changes {
        std::optional<Geometry> resized;  // a new inner size (or position)
        bool state = false;               // maximised, fullscreen, minimised or mapped changed
    };
    // Handles what the display sent; call when fd() is readable (and after find()).
    Changes read_events();

    WindowState state();
    double scale() const { return scale_; }
    Geometry geometry();

    // Off screen at (x, y) and out of the window manager's hands, which would pull it back on screen; the
    // window stays mapped, so the page runs on as a visible one.
    void park(int x, int y);
    // Back under the window manager, on screen.
    void unpark();
    bool parked() const { return parked_; }

    void move_resize(int x, int y, unsigned w, unsigned h);
    void move(int x, int y);
    void set_fullscreen(bool on);
    void unmaximise();
    void unminimise();
    void map();
    bool focused();
    void activate();

    // A move ("" edge) or resize from an edge, following the pointer while its first button is held.
    win::Status start_drag(const std::string& edge);
    bool dragging() const { return drag_.has_value(); }
    // One step of a drag: false once the button has been let go.
    bool follow_drag();

private:
    X11Window() = default;
    void apply_frameless();
    void apply_title();
    void apply_icon();
    unsigned long atom(const char* name);

    struct Drag {
        std::string edge;
        int px, py;  // pointer at the start, root coordinates
        Geometry start;
    };

    void* display_ = nullptr;  // Display*
    unsigned long root_ = 0;
    unsigned long window_ = 0;
    double scale_ = 1;
    std::string title_;
    std::optional<std::vector<unsigned long>> icon_;
    bool kept_ = false;
    std::optional<Drag> drag_;
    bool parked_ = false;
};

}  // namespace win
