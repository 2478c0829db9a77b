// The call window's event loop: one thread polls drelt's input, chromium's DevTools pipe and the signals,
// and keeps every deadline itself.
#include "win.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "assets.h"
#include "browser.h"
#include "devtools.h"
#include "lines.h"
#include "page.h"

namespace win {
namespace {

using Clock = std::chrono::steady_clock;
using devtools::json;
using std::chrono::milliseconds;

// The app window opens on this until interception is in place, in the page's own background colour.
constexpr const char* kFirstUrl = "data:text/html,<html style=\"background:rgb(16,19,23)\"></html>";

class CallWindow {
public:
    CallWindow(const CallWindowOptions& options, const RunSettings& settings, browser::Browser b, int signals)
        : options_(options),
          settings_(settings),
          browser_(b),
          signals_(signals),
          client_(b.to_browser, b.from_browser),
          page_(client_, CallAssetState{options.root, options.config}, normalize_scheme_url(options.url),
                PageHooks{[this] { page_loaded(); }, [this](const std::string& why) { page_failed(why); },
                          [](const std::string& line) { log(line); }}) {
        client_.on_event([this](const devtools::Event& e) { page_.handle(e); });
        open_by_ = Clock::now() + settings_.open_wait;
    }

    int run() {
        page_.start();
        while (!exit_code_) step();
        return *exit_code_;
    }

private:
    void step() {
        pollfd fds[3] = {{signals_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        if (!client_.ended()) fds[1].fd = client_.read_fd();
        if (input_open_) fds[2].fd = STDIN_FILENO;
        int n = ::poll(fds, 3, millis_to_next_deadline());
        if (n < 0 && errno != EINTR)
            return fail(std::string("цикл окна звонка сломался: ") + strerror(errno));
        if (n > 0) {
            if (fds[0].revents) read_signals();
            if (exit_code_) return;
            if (fds[1].revents) (void)client_.read_available();
            if (fds[2].revents) read_input();
        }
        if (client_.ended()) pipe_ended();
        fire_timers(Clock::now());
    }

    int millis_to_next_deadline() const {
        std::optional<Clock::time_point> next = client_.next_deadline();
        for (auto t : {close_at_, kill_at_,
                       page_.session().empty() && !closing_ ? std::optional(open_by_) : std::nullopt})
            if (t && (!next || *t < *next)) next = t;
        if (!next) return -1;
        auto left = std::chrono::duration_cast<milliseconds>(*next - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(left + 1);
    }

    void fire_timers(Clock::time_point now) {
        client_.expire(now);
        if (exit_code_) return;
        if (page_.session().empty() && !closing_ && now >= open_by_)
            return fail("chromium не открыл окно за " + std::to_string(settings_.open_wait.count() / 1000) +
                        " с");
        if (close_at_ && now >= *close_at_) {
            close_at_.reset();
            close();
        }
        if (kill_at_ && now >= *kill_at_) {
            kill_at_.reset();
            killed_ = true;
            log("chromium не закрылся сам — останавливаю");
            browser::kill_browser(browser_.pid);
        }
    }

    void read_signals() {
        signalfd_siginfo info;
        while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                browser_gone();
            } else if (!hung_up_ && !closing_) {
                const char* name = sigabbrev_np(static_cast<int>(info.ssi_signo));
                log(std::string("остановка по сигналу ") + (name ? name : "?") + " — кладу трубку");
                hang_up();
            }
            if (exit_code_) return;
        }
    }

    void read_input() {
        char buf[64 * 1024];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n > 0) {
            for (auto& line : input_.feed({buf, static_cast<size_t>(n)})) host_line_arrived(line);
            return;
        }
        input_open_ = false;
        if (auto last = input_.finish()) host_line_arrived(*last);
        log("приложение закрылось — кладу трубку");
        hang_up();
    }

    void host_line_arrived(const std::string& bytes) {
        auto line = parse_host_line(bytes);
        if (!line) return;
        using K = HostLine::Kind;
        switch (line->kind) {
            case K::PostToPage:
                return post_to_page(line->text);
            case K::HangUp:
                return hang_up();
            // Placing the window (off screen, back, docked) needs its X11 side, which comes later.
            case K::Restore:
            case K::Minimise:
            case K::Dock:
                return;
        }
    }

    void page_loaded() {
        if (loaded_) return;
        loaded_ = true;
        log("страница загрузилась");
        write_host_line('R', "");
    }

    void post_to_page(const std::string& text) {
        if (closing_) return;
        page_.evaluate("postMessage(" + text + ",'*')");
    }

    void hang_up() {
        if (closing_ || hung_up_) return;
        hung_up_ = true;
        // Before the page has loaded, or without a widget id, nobody in the page could answer.
        if (!loaded_ || options_.widget.empty()) return close();
        ++requests_;
        const json request = {{"action", "im.vector.hangup"},
                              {"api", "toWidget"},
                              {"data", json::object()},
                              {"requestId", "drelt-" + std::to_string(requests_)},
                              {"widgetId", options_.widget}};
        post_to_page(request.dump());
        close_after(settings_.hang_up_wait);
    }

    void close_after(milliseconds wait) {
        auto at = Clock::now() + wait;
        if (!close_at_ || at < *close_at_) close_at_ = at;
    }

    void close() {
        if (closing_) return;
        closing_ = true;
        client_.send("Browser.close");
        kill_at_ = Clock::now() + settings_.quit_wait;
    }

    void pipe_ended() {
        // Chromium closes the pipe as it quits; should it stay up without it, it cannot be steered any more.
        if (!kill_at_ && !killed_) kill_at_ = Clock::now() + settings_.quit_wait;
    }

    void browser_gone() {
        bool clean = false;
        auto how = browser::reap_browser(browser_.pid, &clean);
        if (!how) return;
        if (closing_) {
            exit_code_ = 0;
        } else if (clean) {
            log("окно звонка закрыто");
            exit_code_ = 0;
        } else {
            log("chromium завершился: " + *how);
            exit_code_ = 1;
        }
    }

    // Once the window is closing, chromium tearing the page down under its set-up is expected.
    void page_failed(const std::string& why) {
        if (!closing_) fail(why);
    }

    void fail(const std::string& why) {
        if (exit_code_) return;
        log("WebView2 не поднялся: " + why);
        browser::kill_browser(browser_.pid);
        browser::wait_browser(browser_.pid);
        exit_code_ = 1;
    }

    const CallWindowOptions& options_;
    const RunSettings& settings_;
    browser::Browser browser_;
    int signals_;
    devtools::Client client_;
    CallPage page_;
    LineSplitter input_;
    bool input_open_ = true;
    bool loaded_ = false;
    bool closing_ = false;
    bool hung_up_ = false;
    bool killed_ = false;
    unsigned requests_ = 0;
    Clock::time_point open_by_;
    std::optional<Clock::time_point> close_at_;
    std::optional<Clock::time_point> kill_at_;
    std::optional<int> exit_code_;
};

// The signals the loop reads; blocked so that they arrive only through the descriptor.
int signal_fd() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace

int run(const CallWindowOptions& options, const RunSettings& settings) {
    int signals = signal_fd();
    if (signals < 0) {
        log(std::string("WebView2 не поднялся: сигналы не принимаются: ") + strerror(errno));
        return 1;
    }
    std::error_code ec;
    const auto profile = call_window_folder(options.ca) / "webview";
    std::filesystem::create_directories(profile, ec);
    if (ec) {
        log("WebView2 не поднялся: папка профиля " + profile.string() + " не создаётся: " + ec.message());
        return 1;
    }
    if (auto seeded = browser::seed_profile(profile); !seeded) log(seeded.error());
    auto b = browser::launch_browser({settings.chromium, profile, kFirstUrl, settings.as_root});
    if (!b) {
        log("WebView2 не поднялся: " + b.error());
        return 1;
    }
    CallWindow window(options, settings, *b, signals);
    return window.run();
}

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
    return run(options, settings);
}

}  // namespace win
