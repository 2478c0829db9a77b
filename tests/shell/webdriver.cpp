/*
 * Starts child processes and drives a web page through a WebKitWebDriver process, over HTTP on the
 * loopback address. A WebDriver object spawns the driver on a port the kernel picks, waits until
 * its status answers 200, then opens a session. Its methods send requests under that session's
 * path through call, which unwraps the value or throws. The destructor ends the session first and
 * the driver after it. The free functions beside the class run shell commands, wait for children,
 * invoke page commands through the async script call and exchange a line with a Unix socket.
 */
#include "webdriver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "drelt/testsupport/http.hpp"

extern char** environ;

namespace drelt::shelltest {
namespace {

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so bind lets the kernel choose a free one and
    // getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet,
            const std::string& output) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& extra : env) {
        // The '=' stays in the prefix: HOME=/x then replaces HOME= but leaves HOMEPAGE= alone.
        // Without the removal the child would be given the same name twice.
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envs, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        envs.push_back(extra);
    }
    // Both arrays only point into the strings of argv and envs, so neither vector may change
    // before posix_spawnp has run. A null pointer ends each array.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order they were added, so stderr becomes a copy of the file just
        // opened and both streams append to it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int wait_exit(pid_t pid, int ms) {
    // Only the sleeps are counted. With ms 50 the child is checked at 0, 20, 40 and 60, then -1 is
    // answered; with ms 0 it is checked once.
    for (int waited = 0;; waited += 20) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // This also reaps the child, so a pid can give its status only once. Death by a signal
        // reads as in a shell: SIGTERM (15) gives 143.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (waited >= ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

WebDriver::WebDriver(const Program& program) {
    port_ = free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    driver_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(port_)}, program.env, program.quiet,
                    program.output);
    for (int i = 0;; ++i) {
        auto status = testsupport::http(base_ + "/status", {.timeout_ms = 1000});
        if (status.status == 200) break;
        if (i > 100) throw std::runtime_error("WebKitWebDriver did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The driver starts the binary, not this process, so the environment and output reach the
    // program by way of the driver's own spawn above.
    nlohmann::json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"webkitgtk:browserOptions",
                                {{"binary", program.binary}, {"args", nlohmann::json::array()}}}}}}}};
    auto answer = call("POST", "/session", caps);
    if (!answer.contains("sessionId")) throw std::runtime_error("no session: " + answer.dump());
    session_ = answer["sessionId"].get<std::string>();
}

WebDriver::~WebDriver() {
    // The driver has to be alive to close the session, so this comes before the signal.
    if (!session_.empty())
        testsupport::http(base_ + "/session/" + session_, {.method = "DELETE", .timeout_ms = 10000});
    if (driver_ > 0) {
        ::kill(driver_, SIGTERM);
        // Exit statuses are never negative, so this means the driver outlived its 5 seconds.
        // SIGKILL cannot be caught, and the second wait reaps it.
        if (wait_exit(driver_, 5000) < 0) {
            ::kill(driver_, SIGKILL);
            wait_exit(driver_, 5000);
        }
    }
}

nlohmann::json WebDriver::call(const std::string& method, const std::string& path,
                               const nlohmann::json& body) {
    auto a = testsupport::http(base_ + path, {.method = method, .body = body.dump(), .timeout_ms = 60000});
    auto j = a.json();
    // A WebDriver answer wraps its result in "value", which may itself be null. An error comes
    // with another status, and its body goes into the exception.
    if (a.status != 200 || !j.is_object() || !j.contains("value"))
        throw std::runtime_error(method + " " + path + ": " + std::to_string(a.status) + " " + a.body +
                                 a.error);
    return j["value"];
}

nlohmann::json WebDriver::run_async(const std::string& script, const nlohmann::json& args) {
    return call("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

nlohmann::json WebDriver::run(const std::string& script, const nlohmann::json& args) {
    return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

std::string WebDriver::screenshot() {
    return call("GET", "/session/" + session_ + "/screenshot", nullptr).get<std::string>();
}

std::string WebDriver::element(const std::string& css) {
    auto found = call("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    // The WebDriver standard fixes this key for element references; at throws when it is missing.
    return found.at("element-6066-11e4-a52e-4f735466cecf").get<std::string>();
}

void WebDriver::send_keys(const std::string& element, const std::string& text) {
    call("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

void WebDriver::click(const std::string& element) {
    call("POST", "/session/" + session_ + "/element/" + element + "/click", nlohmann::json::object());
}

std::string command_output(const std::string& command) {
    std::string out;
    // The command's exit status is dropped, and a trailing newline stays in the text for the
    // caller to cut.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

nlohmann::json invoke_in_page(WebDriver& driver, const std::string& cmd, const nlohmann::json& args) {
    // Both ends of the promise call done, so a refused command comes back as data and not as a
    // script timeout. An undefined result becomes null because JSON would drop the "ok" key.
    static const char* script = R"JS(
const [cmd, args, done] = arguments;
import('./common/journal.js').then((m) => m.invoke(cmd, args)).then((v) => done({ ok: v === undefined ? null : v }),
  (e) => done({ err: String(e) }));
)JS";
    return driver.run_async(script, nlohmann::json::array({cmd, args}));
}

std::string test_channel_line(const std::string& channel, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The last byte stays zero from the initialisation, so the path is terminated; one that does
    // not fit is cut short.
    std::strncpy(a.sun_path, channel.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "no channel";
    }
    const std::string out = line + "\n";
    [[maybe_unused]] auto n = ::send(fd, out.data(), out.size(), 0);
    char buf[64] = {};
    // The reply is taken from a single read of at most 63 bytes; a peer that closes without a word
    // gives an empty string.
    const auto got = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : "";
}

}  // namespace drelt::shelltest
