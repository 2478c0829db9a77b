// Starting chromium with fork and exec, which posix_spawn cannot do with a parent-death signal. Our stdin
// and stdout are the line protocol, so the child must not touch them: its stdin is /dev/null and its stdout
// goes to our stderr with its own log.
#include "browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "authorities.h"

extern char** environ;

namespace browser {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Pipe ends land at fd 10 or above, so putting them at 3 and 4 in the child cannot clobber one another.
win::Result<Pipe> high_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return win::Error{std::string("нет канала к chromium: ") + strerror(errno)};
    Pipe p{::fcntl(fds[0], F_DUPFD_CLOEXEC, 10), ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10)};
    ::close(fds[0]);
    ::close(fds[1]);
    if (p.read < 0 || p.write < 0) {
        close_fd(p.read);
        close_fd(p.write);
        return win::Error{std::string("нет канала к chromium: ") + strerror(errno)};
    }
    return p;
}

bool executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

win::Result<std::string> find_chromium(const std::string& setting, const std::string& path) {
    if (!setting.empty()) {
        if (executable(setting)) return setting;
        return win::Error{"chromium не найден: " + setting + " не запускается"};
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        if (!folder.empty() && executable(folder + "/chromium")) return folder + "/chromium";
        start = end + 1;
    }
    if (executable("/usr/bin/chromium")) return std::string("/usr/bin/chromium");
    return win::Error{"chromium не найден: нужен пакет chromium"};
}

win::Status seed_profile(const std::filesystem::path& profile) {
    using nlohmann::json;
    const auto folder = profile / "Default";
    const auto file = folder / "Preferences";
    json prefs = json::object();
    if (std::ifstream in(file); in) {
        std::stringstream text;
        text << in.rdbuf();
        prefs = json::parse(text.str(), nullptr, false);
        // Chromium rewrites a broken file itself; there is nothing of ours to keep in it.
        if (!prefs.is_object()) return {};
    }
    auto& translate = prefs["translate"];
    if (!translate.is_object()) translate = json::object();
    auto& browser = prefs["browser"];
    if (!browser.is_object()) browser = json::object();
    // Chromium's own title bar over the call; the window manager's frame is taken off on the window itself.
    if (translate.value("enabled", true) == false && browser.value("custom_chrome_frame", true) == false) return {};
    translate["enabled"] = false;
    browser["custom_chrome_frame"] = false;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto fresh = folder / "Preferences.drelt-call";
    {
        std::ofstream out(fresh, std::ios::trunc);
        out << prefs.dump();
        if (!out.flush()) return win::Error{"настройки профиля не записались: " + fresh.string()};
    }
    std::filesystem::rename(fresh, file, ec);
    if (ec) return win::Error{"настройки профиля не записались: " + ec.message()};
    return {};
}

std::vector<std::string> browser_arguments(const LaunchSettings& s) {
    std::vector<std::string> args = {
        s.program,
        "--user-data-dir=" + s.profile.string(),
        "--remote-debugging-pipe",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--class=drelt-call",
        // The window is kept over X11 (XWayland in a Wayland session), so chromium must draw there.
        "--ozone-platform=x11",
        "--window-size=" + std::to_string(s.width) + "," + std::to_string(s.height),
        // The call goes on, with sound and moving pictures, while the window is parked off screen.
        "--autoplay-policy=no-user-gesture-required",
        "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        "--disable-background-timer-throttling",
    };
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    // Chromium refuses to run as root with its sandbox; everyone else keeps it.
    // Its bar warning of that flag would sit over the top of the page, where the window is dragged from.
    if (s.as_root) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");
    }
    args.push_back("--app=" + s.first_url);
    return args;
}

win::Result<Browser> launch_browser(const LaunchSettings& s) {
    auto commands = high_pipe();
    if (!commands) return win::Error{commands.error()};
    auto events = high_pipe();
    if (!events) {
        close_fd(commands->read);
        close_fd(commands->write);
        return win::Error{events.error()};
    }
    auto report = high_pipe();  // carries the child's errno when exec fails; closes unread when it works
    if (!report) {
        for (int* fd : {&commands->read, &commands->write, &events->read, &events->write}) close_fd(*fd);
        return win::Error{report.error()};
    }

    auto args = browser_arguments(s);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    std::vector<char*> envp;
    if (!s.home.empty()) {
        env = browser_environment(environ, s.home);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        // Chromium dies with us, even when we are killed: the kernel sends it SIGKILL.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Its own process group, so its helpers can be ended with it.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
        // Our stdin and stdout are the line protocol: its stdin is /dev/null, its stdout our stderr.
        if (::dup2(devnull, 0) < 0 || ::dup2(2, 1) < 0 || ::dup2(commands->read, 3) < 0 ||
            ::dup2(events->write, 4) < 0) {
            const int e = errno;
            (void)!::write(report->write, &e, sizeof e);
            ::_exit(127);
        }
        ::execve(s.program.c_str(), argv.data(), envp.empty() ? environ : envp.data());
        const int e = errno;
        (void)!::write(report->write, &e, sizeof e);
        ::_exit(127);
    }
    const int fork_errno = errno;
    if (devnull >= 0) ::close(devnull);
    close_fd(commands->read);
    close_fd(events->write);
    close_fd(report->write);
    if (pid < 0) {
        close_fd(commands->write);
        close_fd(events->read);
        close_fd(report->read);
        return win::Error{"chromium не запустился: " + s.program + ": " + strerror(fork_errno)};
    }
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report->read, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    close_fd(report->read);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        ::waitpid(pid, nullptr, 0);
        close_fd(commands->write);
        close_fd(events->read);
        return win::Error{"chromium не запустился: " + s.program + ": " + strerror(child_errno)};
    }
    ::setpgid(pid, pid);  // as the child does itself, so that the group exists before either goes on
    return Browser{pid, commands->write, events->read};
}

std::optional<std::string> reap_browser(pid_t pid, bool* clean) {
    siginfo_t info{};
    // Look first without reaping: while the browser is a zombie its group id cannot be reused.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return std::nullopt;
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (clean) *clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFEXITED(status)) return "код " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return "сигнал " + std::string(name ? name : std::to_string(WTERMSIG(status)));
    }
    return std::string("неизвестно как");
}

void kill_browser(pid_t pid) {
    if (pid > 0) ::kill(-pid, SIGKILL);
}

void wait_browser(pid_t pid) {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

}  // namespace browser
