/*
 * Builds throwaway directories and an environment for one copy of the program, starts it through
 * WebDriver and drives its page with scripts. SetUp only prepares; the test must call start()
 * before the page helpers, which use driver_ without checking it. A usual path is then sign_in,
 * messages sent over HTTP with send_as, open_chat and shot. The path from channel() ties these
 * together: the program gets it in its environment, and stop() and shot() ask for the process id
 * over it.
 */
#pragma once
// The real drelt under WebDriver, signed in to the test homeserver through its own page, with its panel
// shown and photographed: what the live feed tests share. The sign-in lives in the shared keyring, so
// these tests run alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "webdriver.hpp"

namespace drelt::shelltest::live {

using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

inline std::string output_of(const std::string& cmd) {
    std::string out;
    // The exit status is dropped, so a command that cannot start, fails or prints nothing gives an
    // empty string in each case. A trailing newline stays in and is the caller's to cut.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

inline void sh(const std::string& cmd) {
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// The sign-in lives in the shared keyring: cleared so that no other start restores it.
inline void forget_stored_session() {
    sh("secret-tool clear service drelt entry session >/dev/null 2>&1");
    sh("secret-tool clear service drelt entry db-key >/dev/null 2>&1");
}

// Any status but 200 comes back as an object with the key "failed", such as {"failed": 403,
// "body": "..."}, so callers test for that key.
inline json client_call(const ts::Account& who, const std::string& method, const std::string& path,
                 const json& body) {
    ts::HttpOptions o;
    o.method = method;
    o.body = body.dump();
    o.token = who.access_token;
    const auto got = ts::http(ts::homeserver() + path, o);
    return got.status == 200 ? got.json() : json{{"failed", got.status}, {"body", got.body}};
}

inline std::string send_as(const ts::Account& who, const std::string& room, const std::string& type,
                    const json& content) {
    // A homeserver takes a repeated transaction id for a resend and adds no new event. The process
    // id keeps runs apart and the counter keeps calls apart: in process 4242 the first two paths
    // end in card4242-1 and card4242-2.
    static int txn = 0;
    const std::string path = "/_matrix/client/v3/rooms/" + ts::url_escape(room) + "/send/" + type + "/card" +
                             std::to_string(::getpid()) + "-" + std::to_string(++txn);
    const json got = client_call(who, "PUT", path, content);
    EXPECT_FALSE(got.contains("failed")) << got.dump();
    return got.value("event_id", "");
}

class LivePanel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        const char* state = std::getenv("DRELT_TEST_STATE");
        base_ = state ? fs::path(state) : fs::temp_directory_path();
        home_ = base_ / ("panel-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "run");
        // The runtime directory must be open to its owner alone (mode 0700), as the XDG rules ask.
        fs::permissions(home_ / "run", fs::perms::owner_all);
        // channel() is built from home_, so home_ has to be set before this list.
        env_ = {"XDG_DATA_HOME=" + (home_ / "data").string(),
                "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                "DRELT_TEST_AUTOMATION=1",
                "DRELT_TEST_CHANNEL=" + channel(),
                "DRELT_HOMESERVER=" + ts::homeserver_tls(),
                "DRELT_CA_FILE=" + ts::test_ca()};
        forget_stored_session();
    }
    void TearDown() override {
        // The program has to be gone before its stored session is cleared and its directories are
        // removed.
        stop();
        forget_stored_session();
        fs::remove_all(home_);
    }

    // The shown panel must be gone before the next test looks for windows.
    void stop() {
        if (!driver_) return;
        // The running program itself is asked for its id, so this comes before the driver is let
        // go. An empty answer turns into 0.
        const pid_t pid = static_cast<pid_t>(std::atol(test_channel_line(channel(), "pid").c_str()));
        driver_.reset();
        // To kill(), 0 means the caller's whole process group and -1 nearly every process, so such
        // ids must not get past here.
        if (pid <= 0) return;
        // Signal 0 only asks whether the process exists. It gets about 3 seconds to leave by
        // itself, 3 more after SIGTERM, and then SIGKILL.
        for (int i = 0; i < 60 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (::kill(pid, SIGTERM) == 0)
            for (int i = 0; i < 60 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(pid, SIGKILL);
        for (int i = 0; i < 60 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
    std::string channel() const { return (home_ / "run" / "test.sock").string(); }

    void start() {
        driver_ = std::make_unique<WebDriver>(Program{DRELT_BINARY, env_, true});
        for (int i = 0; i < 200; ++i) {
            if (driver_->run(
                    "return !!window.__DRELT__ && document.documentElement.dataset.ready === '1';") == true)
                return;
            std::this_thread::sleep_for(50ms);
        }
        // A fatal failure only returns from start(), so the test that called it has to check for
        // the failure before it goes on.
        GTEST_FAIL() << "the page did not come up";
    }

    bool page_has(const std::string& script, int ms) {
        // The limit counts the pauses, not the time the scripts take. The script runs at least
        // once, even for 0 ms, and 11 times for 1000.
        for (int waited = 0; waited <= ms; waited += 100) {
            if (driver_->run(script) == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // A second start with --show asks the running copy to show its panel; then the window is taken.
    fs::path shot(const std::string& name) {
        const std::string pid = test_channel_line(channel(), "pid");
        std::string cmd = "env";
        // The second start gets the same directories and channel as the first, each entry in
        // quotes so that spaces survive the shell.
        for (const auto& e : env_) cmd += " '" + e + "'";
        sh(cmd + " " + DRELT_BINARY + " --show >/dev/null 2>&1");
        std::string id;
        for (int i = 0; i < 60 && id.empty(); ++i) {
            id = output_of("xdotool search --all --onlyvisible --pid " + pid.substr(0, pid.find('\n')) +
                           " --name '^Дрелт$' 2>/dev/null | head -n 1");
            if (id.empty()) std::this_thread::sleep_for(100ms);
        }
        // A newline left in the id would cut the import command below in two.
        if (!id.empty()) id = id.substr(0, id.find('\n'));
        EXPECT_FALSE(id.empty()) << "no visible panel window";
        // The window wide and the card slid in, as the page itself sees them; under load this takes a while.
        EXPECT_TRUE(
            page_has("const c = document.getElementById('card'); return window.innerWidth > 600 && "
                     "!c.hidden && !c.classList.contains('away');",
                     10000));
        std::this_thread::sleep_for(400ms);
        driver_->run_async(
            "const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(1)));");
        // Pictures go beside home_, not into it, so TearDown leaves them in place.
        const fs::path dir = base_ / "screenshots";
        fs::create_directories(dir);
        const fs::path file = dir / name;
        if (!id.empty()) sh("import -window " + id + " " + file.string());
        return file;
    }

    // Signs in through the page's login form; answers once a chat row shows `row_text`.
    bool sign_in(const ts::Account& me, const std::string& row_text) {
        if (!page_has("return !document.getElementById('login').hidden;", 20000)) return false;
        // Name and password travel as script arguments, so quotes in them cannot break the script.
        driver_->run(R"JS(
const [name, password] = arguments;
document.getElementById('user').value = name;
document.getElementById('password').value = password;
document.getElementById('loginBtn').click();
return null;
)JS",
                     json::array({me.localpart, me.password}));
        return page_has(
            "return [...document.querySelectorAll('#rooms .row')].some((r) => r.textContent.includes(" +
                json(row_text).dump() + "));",
            60000);
    }
    // What the page says when a sign-in does not get there.
    json page_status() {
        return driver_->run(
            "return [document.getElementById('status').textContent, "
            "document.getElementById('loginErr').textContent, "
            "[...document.querySelectorAll('#rooms .row')].map((r) => r.textContent)];");
    }
    void open_chat(const std::string& row_text) {
        // The row must already be listed, as after sign_in with the same text: otherwise find
        // gives undefined and the click throws.
        driver_->run("[...document.querySelectorAll('#rooms .row')].find((r) => r.textContent.includes(" +
                     json(row_text).dump() + ")).click(); return null;");
    }

    fs::path base_, home_;
    std::vector<std::string> env_;
    std::unique_ptr<WebDriver> driver_;
};

}  // namespace drelt::shelltest::live
