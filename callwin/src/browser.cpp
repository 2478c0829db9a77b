// Starting chromium with posix_spawn. Our stdin and stdout are the line protocol, so the child must not
// touch them: its stdin is /dev/null and its stdout goes to our stderr with its own log.
#include "browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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
    if (translate.value("enabled", true) == false) return {};
    translate["enabled"] = false;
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
    };
    // Chromium refuses to run as root with its sandbox; everyone else keeps it.
    if (s.as_root) args.push_back("--no-sandbox");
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_adddup2(&actions, commands->read, 3);
    posix_spawn_file_actions_adddup2(&actions, events->write, 4);

    // Its own process group, so its helpers can be ended with it; and none of our blocked signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    auto args = browser_arguments(s);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, s.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(commands->read);
    close_fd(events->write);
    if (rc != 0) {
        close_fd(commands->write);
        close_fd(events->read);
        return win::Error{"chromium не запустился: " + s.program + ": " + strerror(rc)};
    }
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
