#pragma once
// The real drelt with its own folders, signed in from its page to a test homeserver and driven through
// WebKitWebDriver; stopped, it can be started again on the same folders, as a user restarts the program.
// Its session lives in the shared keyring, so tests that use it run alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "webdriver.hpp"

namespace drelt::shelltest {

class LivePage {
public:
    // `homeserver` is what the program talks to (the homeserver's TLS address, or a proxy in front of it);
    // `extra` adds NAME=value pairs to the program's environment.
    LivePage(const std::string& name, const std::string& homeserver, const std::vector<std::string>& extra = {}) {
        const char* state = std::getenv("DRELT_TEST_STATE");
        base_ = state ? std::filesystem::path(state) : std::filesystem::temp_directory_path();
        home_ = base_ / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_ / "run");
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
        env_ = {"XDG_DATA_HOME=" + (home_ / "data").string(),
                "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                "DRELT_TEST_AUTOMATION=1",
                "DRELT_TEST_CHANNEL=" + channel(),
                "DRELT_HOMESERVER=" + homeserver,
                "DRELT_CA_FILE=" + testsupport::test_ca()};
        env_.insert(env_.end(), extra.begin(), extra.end());
        forget_session();
    }
    ~LivePage() {
        stop();
        forget_session();
        std::filesystem::remove_all(home_);
    }
    LivePage(const LivePage&) = delete;
    LivePage& operator=(const LivePage&) = delete;

    WebDriver& page() { return *driver_; }
    // One more "NAME=value" for the program's environment; before start.
    void add_env(std::string entry) { env_.push_back(std::move(entry)); }
    // The program's standard output and error (and the driver's) appended to this file; before start.
    void capture_output(std::filesystem::path file) { output_ = std::move(file); }
    std::filesystem::path data() const { return home_ / "data" / "drelt"; }
    // The program's own home: its XDG folders live below it, and a test may put files there.
    const std::filesystem::path& home() const { return home_; }
    // The run's folder (screenshots go below it) and the program's environment.
    const std::filesystem::path& base() const { return base_; }
    const std::vector<std::string>& env() const { return env_; }
    // The running program's pid as its test channel tells it.
    std::string pid_text() const { return test_channel_line(channel(), "pid"); }
    // What the program's test channel answers to the line.
    std::string channel_line(const std::string& line) const { return test_channel_line(channel(), line); }

    // Starts the program and waits for its page; false when it did not come up.
    bool start() {
        driver_ = std::make_unique<WebDriver>(Program{DRELT_BINARY, env_, output_.empty(), output_.string()});
        return has("return !!window.__DRELT__ && document.documentElement.dataset.ready === '1';", 10000);
    }

    // Ends the program and waits until it is gone, so that its session and windows are let go.
    void stop() {
        using namespace std::chrono_literals;
        if (!driver_) return;
        const pid_t pid = static_cast<pid_t>(std::atol(pid_text().c_str()));
        driver_.reset();
        if (pid <= 0) return;
        for (int i = 0; i < 60 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (::kill(pid, SIGTERM) == 0)
            for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(pid, SIGKILL);
        for (int i = 0; i < 60 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }

    // Whether the script answers true within `ms`.
    bool has(const std::string& script, int ms, const nlohmann::json& args = nlohmann::json::array()) {
        using namespace std::chrono_literals;
        for (int waited = 0; waited <= ms; waited += 100) {
            if (driver_->run(script, args) == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Signs in through the name-and-password form (the login window opens on the QR code); true once the
    // chat list shows a row with this text.
    bool sign_in(const testsupport::Account& who, const std::string& row_text) {
        if (!has("return !document.getElementById('enter').hidden;", 20000)) return false;
        driver_->run("document.getElementById('toPass').click(); return null;");
        if (!has("return !document.getElementById('login').hidden;", 5000)) return false;
        driver_->run(R"JS(
const [name, password] = arguments;
document.getElementById('user').value = name;
document.getElementById('password').value = password;
document.getElementById('loginBtn').click();
return null;
)JS",
                     nlohmann::json::array({who.localpart, who.password}));
        return shows_row(row_text, 60000);
    }

    bool shows_row(const std::string& text, int ms) {
        return has("return [...document.querySelectorAll('#rooms .row')].some((r) => r.textContent.includes(arguments[0]));",
                   ms, nlohmann::json::array({text}));
    }

    // Opens the chat whose row holds the text; true once the card shows it, with a message in its feed
    // unless `empty` allows none.
    bool open_row(const std::string& text, bool empty = false) {
        driver_->run("[...document.querySelectorAll('#rooms .row')].find((r) => r.textContent.includes(arguments[0]))"
                     ".click(); return null;",
                     nlohmann::json::array({text}));
        return has("return !document.getElementById('card').hidden && "
                   "document.getElementById('cardName').textContent.includes(arguments[0]) && "
                   "(arguments[1] || !!document.querySelector('#feed .msgRow'));",
                   30000, nlohmann::json::array({text, empty}));
    }

    // A second start with --show asks the running copy to show its panel; then the window is taken into the
    // run's screenshots folder, once the card of that id has slid in (none: the column alone).
    std::filesystem::path shot(const std::string& name, const std::string& card = "card") {
        using namespace std::chrono_literals;
        // With no card open the panel hides itself after a short rest (1.8 s without pointer, keys or focus
        // changes), and a hidden page paints no frames: under load the wait for two frames below outlasted
        // the rest, then the page's script limit. So the page is kept from resting until the picture is
        // taken, by a focus change every 200 ms that only the document hears (no element, no menu, no pin
        // sees it, so what is pictured stays as it was).
        driver_->run("clearInterval(window.__drelt_shot); window.__drelt_shot = setInterval(() => "
                     "document.dispatchEvent(new FocusEvent('focusin')), 200); return null;");
        const std::string pid = pid_text();
        std::string cmd = "env";
        for (const auto& e : env_) cmd += " '" + e + "'";
        sh(cmd + " " + DRELT_BINARY + " --show >/dev/null 2>&1");
        std::string id;
        for (int i = 0; i < 60 && id.empty(); ++i) {
            id = output_of("xdotool search --all --onlyvisible --pid " + pid.substr(0, pid.find('\n')) +
                           " --name '^Дрелт$' 2>/dev/null | head -n 1");
            if (id.empty()) std::this_thread::sleep_for(100ms);
        }
        if (!id.empty()) id = id.substr(0, id.find('\n'));
        EXPECT_FALSE(id.empty()) << "no visible panel window";
        // The window wide and the card slid in, as the page itself sees them; under load this takes a while.
        if (!card.empty()) {
            EXPECT_TRUE(has("const c = document.getElementById(arguments[0]); return window.innerWidth > 600 && "
                            "!c.hidden && !c.classList.contains('away');",
                            10000, nlohmann::json::array({card})));
        }
        std::this_thread::sleep_for(400ms);
        driver_->run_async("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(1)));");
        const std::filesystem::path dir = base_ / "screenshots";
        std::filesystem::create_directories(dir);
        const std::filesystem::path file = dir / name;
        if (!id.empty()) sh("import -window " + id + " " + file.string());
        driver_->run("clearInterval(window.__drelt_shot); return null;");
        return file;
    }

    // What a shell command prints; the command's own result is not looked at.
    static std::string output_of(const std::string& cmd) {
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    static void sh(const std::string& cmd) { [[maybe_unused]] int rc = std::system(cmd.c_str()); }

private:
    std::string channel() const { return (home_ / "run" / "test.sock").string(); }
    static void forget_session() {
        [[maybe_unused]] int a = std::system("secret-tool clear service drelt entry session >/dev/null 2>&1");
        [[maybe_unused]] int b = std::system("secret-tool clear service drelt entry db-key >/dev/null 2>&1");
    }

    std::filesystem::path output_;
    std::filesystem::path base_, home_;
    std::vector<std::string> env_;
    std::unique_ptr<WebDriver> driver_;
};

}  // namespace drelt::shelltest
