// The page session against the real chromium: interception, MIME types and the folder's limits as the
// page itself sees them, and the journal line of a refused permission.
#include "page.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "browser.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using callwin_test::write_file;
using devtools::json;

// Every test gets its own browser process, profile folder and page session. Browser events are
// read on the test's own thread, so a test that waits for something the browser reports has to go
// through pump_until.
class RealChromium : public testing::Test {
protected:
    void SetUp() override {
        // A missing display is a failure, not a skip. GTEST_FAIL also returns, so nothing is
        // launched.
        if (auto why = callwin_test::missing_display(); !why.empty()) GTEST_FAIL() << why;
        root_ = scratch_.path() / "root";
        // The title is unique so that a search for the window on the display cannot find one left
        // by another run.
        title_ = callwin_test::unique_title("served by interception");
        write_file(root_ / "element-call/index.html",
                   "<!doctype html><html><head><title>" + title_ +
                       "</title><script type=\"module\" "
                       "src=\"./assets/app.js\"></script></head><body>call</body></html>");
        // These 22 bytes, newline included, are the length that the fetch test expects; a change
        // here must be matched there.
        write_file(root_ / "element-call/assets/app.js", "window.appRan = true;\n");
        write_file(root_ / "element-call/assets/big.bin", std::string(3 << 20, 'b'));
        write_file(
            root_ / "element-call/assets/worker.js",
            "fetch('/element-call/assets/greeting.txt').then(async (r) => postMessage([r.status, await "
            "r.text()]), () => postMessage('fetch failed'));\n");
        write_file(root_ / "element-call/assets/greeting.txt", "hello from the folder");
        write_file(root_ / "element-call/sw.js", "self.addEventListener('fetch', () => {});\n");
        // This file lies next to the root, and the link inside the page folder points at it. The
        // fetch test tries to reach it through the link and through encoded dots and expects 404
        // both times.
        write_file(scratch_.path() / "outside.txt", "outside");
        std::filesystem::create_symlink(scratch_.path() / "outside.txt", root_ / "element-call/out.txt");

        const char* path = std::getenv("PATH");
        auto program = browser::find_chromium("", path ? path : "");
        ASSERT_TRUE(program) << program.error();
        // The last value tells the launcher whether the tests run as root, where Chromium refuses
        // to start with its sandbox on.
        auto b = browser::launch_browser(
            {*program, scratch_.path() / "webview", "data:text/html,", geteuid() == 0});
        ASSERT_TRUE(b) << b.error();
        // Stored before anything else can fail, because TearDown runs even after a failed SetUp
        // and needs the pid to end the process.
        browser_ = *b;
        client_ = std::make_unique<devtools::Client>(b->to_browser, b->from_browser, 15s);
        page_ = std::make_unique<win::CallPage>(
            *client_, win::CallAssetState{root_.string(), "{\"config\":true}"},
            win::normalize_scheme_url("drelt-call://call/element-call/index.html#?roomId=!r:x"),
            win::PageHooks{[this] { ++loads_; }, [this](const std::string& why) { failure_ = why; },
                           [this](const std::string& line) { logs_.push_back(line); }});
        // The handler has to be in place before start(), so that the events the start brings about
        // reach the page session.
        client_->on_event([this](const devtools::Event& e) { page_->handle(e); });
        page_->start();
        // A reported failure ends the wait at once instead of using up the 30 seconds; the check
        // that follows then prints its reason.
        ASSERT_TRUE(pump_until([this] { return loads_ > 0 || !failure_.empty(); }, 30s))
            << "the page never loaded";
        ASSERT_EQ(failure_, "");
    }

    // A pid that is not positive means no browser was started. Otherwise the browser is asked to
    // close and has 10 seconds to do so; after that it is killed, and the wait collects its exit
    // status so that no zombie process remains.
    void TearDown() override {
        if (browser_.pid <= 0) return;
        if (client_) client_->send("Browser.close");
        if (!callwin_test::wait_until([this] { return browser::reap_browser(browser_.pid).has_value(); },
                                      10s)) {
            browser::kill_browser(browser_.pid);
            browser::wait_browser(browser_.pid);
        }
    }

    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left. Each poll lasts at most 100 ms, which keeps the deadline and the expiry of
    // pending calls in view while the browser is silent. A closed connection also ends the loop
    // with false.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
        const auto until = callwin_test::Clock::now() + wait;
        while (!done()) {
            if (callwin_test::Clock::now() >= until || client_->ended()) return false;
            pollfd p{client_->read_fd(), POLLIN, 0};
            if (poll(&p, 1, 100) > 0) (void)client_->read_available();
            client_->expire(callwin_test::Clock::now());
        }
        return true;
    }

    // The value of a script run in the page, promises awaited.
    json evaluate(const std::string& script) {
        // Errors come back as JSON objects instead of stopping the test, so a failed comparison
        // prints the cause next to the expected value. A script whose result carries no value,
        // such as undefined, gives JSON null.
        auto a = client_->call("Runtime.evaluate",
                               {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}},
                               page_->session());
        if (!a) return json{{"failed", a.error()}};
        if (a->contains("exceptionDetails")) return json{{"threw", (*a)["exceptionDetails"]}};
        return (*a)["result"].value("value", json());
    }

    callwin_test::Scratch scratch_;
    std::filesystem::path root_;
    std::string title_;
    browser::Browser browser_;
    std::unique_ptr<devtools::Client> client_;
    // Declared after client_, and so destroyed before it, because the page session is built on
    // that client.
    std::unique_ptr<win::CallPage> page_;
    int loads_ = 0;
    std::string failure_;
    std::vector<std::string> logs_;
};

TEST_F(RealChromium, ThePageComesFromThePageFolderAtItsOwnOrigin) {
    EXPECT_EQ(evaluate("document.title"), title_);
    EXPECT_EQ(evaluate("location.href"), "https://drelt-call.call/element-call/index.html#?roomId=!r:x");
    EXPECT_EQ(evaluate("isSecureContext"), true);
    // A module script runs only when served with a script type.
    EXPECT_EQ(evaluate("window.appRan === true"), true);
    EXPECT_TRUE(callwin_test::has_window_titled(title_) ||
                callwin_test::wait_until([&] { return callwin_test::has_window_titled(title_); }, 10s))
        << "no window titled '" << title_ << "' on the display";
    // Granted for the page's origin before it loaded; chromium asks nobody later.
    EXPECT_EQ(logs_, (std::vector<std::string>{"разрешение дано: микрофон", "разрешение дано: камера"}));
    EXPECT_EQ(evaluate("Promise.all(['microphone','camera','geolocation','notifications'].map(n => "
                       "navigator.permissions.query({name:n}).then(s => s.state)))"),
              json({"granted", "granted", "denied", "denied"}));
    // typeof gives "undefined" for a name that does not exist instead of throwing, so this shows
    // that the page sees window.ipc but not the helper name.
    EXPECT_EQ(evaluate("typeof window.ipc.postMessage + ' ' + typeof window.__dreltIpc"), "function undefined");
}

// A refused kind is refused by chromium and named in the journal, once per request.
TEST_F(RealChromium, ARequestOfARefusedKindIsJournalled) {
    // The journal already holds the two lines about granted permissions from loading, so only what
    // follows them is compared.
    const auto before = logs_.size();
    // Not awaited: whether chromium answers at once or shows its own picker is its business.
    EXPECT_EQ(evaluate("navigator.mediaDevices.getDisplayMedia().catch(() => {}), 'asked'"), "asked");
    EXPECT_EQ(evaluate("Notification.requestPermission()"), "denied");
    EXPECT_EQ(evaluate("typeof window.__dreltAsk"), "undefined");
    const std::vector<std::string> want{"разрешение не дано: DisplayCapture",
                                        "разрешение не дано: Notifications"};
    EXPECT_TRUE(pump_until([&] { return logs_.size() >= before + want.size(); }, 10s));
    EXPECT_EQ(std::vector<std::string>(logs_.begin() + static_cast<std::ptrdiff_t>(before), logs_.end()),
              want);
}

TEST_F(RealChromium, RequestsGetTheFoldersAnswers) {
    const json got = evaluate(R"((async () => {
        const get = async (p) => { const r = await fetch(p); const b = await r.arrayBuffer();
                                   return [r.status, r.headers.get('content-type'), b.byteLength]; };
        return { js: await get('/element-call/assets/app.js'),
                 big: await get('/element-call/assets/big.bin'),
                 missing: await get('/element-call/missing.js'),
                 link: await get('/element-call/out.txt'),
                 encoded: await get('/element-call/%2e%2e/outside.txt'),
                 other: await get('/outside.txt'),
                 config: await (await fetch('/config.json')).text() };
    })())");
    EXPECT_EQ(got["js"], json({200, "text/javascript", 22}));
    EXPECT_EQ(got["big"], json({200, "application/octet-stream", 3 << 20}));
    EXPECT_EQ(got["missing"][0], 404);
    EXPECT_EQ(got["link"][0], 404);     // a link out of the folder
    EXPECT_EQ(got["encoded"][0], 404);  // chromium resolves the dots; the result lies outside the page folder
    EXPECT_EQ(got["other"][0], 404);
    // SetUp writes no config.json, so this answer comes from the configuration text handed to
    // CallPage.
    EXPECT_EQ(got["config"], "{\"config\":true}");
}

// A worker's own fetch has to be intercepted as well, not just requests made by the document.
// Registering a service worker also needs a secure context and a script MIME type, so "registered"
// confirms both.
TEST_F(RealChromium, WorkersAreServedFromTheFolderToo) {
    const json got = evaluate(R"((async () => {
        const w = new Worker('/element-call/assets/worker.js');
        const fromWorker = await new Promise((ok) => { w.onmessage = (e) => ok(e.data); w.onerror = () => ok('failed'); });
        const reg = await navigator.serviceWorker.register('/element-call/sw.js').then(() => 'registered', (e) => String(e));
        return { fromWorker, reg };
    })())");
    EXPECT_EQ(got["fromWorker"], json({200, "hello from the folder"}));
    EXPECT_EQ(got["reg"], "registered");
}

TEST_F(RealChromium, ScriptsRunInThePageWithoutWaiting) {
    const std::string changed = callwin_test::unique_title("changed by the host");
    // This call hands back no result to check, so the effect is observed from outside, through the
    // window title.
    page_->evaluate("document.title = '" + changed + "'");
    EXPECT_TRUE(pump_until([&] { return callwin_test::has_window_titled(changed); }, 10s));
}

TEST_F(RealChromium, AnUnknownCommandIsAnErrorValue) {
    auto a = client_->call("No.suchMethod");
    ASSERT_FALSE(a);
    // rfind with position 0 is a test for a prefix. The text after the colon comes from Chromium
    // and is left open.
    EXPECT_EQ(a.error().rfind("chromium отказал в No.suchMethod: ", 0), 0u) << a.error();
    // The client still works afterwards.
    auto v = client_->call("Browser.getVersion");
    ASSERT_TRUE(v) << v.error();
    EXPECT_NE((*v)["product"].get<std::string>().find("Chrome/"), std::string::npos);
}

}  // namespace
