#pragma once
// A test fixture around one real drelt on the test homeserver and the fake service, for tests that drive
// its page (through the core's commands and the page's own elements) and look at its panel window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live_page.hpp"

namespace drelt::shelltest {

class PageTest : public ::testing::Test {
protected:
    // `name` names the program's folder; `helpers` is page script put in front of every check.
    explicit PageTest(std::string name, std::string helpers = {})
        : name_(std::move(name)), helpers_(std::move(helpers)) {}

    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DRELT_TEST_FAKE"))
            GTEST_FAIL() << "needs the display, the homeserver and the fake service: run through scripts/test";
        live_ = std::make_unique<LivePage>(name_, testsupport::homeserver_tls(),
                                           std::vector<std::string>{"DRELT_SERVICE_URL=" + testsupport::fake_service()});
    }
    // The program must be gone before the next test reads the shared keyring: the page's end waits for it.
    void TearDown() override { live_.reset(); }

    void start_program() {
        ASSERT_TRUE(live_->start()) << "the page did not come up";
        pid_ = std::atol(live_->pid_text().c_str());
    }

    WebDriver& driver() { return live_->page(); }
    LivePage& live() { return *live_; }
    const std::filesystem::path& home() const { return live_->home(); }

    nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        static const char* kInvoke = R"JS(
const [cmd, args, done] = arguments;
import('./common/journal.js').then((m) => m.invoke(cmd, args)).then((v) => done({ ok: v === undefined ? null : v }),
  (e) => done({ err: String(e) }));
)JS";
        return driver().run_async(kInvoke, nlohmann::json::array({cmd, args}));
    }

    // Whether the script (without the helpers) answers true within `ms`, given these arguments.
    bool has(const std::string& script, int ms = 30000, const nlohmann::json& args = nlohmann::json::array()) {
        return live_->has(script, ms, args);
    }

    // The body of an async function run in the page, `args` its arguments: what it returns, or {err}
    // when it throws.
    nlohmann::json in_page(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
        return driver().run_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                                  "(async () => {" + script + "})().then(done, (e) => done({ err: String(e) }));",
                                  args);
    }

    // The program's journal as it stands.
    std::string journal() const { return read_all(live_->data() / "journal" / "journal.log"); }

    // The panel shown and pinned, then one picture per theme (`name`-dark.png, `name`-light.png) once the
    // card of that id has slid in (none: the column alone).
    void themed_shots(const std::string& name, const std::string& card) {
        driver().run("const p = document.getElementById('pin'); if (!p.classList.contains('on')) p.click(); return null;");
        for (const char* theme : {"dark", "light"}) {
            driver().run("if (arguments[0] === 'light') document.documentElement.dataset.theme = 'light';"
                         "else delete document.documentElement.dataset.theme; return null;",
                         nlohmann::json::array({theme}));
            live_->shot(name + "-" + theme + ".png", card);
        }
        driver().run("delete document.documentElement.dataset.theme; return null;");
    }

    static std::string read_all(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // How often `what` stands in the text.
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }

    // Whether the condition holds within the limit, looked at every 100 ms.
    template <class F>
    static bool eventually(F f, std::chrono::milliseconds limit) {
        using namespace std::chrono_literals;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return f();
    }

    bool page_has(const std::string& script, int ms) {
        using namespace std::chrono_literals;
        for (int waited = 0; waited <= ms; waited += 100) {
            if (driver().run(helpers_ + script) == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // A script that throws fails the check that ran it, naming the script.
    nlohmann::json js(const std::string& script) {
        try {
            return driver().run(helpers_ + script);
        } catch (const std::exception& e) {
            ADD_FAILURE() << script << ": " << e.what();
            return nullptr;
        }
    }

    void wait_listed(const std::vector<std::string>& rooms) {
        using namespace std::chrono_literals;
        for (int i = 0; i < 600; ++i) {
            nlohmann::json state = invoke("state");
            std::size_t found = 0;
            if (state.contains("ok") && state["ok"].is_object())
                for (const auto& row : state["ok"]["rooms"])
                    for (const auto& r : rooms)
                        if (row["id"] == r) ++found;
            if (found == rooms.size()) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the rooms did not reach the chat list";
    }

    // The panel window on screen (a hidden one paints nothing), held open while the test works. A second
    // start of the program brings the running one's panel forward; the pointer is left over the panel.
    std::string show_panel() {
        using namespace std::chrono_literals;
        const std::string pid = std::to_string(pid_);
        const std::string size = output_of("xdotool getdisplaygeometry");
        int w = 0, h = 0;
        std::sscanf(size.c_str(), "%d %d", &w, &h);
        std::string second = "env";
        for (const auto& e : live_->env()) second += " '" + e + "'";
        second += std::string(" ") + DRELT_BINARY + " --show >/dev/null 2>&1";
        std::string id;
        // Under load the page may take a while to come forward: ask again now and then.
        for (int i = 0; i < 200 && id.empty(); ++i) {
            if (i % 20 == 0) run_sh(second);
            id = output_of("xdotool search --all --onlyvisible --pid " + pid +
                           " --name '^Дрелт$' 2>/dev/null | head -n 1");
            if (id.empty()) std::this_thread::sleep_for(100ms);
        }
        run_sh("xdotool mousemove " + std::to_string(w - 170) + " " + std::to_string(h / 2));
        driver().run(
            "const p = document.getElementById('pin'); if (!p.classList.contains('on')) p.click(); return null;");
        return id.substr(0, id.find('\n'));
    }

    // The window's pixels into the run's screenshots folder, two frames after the page's last change.
    std::filesystem::path shot(const std::string& window, const std::string& name) {
        using namespace std::chrono_literals;
        const std::filesystem::path dir = live_->base() / "screenshots";
        std::filesystem::create_directories(dir);
        const std::filesystem::path file = dir / name;
        driver().run_async("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(1)));");
        // The window's pixels on the X server trail the page's frames a little.
        std::this_thread::sleep_for(1s);
        run_sh("import -window " + window + " '" + file.string() + "'");
        return file;
    }

    static std::string output_of(const std::string& cmd) { return LivePage::output_of(cmd); }
    static void run_sh(const std::string& cmd) { LivePage::sh(cmd); }

    long pid_ = -1;

private:
    std::string name_, helpers_;
    std::unique_ptr<LivePage> live_;
};

}  // namespace drelt::shelltest
