// The call window's event loop: one thread polls drelt's input, chromium's DevTools pipe, the X display and
// the signals, and keeps every deadline itself.
#include "win.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "assets.h"
#include "authorities.h"
#include "browser.h"
#include "certs.h"
#include "devtools.h"
#include "lines.h"
#include "messages.h"
#include "page.h"
#include "window_size.h"
#include "x11window.h"

namespace win {
namespace {

using Clock = std::chrono::steady_clock;
using devtools::json;
using std::chrono::milliseconds;

// The app window opens on this until interception is in place, in the page's own background colour.
constexpr const char* kFirstUrl = "data:text/html,<html style=\"background:rgb(16,19,23)\"></html>";
// Used for both x and y of a parked window; X11 positions are signed 16-bit numbers, so the value
// has to stay above -32768.
constexpr int kParked = -16000;
constexpr milliseconds kFindEvery{100};
constexpr milliseconds kDragEvery{10};
// How long the wanted bounds are asked for again, counted from finding the window or from docking
// it after fullscreen.
constexpr milliseconds kSettle{1500};

// Logical units to device pixels: 681 at a scale of 1.5 is 1021.5 and becomes 1022.
long physical(double logical, double scale) {
    return std::lround(logical * scale);  // halves away from zero
}

// Runs one call from the launched browser to the exit code. There are two ways out: fail() kills
// chromium and sets exit_code_ itself, while close() only asks chromium to quit and leaves
// exit_code_ to browser_gone(), once the process has been reaped. The flags closing_, hung_up_ and
// parked_ decide what each later input may still do.
class CallWindow {
public:
    CallWindow(const CallWindowOptions& options, const RunSettings& settings, browser::Browser b, int signals,
               std::unique_ptr<X11Window> x11, WindowSize size)
        : options_(options),
          settings_(settings),
          browser_(b),
          signals_(signals),
          x11_(std::move(x11)),
          size_(size),
          initial_(size),
          room_(room_id_from_url(options.url)),
          client_(b.to_browser, b.from_browser),
          page_(client_,
                CallAssetState{options.root, options.config, [](const std::string& line) { log(line); }},
                normalize_scheme_url(options.url),
                PageHooks{[this] { page_loaded(); }, [this](const std::string& why) { page_failed(why); },
                          [](const std::string& line) { log(line); },
                          [this](const std::string& text) { page_message(text); },
                          [this](bool on) { page_fullscreen(on); },
                          [this](const CertificateError& c) { certificate_rejected(c); }},
                PagePolicy{has_loopback_host(options.hosts)}) {
        client_.on_event([this](const devtools::Event& e) { on_event(e); });
        // The time allowed for the page to appear runs from here, with the browser already
        // launched; the first search for its window is due at once.
        open_by_ = Clock::now() + settings_.open_wait;
        find_at_ = Clock::now();
        x11_->keep(options.title, options.icon ? load_icon(*options.icon) : std::nullopt);
    }

    int run() {
        page_.start();
        while (!exit_code_) step();
        return *exit_code_;
    }

private:
    static bool has_loopback_host(const std::vector<std::string>& hosts) {
        for (auto& h : hosts)
            if (loopback_host(h)) return true;
        return false;
    }

    // One pass of the loop: wait, then signals, chromium's pipe, drelt's input, the display and
    // the timers. A handler may set exit_code_, so it is checked in between: after fail() or
    // browser_gone() there is no browser left to act on.
    void step() {
        // poll() skips an entry whose descriptor is -1. The pipe and the input are left that way
        // once they have ended, since a descriptor at its end stays readable and would keep the
        // loop spinning.
        pollfd fds[4] = {{signals_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {x11_->fd(), POLLIN, 0}};
        if (!client_.ended()) fds[1].fd = client_.read_fd();
        if (input_open_) fds[2].fd = STDIN_FILENO;
        int n = ::poll(fds, 4, millis_to_next_deadline());
        // An interrupted wait is no failure: the pass goes on to the display and the timers.
        if (n < 0 && errno != EINTR) return fail(std::string("цикл окна звонка сломался: ") + strerror(errno));
        if (n > 0) {
            // Any revents bit counts, not only POLLIN: a hang-up must lead to a read too, because
            // the read is what finds the end.
            if (fds[0].revents) read_signals();
            if (exit_code_) return;
            if (fds[1].revents) (void)client_.read_available();
            if (exit_code_) return;
            if (fds[2].revents) read_input();
        }
        if (exit_code_) return;
        // Every pass: Xlib may already hold events it read while answering our own requests, and then the
        // display's descriptor never turns readable for them.
        read_display();
        if (client_.ended()) pipe_ended();
        fire_timers(Clock::now());
    }

    // The multimap is ordered by time, so its first entry is the earliest close.
    std::optional<Clock::time_point> next_close() const {
        if (closes_.empty()) return std::nullopt;
        return closes_.begin()->first;
    }

    // The conditions here mirror those in fire_timers(). A deadline counted here but not acted on
    // there would stay in the past and turn every wait into a zero one. With no deadline at all,
    // -1 waits until a descriptor is ready.
    int millis_to_next_deadline() const {
        std::optional<Clock::time_point> next = client_.next_deadline();
        auto consider = [&](std::optional<Clock::time_point> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        consider(next_close());
        consider(kill_at_);
        if (!closing_ && page_.session().empty()) consider(open_by_);
        if (!closing_ && !x11_->found()) consider(find_at_);
        // A drag is followed by polling: this wakes the loop every kDragEvery even when no
        // descriptor has anything to read.
        if (x11_->dragging()) consider(Clock::now() + kDragEvery);
        if (!next) return -1;
        auto left = std::chrono::duration_cast<milliseconds>(*next - Clock::now()).count();
        // duration_cast cuts off the fraction, so one is added to wake after the deadline and not
        // just before it: 2.7 ms left becomes 2, then 3. Without it the last fraction of a
        // millisecond would be spent in zero waits.
        return left < 0 ? 0 : static_cast<int>(left + 1);
    }

    void fire_timers(Clock::time_point now) {
        client_.expire(now);
        if (exit_code_) return;
        if (!closing_ && page_.session().empty() && now >= open_by_)
            return fail("chromium не открыл окно за " + std::to_string(settings_.open_wait.count() / 1000) + " с");
        if (!closing_ && !x11_->found() && now >= find_at_) {
            // Moved on before the search, so a window that is not there yet is looked for again
            // after kFindEvery and not on every pass.
            find_at_ = now + kFindEvery;
            if (x11_->find(browser_.pid)) window_found();
        }
        if (x11_->dragging()) x11_->follow_drag();
        if (auto at = next_close(); at && now >= *at) {
            // The code is copied first, because clear() destroys the entry it comes from.
            const int code = closes_.begin()->second;
            closes_.clear();  // the first to come closes the window; the others would find it closing
            close(code);
        }
        // The deadline is dropped and killed_ set so that pipe_ended(), which runs on later passes
        // too, does not arm it again. The exit code still comes from browser_gone() when the
        // killed process is reaped.
        if (kill_at_ && now >= *kill_at_) {
            kill_at_.reset();
            killed_ = true;
            log("chromium не закрылся сам — останавливаю");
            browser::kill_browser(browser_.pid);
        }
    }

    // --- chromium -------------------------------------------------------------------------------------

    void on_event(const devtools::Event& e) { page_.handle(e); }

    // One wake-up may stand for several signals, so records are read until the non-blocking
    // descriptor has no whole one left. SIGCHLD looks after the browser; the other signals hang
    // up, and a repeated one does nothing while the hang-up or the close is under way.
    void read_signals() {
        signalfd_siginfo info;
        while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                browser_gone();
            } else if (!hung_up_ && !closing_) {
                // Gives the name without its prefix, such as "TERM" for SIGTERM, or null for a
                // number it does not know.
                const char* name = sigabbrev_np(static_cast<int>(info.ssi_signo));
                log(std::string("остановка по сигналу ") + (name ? name : "?") + " — кладу трубку");
                hang_up();
            }
            if (exit_code_) return;
        }
    }

    // Runs on every pass once the pipe has ended. The check of kill_at_ keeps the first deadline,
    // including one set by close(); otherwise each pass would push it further away.
    void pipe_ended() {
        // Chromium closes the pipe as it quits; should it stay up without it, it cannot be steered any more.
        if (!kill_at_ && !killed_) kill_at_ = Clock::now() + settings_.quit_wait;
    }

    // Turns the browser's end into the exit code. During a close the code given to close() stands,
    // even if chromium had to be killed. An end nobody here asked for gives 1, and a SIGCHLD with
    // nothing reaped changes nothing.
    void browser_gone() {
        bool clean = false;
        auto how = browser::reap_browser(browser_.pid, &clean);
        if (!how) return;
        if (closing_) {
            exit_code_ = close_code_;
        } else if (clean) {
            // Its window was closed from outside (the window manager's close, Alt+F4). Chromium closes
            // before the page can be asked to end the call, so the call ends as one the page never ended.
            log("окно звонка закрыто — страница не завершила звонок");
            // close() normally saves the size, but it has not run on this path.
            save_size();
            exit_code_ = 1;
        } else {
            log("chromium завершился: " + *how);
            exit_code_ = 1;
        }
    }

    // Once the window is closing, chromium tearing the page down under its set-up is expected.
    void page_failed(const std::string& why) {
        if (!closing_) fail(why);
    }

    // Ends the run at once, without asking chromium to quit or saving the size. The killed browser
    // is waited for here because the loop will not run again to reap it. Once an exit code is set,
    // later failures are ignored.
    void fail(const std::string& why) {
        if (exit_code_) return;
        log("WebView2 не поднялся: " + why);
        browser::kill_browser(browser_.pid);
        browser::wait_browser(browser_.pid);
        exit_code_ = 1;
    }

    // --- drelt's lines --------------------------------------------------------------------------------

    void read_input() {
        // One read per pass is enough: whatever does not fit leaves the descriptor readable, and
        // the next poll() returns at once.
        char buf[64 * 1024];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n > 0) {
            for (auto& line : input_.feed({buf, static_cast<size_t>(n)})) host_line_arrived(line);
            return;
        }
        // Reached at the end of the input and on read errors other than EINTR and EAGAIN. What is
        // left in the splitter is handled before hanging up, so a last command without a line end
        // still counts.
        input_open_ = false;
        if (auto last = input_.finish()) host_line_arrived(*last);
        log("приложение закрылось — кладу трубку");
        hang_up();
    }

    // Bytes that do not parse as a host line are dropped without a journal entry.
    void host_line_arrived(const std::string& bytes) {
        auto line = parse_host_line(bytes);
        if (!line) return;
        using K = HostLine::Kind;
        switch (line->kind) {
            case K::PostToPage:
                return post_to_page(line->text);
            case K::HangUp:
                return hang_up();
            case K::Restore:
                return restore();
            case K::Minimise:
                return minimise();
            case K::Dock:
                return dock(line->text);
        }
    }

    void journal_summary(std::string_view direction, const std::string& text) {
        if (auto line = summarize_widget_message(summaries_, room_, direction, text)) log(*line);
    }

    void post_to_page(const std::string& text) {
        // After close() the page is on its way out, so nothing more is posted to it.
        if (closing_) return;
        journal_summary("движок →", text);
        page_.post_message(text);  // a text that is not JSON is dropped there
    }

    // Asks the page to end the call. The page's reply comes back through page_message(), which
    // schedules a close with code 0. A line from drelt, a stop signal and the end of the input all
    // lead here; hung_up_ makes sure that only the first of them sends the request.
    void hang_up() {
        if (closing_ || hung_up_) return;
        hung_up_ = true;
        // Before the page has loaded, or without a widget id, nobody in the page could answer.
        if (!loaded_ || options_.widget.empty()) return close(0);
        post_to_page(hang_up_request(++requests_, options_.widget));
        // A page that never ends the call leaves its call-member records behind: the failure code tells
        // drelt to clear them.
        close_after(settings_.hang_up_wait, 1);
    }

    // Adds a deadline beside those already set, and the earliest decides. After hang_up() has
    // scheduled code 1, a page that ends the call adds code 0 at page_end_wait from that moment:
    // if that falls first the window closes with 0, otherwise the 1 stands.
    void close_after(milliseconds wait, int code) { closes_.emplace(Clock::now() + wait, code); }

    // --- the page -------------------------------------------------------------------------------------

    void page_loaded() {
        // Later loads of the page are ignored, so drelt gets the ready line once.
        if (loaded_) return;
        loaded_ = true;
        // sync_fit() returns early when nothing changed. In an ordinary window full_ is false:
        // flipped to true it differs from the real state, and dreltFit(false) is sent.
        full_ = !full_;  // so that the page hears the fit state at its first load, whatever it is
        sync_fit();
        log("страница загрузилась");
        write_host_line('R', "");
    }

    // Minimise works in any state, even while closing. A relayed message goes to drelt unless the
    // window is closing, and one that ends the call is passed on before the close is scheduled.
    // What remains is a move or a resize by dragging.
    void page_message(const std::string& text) {
        const PageMessage m = classify_page_message(text);
        using K = PageMessage::Kind;
        if (m.kind == K::Minimise) return minimise();
        if (m.kind == K::Relay) {
            if (closing_) return;
            journal_summary("страница →", m.text);
            write_host_line('F', m.text);
            if (ends_call(m.text)) close_after(settings_.page_end_wait, 0);
            return;
        }
        if (m.kind == K::Ignore) return;
        const WindowState s = x11_->state();
        if (s.maximised || s.fullscreen) return;  // a window that fills the screen is neither moved nor resized
        if (auto started = x11_->start_drag(m.kind == K::Move ? "" : m.text); !started)
            log("окно звонка: система не дала двигать окно — " + started.error());
    }

    // Follows the page in and out of fullscreen. On the way out the window goes back to its dock,
    // but a parked window is not marked for that, as state_changed() parks it again instead.
    void page_fullscreen(bool on) {
        x11_->set_fullscreen(on);
        if (on) {
            log("окно звонка: во весь экран");
            sync_fit();
        } else {
            log("окно звонка: из полного экрана");
            // The window may have left fullscreen already, or do so in a moment.
            dock_after_fullscreen_ = !parked_;
            state_changed();
        }
    }

    // full_ is the state last sent, so the page hears only changes. The script tests for dreltFit
    // first, so a page without it raises no error. A change before the first load may reach no
    // page; page_loaded() makes up for that.
    void sync_fit() {
        const WindowState s = x11_->state();
        const bool now = s.maximised || s.fullscreen;
        if (now == full_) return;
        full_ = now;
        page_.evaluate(std::string("window.dreltFit&&dreltFit(") + (now ? "true" : "false") + ")");
    }

    // --- the window -----------------------------------------------------------------------------------

    // Chromium places and sizes its new window itself for a moment after it is mapped; what we asked for is
    // asked again while it settles.
    void window_found() {
        settle_until_ = Clock::now() + kSettle;
        place_new_window();
    }

    // Parking wins over the dock, and the dock over the remembered size. In the last case only the
    // size is set and the position stays where it is. A remembered 600 by 500 at a scale of 1.5
    // becomes 1020 by 750: the width is first raised to 680, then both are scaled.
    void place_new_window() {
        if (parked_) {
            x11_->park(kParked, kParked);
        } else if (dock_) {
            apply_dock();
        } else {
            const double scale = x11_->scale();
            const Geometry g = x11_->geometry();
            x11_->move_resize(g.x, g.y, static_cast<unsigned>(physical(std::max(initial_.w, 680.0), scale)),
                              static_cast<unsigned>(physical(initial_.h, scale)));
        }
    }

    void read_display() {
        const X11Window::Changes c = x11_->read_events();
        if (c.resized) {
            const WindowState s = x11_->state();
            // Only the size of an ordinary window is remembered, so a maximised or fullscreen one
            // does not end up in the saved size. It is kept in logical units: 1020 pixels at a
            // scale of 1.5 are stored as 680.
            if (!s.maximised && !s.fullscreen && !s.minimised && c.resized->w != 0) {
                const double scale = x11_->scale();
                size_ = {c.resized->w / scale, c.resized->h / scale};
            }
        }
        if (c.resized || c.state) state_changed();
        // For a while after leaving fullscreen, a resize that moved the window off the dock is
        // answered with the dock again. The comparison ends the exchange: once the bounds match,
        // the event caused by our own request asks for nothing more.
        if (c.resized && dock_ && Clock::now() < redock_until_ && !parked_ && !x11_->dragging()) {
            const WindowState s = x11_->state();
            const Geometry g = x11_->geometry();
            if (!s.fullscreen && !s.maximised &&
                (g.x != dock_->x || g.y != dock_->y || g.w != dock_->w || g.h != dock_->h))
                apply_dock();
        }
        // The same correction while a new window settles. Without a dock only the size is
        // compared, because place_new_window() does not choose a position then. A drag is left
        // alone, or the window would jump back under the pointer.
        if (c.resized && Clock::now() < settle_until_ && !x11_->dragging()) {
            const Geometry g = x11_->geometry();
            const double scale = x11_->scale();
            const bool wanted =
                dock_ ? g.x == dock_->x && g.y == dock_->y && g.w == dock_->w && g.h == dock_->h
                      : g.w == static_cast<unsigned>(physical(std::max(initial_.w, 680.0), scale)) &&
                            g.h == static_cast<unsigned>(physical(initial_.h, scale));
            if (!wanted && !parked_) place_new_window();
        }
    }

    // Completes what had to wait for the window to stop filling the screen. While it is still
    // fullscreen or maximised nothing is done and the flags stay set, so the next state change
    // tries again.
    void state_changed() {
        sync_fit();
        const WindowState s = x11_->state();
        if (s.fullscreen || s.maximised) return;
        if (parked_) {
            x11_->park(kParked, kParked);  // once it has left fullscreen or its maximised state
        } else if (dock_after_fullscreen_) {
            dock_after_fullscreen_ = false;
            apply_dock();
            // Chromium puts back the bounds it had before fullscreen a moment later; the dock wins.
            redock_until_ = Clock::now() + kSettle;
        }
    }

    // A rectangle that does not parse leaves the old dock in place. A good one is stored even when
    // it cannot be applied now: place_new_window(), restore() and the way out of fullscreen take
    // it from dock_ later.
    void dock(const std::string& text) {
        auto rect = parse_dock(text);
        if (!rect) return;
        const bool first = !dock_;
        dock_ = rect;
        if (first) log("звонок панелью рядом с чатом");
        const WindowState s = x11_->state();
        if (!parked_ && !s.fullscreen && !s.maximised && !s.minimised) apply_dock();
    }

    // The rectangle goes to X as it stands, with no scale applied, unlike the remembered size.
    void apply_dock() {
        if (!dock_) return;
        x11_->move_resize(dock_->x, dock_->y, dock_->w, dock_->h);
    }

    // Parks the window off screen. From fullscreen or maximised it only asks to leave that state;
    // parked_ is already set, so state_changed() does the parking once the window has left it. The
    // state is read once, before those requests, so all three checks judge the same situation.
    void minimise() {
        if (parked_) return;
        parked_ = true;
        const WindowState s = x11_->state();
        if (s.fullscreen) {
            page_.evaluate("if(document.fullscreenElement)document.exitFullscreen()");
            x11_->set_fullscreen(false);
        }
        if (s.maximised) x11_->unmaximise();
        // Off screen, not minimised: the page keeps running and the call's sound and video go on.
        if (!s.fullscreen && !s.maximised) x11_->park(kParked, kParked);
        log("приложение свернуто, разговор идёт");
    }

    // Undoes minimise(), and also a real minimising by the window manager. parked_ is cleared
    // first, so that a state change arriving meanwhile does not park the window again.
    void restore() {
        const bool was = parked_;
        parked_ = false;
        x11_->unpark();
        WindowState s = x11_->state();
        if (s.minimised) x11_->unminimise();
        x11_->map();
        if (!s.fullscreen && !s.maximised) apply_dock();
        // Read again because the requests above may have changed the state; a window that already
        // has the focus is not activated a second time.
        s = x11_->state();
        if (s.visible && !s.minimised && !x11_->focused()) x11_->activate();
        if (was) log("разговор снова на экране");
    }

    // A size that cannot be written is only journalled; the close goes on.
    void save_size() {
        const auto folder = call_window_folder(options_.ca);
        if (auto written = write_window_size(folder, size_); !written)
            log("размер окна не записался: " + written.error());
    }

    // Starts an orderly end. The first code wins, as later calls return at once. closing_ is set
    // before the command is sent, so that page_failed() ignores the errors of a page being torn
    // down. If chromium has not gone after quit_wait, fire_timers() kills it.
    void close(int code) {
        if (closing_) return;
        closing_ = true;
        close_code_ = code;
        save_size();
        client_.send("Browser.close");
        kill_at_ = Clock::now() + settings_.quit_wait;
    }

    // --- certificates ---------------------------------------------------------------------------------

    // Chromium judged the chain on its own connection, against its roots and the profile's database, which
    // holds the maker's authorities: what it rejects is refused, whatever another look would find.
    void certificate_rejected(const CertificateError& c) {
        log("сертификат не наш: " + certificate_host(c.url) + ", ошибка " +
            std::to_string(net_error_code(c.error)) + ", в цепочке 0");
        // With the certificate hook set, refusing is left to this method, so every rejected
        // request has to be answered here.
        page_.refuse_certificate(c.event);
    }

    // Held by reference: whoever creates the window keeps both alive until run() has returned.
    const CallWindowOptions& options_;
    const RunSettings& settings_;
    browser::Browser browser_;
    int signals_;
    std::unique_ptr<X11Window> x11_;
    WindowSize size_;
    const WindowSize initial_;  // as window.json had it
    std::string room_;
    // Must stay declared before page_: members are built in this order, and page_ is given a
    // reference to the client.
    devtools::Client client_;
    CallPage page_;
    LineSplitter input_;
    bool input_open_ = true;
    std::optional<DockRect> dock_;
    uint32_t requests_ = 0;
    uint32_t summaries_ = 0;
    bool full_ = false;
    bool loaded_ = false;
    bool closing_ = false;
    bool hung_up_ = false;
    bool parked_ = false;
    bool dock_after_fullscreen_ = false;
    bool killed_ = false;
    int close_code_ = 0;
    Clock::time_point open_by_;
    Clock::time_point find_at_;
    Clock::time_point settle_until_;
    Clock::time_point redock_until_;
    std::multimap<Clock::time_point, int> closes_;
    std::optional<Clock::time_point> kill_at_;
    // Empty while the loop runs; setting it ends the loop.
    std::optional<int> exit_code_;
};

// The signals the loop reads; blocked so that they arrive only through the descriptor.
int signal_fd() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Non-blocking, so the loop in read_signals() ends when the queue is empty; close-on-exec
    // keeps the descriptor out of the browser.
    return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Splits on white space alone, so quotes have no effect and a flag cannot contain a space. An
// unset or blank variable gives an empty list.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// Prepares everything the browser needs, launches it and runs the loop. Signals are blocked before
// the launch, so the end of a browser that dies at once stays pending until the loop reads it. The
// display is opened before the launch too, so a failure there leaves no process behind.
int run(const CallWindowOptions& options, const RunSettings& settings) {
    int signals = signal_fd();
    if (signals < 0) {
        log(std::string("WebView2 не поднялся: сигналы не принимаются: ") + strerror(errno));
        return 1;
    }
    auto x11 = X11Window::open();
    if (!x11) {
        log("окно звонка не создалось: " + x11.error());
        return 1;
    }
    const auto folder = call_window_folder(options.ca);
    const WindowSize size = read_window_size(folder);
    std::error_code ec;
    const auto profile = folder / "webview";
    std::filesystem::create_directories(profile, ec);
    if (ec) {
        log("WebView2 не поднялся: папка профиля " + profile.string() + " не создаётся: " + ec.message());
        return 1;
    }
    // The profile and the authorities are written before chromium starts on that folder. A failure
    // of either is journalled and the launch goes on.
    if (auto seeded = browser::seed_profile(profile); !seeded) log(seeded.error());
    const auto roots = read_ca(options.ca, [](const std::string& line) { log(line); });
    if (auto seeded = browser::seed_authorities(profile, roots); !seeded)
        log("проверка сертификатов не встала: " + seeded.error());
    browser::LaunchSettings launch{settings.chromium, profile, kFirstUrl, settings.as_root};
    launch.home = profile;
    // The browser gets logical units with the same lower limit of 680; place_new_window() applies
    // the scale once the window is found.
    launch.width = static_cast<int>(std::lround(std::max(size.w, 680.0)));
    launch.height = static_cast<int>(std::lround(size.h));
    launch.extra = settings.chromium_flags;
    auto b = browser::launch_browser(launch);
    if (!b) {
        log("WebView2 не поднялся: " + b.error());
        return 1;
    }
    CallWindow window(options, settings, *b, signals, std::move(*x11), size);
    return window.run();
}

// Returns 2 when the command line has no page address, 1 when the window cannot be set up, and
// otherwise the code the loop ended with.
int main(int argc, char** argv) {
    // Writes to a browser that has gone must fail, not end us.
    signal(SIGPIPE, SIG_IGN);
    const CallWindowOptions options = call_window_options(parse_command_line({argv + 1, argv + argc}));
    if (options.url.empty()) {
        log("нет адреса страницы звонка");
        return 2;
    }
    RunSettings settings;
    const char* setting = std::getenv("DRELT_CALL_CHROMIUM");
    const char* path = std::getenv("PATH");
    auto chromium = browser::find_chromium(setting ? setting : "", path ? path : "");
    if (!chromium) {
        log("WebView2 не поднялся: " + chromium.error());
        return 1;
    }
    settings.chromium = *chromium;
    settings.as_root = ::geteuid() == 0;
    settings.chromium_flags = words(std::getenv("DRELT_CALL_CHROMIUM_FLAGS"));
    return run(options, settings);
}

}  // namespace win
