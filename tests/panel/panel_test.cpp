// The real drelt's panel window under the test display with openbox: shown by resting the cursor on the
// screen edge, dragged to the other side, hidden by focus loss unless held, sized by the page; and
// screenshots of its screens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "webdriver.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kInvoke = R"JS(
const [cmd, args, done] = arguments;
import('./common/journal.js').then((m) => m.invoke(cmd, args)).then((v) => done({ ok: v === undefined ? null : v }),
  (e) => done({ err: String(e) }));
)JS";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string output_of(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

void sh(const std::string& cmd) {
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The visible window of the process titled "Дрелт", if any.
std::optional<std::string> visible_panel(pid_t pid) {
    const std::string id = output_of("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                     " --name '^Дрелт$' 2>/dev/null | head -n 1");
    if (id.empty()) return std::nullopt;
    return id.substr(0, id.find('\n'));
}

Geometry geometry(const std::string& id) {
    const std::string info = output_of("xwininfo -id " + id);
    auto num = [&](const char* label) {
        std::smatch m;
        if (std::regex_search(info, m, std::regex(std::string(label) + R"(:\s+(-?\d+))")))
            return std::stoi(m[1]);
        return -1;
    };
    return {num("Absolute upper-left X"), num("Absolute upper-left Y"), num("Width"), num("Height")};
}

std::pair<int, int> screen_size() {
    const std::string s = output_of("xdotool getdisplaygeometry");
    int w = 0, h = 0;
    std::sscanf(s.c_str(), "%d %d", &w, &h);
    return {w, h};
}

namespace ts = drelt::testsupport;

// The stored sign-in lives in the shared keyring, not in the test's home: clear it so no other start
// restores it.
void forget_stored_session() {
    sh("secret-tool clear service drelt entry session >/dev/null 2>&1");
    sh("secret-tool clear service drelt entry db-key >/dev/null 2>&1");
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        const char* state = std::getenv("DRELT_TEST_STATE");
        base_ = state ? fs::path(state) : fs::temp_directory_path();
        // Short: the program's sockets live under it, and socket paths are short.
        home_ = base_ / ("panel-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
        fs::remove_all(home_);
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        sh("xdotool mousemove 640 512");
        start();
    }
    void TearDown() override { stop(); }

    void start() {
        channel_ = home_ / "run" / "test.sock";
        env_ = {"XDG_DATA_HOME=" + (home_ / "data").string(),
                "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                "DRELT_TEST_AUTOMATION=1",
                "DRELT_TEST_CHANNEL=" + channel_.string()};
        env_.insert(env_.end(), extra_env_.begin(), extra_env_.end());
        driver_ = std::make_unique<WebDriver>(Program{DRELT_BINARY, env_});
        for (int i = 0; i < 200; ++i) {
            if (driver_->run(
                    "return !!window.__DRELT__ && document.documentElement.dataset.ready === '1';") == true) {
                pid_ = static_cast<pid_t>(std::atol(test_line("pid").c_str()));
                if (pid_ <= 0) GTEST_FAIL() << "the test channel did not answer";
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        GTEST_FAIL() << "the page did not come up";
    }

    void stop() {
        if (!driver_) return;
        driver_.reset();
        if (pid_ <= 0) return;
        for (int i = 0; i < 60 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (::kill(pid_, SIGTERM) == 0)
            for (int i = 0; i < 60 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(pid_, SIGKILL);
        pid_ = -1;
    }

    json invoke(const std::string& cmd, const json& args = json::object()) {
        return driver_->run_async(kInvoke, json::array({cmd, args}));
    }

    std::string test_line(const std::string& line) { return test_channel_line(channel_.string(), line); }

    // Waits until the panel's visibility is as asked; answers its window id when visible.
    std::optional<std::string> wait_visible(bool visible, int ms = 3000) {
        for (int waited = 0; waited <= ms; waited += 50) {
            auto id = visible_panel(pid_);
            if (id.has_value() == visible) return id;
            std::this_thread::sleep_for(50ms);
        }
        return visible ? std::nullopt : visible_panel(pid_);
    }

    // Waits until the window stands where asked.
    Geometry wait_geometry(const std::string& id, int x, int width, int ms = 3000) {
        Geometry g;
        for (int waited = 0; waited <= ms; waited += 50) {
            g = geometry(id);
            if (g.x == x && g.width == width) break;
            std::this_thread::sleep_for(50ms);
        }
        return g;
    }

    // Rests the cursor on the outer edge until the panel shows; then moves it onto the panel.
    std::string show_from_edge(bool right) {
        const auto [w, h] = screen_size();
        const std::string away = std::to_string(right ? w - 170 : 170) + " " + std::to_string(h / 2);
        std::optional<std::string> id;
        // A rest is used once per arrival: one that came while the panel was still up (hiding after the
        // page's start, say) shows nothing, and the pointer must leave the edge and come back.
        for (int attempt = 0; attempt < 3 && !id; ++attempt) {
            sh("xdotool mousemove " + std::to_string(right ? w - 1 : 0) + " " + std::to_string(h / 2));
            id = wait_visible(true);
            sh("xdotool mousemove " + away);
            if (!id) std::this_thread::sleep_for(200ms);
        }
        if (!id) ADD_FAILURE() << "the panel did not show from the edge";
        return id.value_or("");
    }

    void pin() {
        driver_->run(
            "const p = document.getElementById('pin'); if (!p.classList.contains('on')) p.click(); return "
            "null;");
    }
    void unpin() {
        driver_->run(
            "const p = document.getElementById('pin'); if (p.classList.contains('on')) p.click(); return "
            "null;");
    }

    // Waits until the page drew what the script reports as true.
    bool page_has(const std::string& script, int ms = 4000) {
        for (int waited = 0; waited <= ms; waited += 50) {
            if (driver_->run(script) == true) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The real program against the test homeserver, with nothing stored from before, signed in through its
    // form as a user would type it; answers the shown panel's window id.
    std::string sign_in_through_form(const ts::Account& who, std::vector<std::string> more_env = {}) {
        stop();
        forget_stored_session();
        extra_env_ = {"DRELT_HOMESERVER=" + ts::homeserver_tls(), "DRELT_CA_FILE=" + ts::test_ca()};
        extra_env_.insert(extra_env_.end(), more_env.begin(), more_env.end());
        start();
        const std::string id = show_from_edge(true);
        if (id.empty()) return id;
        pin();
        if (!page_has("return !document.getElementById('enter').hidden;", 20000)) ADD_FAILURE() << "no login window";
        driver_->run("document.getElementById('toPass').click(); return null;");
        if (!page_has("return !document.getElementById('login').hidden;")) ADD_FAILURE() << "no login form";
        driver_->run(R"JS(
const [name, password] = arguments;
for (const [field, text] of [['user', name], ['password', password]]) {
  const el = document.getElementById(field);
  el.focus();
  el.value = text;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}
document.getElementById('loginBtn').click();
return null;
)JS",
                     json::array({who.localpart, who.password}));
        return id;
    }

    fs::path shot(const std::string& id, const std::string& name) {
        const fs::path dir = base_ / "screenshots";
        fs::create_directories(dir);
        const fs::path file = dir / name;
        // Two frames after the last change, so the webview has painted it.
        driver_->run_async(
            "const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(1)));");
        sh("import -window " + id + " " + file.string());
        return file;
    }

    fs::path base_, home_, channel_;
    std::vector<std::string> env_, extra_env_;
    std::unique_ptr<WebDriver> driver_;
    pid_t pid_ = -1;
    static inline int runs_ = 0;
};

}  // namespace

TEST_F(Panel, RestOnTheRightEdgeShowsItThereDragFlipsItLeftAndTheSideIsKept) {
    EXPECT_FALSE(visible_panel(pid_)) << "the panel is hidden at start";
    EXPECT_EQ(invoke("shown"), json({{"ok", false}}));
    const auto [w, h] = screen_size();

    const std::string id = show_from_edge(true);
    ASSERT_FALSE(id.empty());
    Geometry g = wait_geometry(id, w - 336, 336);
    EXPECT_EQ(g.x, w - 336);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(g.width, 336);
    EXPECT_EQ(g.height, h);
    EXPECT_EQ(invoke("shown"), json({{"ok", true}}));
    const std::string state = output_of("xprop -id " + id + " _NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    pin();

    // Drag by the clock to the left half and let go: the panel jumps to the left edge.
    const int cx = g.x + 168, cy = 70;
    sh("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1");
    for (int x = cx; x > 120; x -= 60) {
        sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(cy));
        std::this_thread::sleep_for(40ms);
    }
    sh("xdotool mousemove 120 " + std::to_string(cy));
    std::this_thread::sleep_for(200ms);
    sh("xdotool mouseup 1");
    g = wait_geometry(id, 0, 336);
    EXPECT_EQ(g.x, 0);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(g.height, h);
    const fs::path panel_json = home_ / "data" / "drelt" / "panel.json";
    for (int i = 0; i < 40 && read_file(panel_json).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_file(panel_json), R"({"side":"left"})");
    EXPECT_EQ(invoke("side"), json({{"ok", "left"}}));
    EXPECT_TRUE(page_has("return document.getElementById('panel').classList.contains('right') === false;"));

    // A restart keeps the side: the left edge shows it, the right one no longer does.
    stop();
    start();
    EXPECT_EQ(invoke("side"), json({{"ok", "left"}}));
    sh("xdotool mousemove " + std::to_string(w - 1) + " " + std::to_string(h / 2));
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(visible_panel(pid_)) << "the right edge no longer shows the panel";
    const std::string again = show_from_edge(false);
    ASSERT_FALSE(again.empty());
    g = wait_geometry(again, 0, 336);
    EXPECT_EQ(g.x, 0);
    EXPECT_EQ(g.width, 336);
}

TEST_F(Panel, FocusLossHidesItUnlessHeld) {
    const pid_t other =
        spawn({"xmessage", "-name", "drelt-other", "-geometry", "+400+400", "другое окно"}, {}, true);
    std::string other_id;
    for (int i = 0; i < 100 && other_id.empty(); ++i) {
        other_id =
            output_of("xdotool search --onlyvisible --classname '^drelt-other$' 2>/dev/null | head -n 1");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(other_id.empty()) << "xmessage did not show";
    other_id = other_id.substr(0, other_id.find('\n'));

    std::string id = show_from_edge(true);
    ASSERT_FALSE(id.empty());
    pin();
    ASSERT_TRUE(page_has("return document.getElementById('pin').title === 'Открепить панель';"));
    sh("xdotool windowactivate --sync " + other_id);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(visible_panel(pid_)) << "a held panel stays when it loses the focus";

    unpin();
    sh("xdotool windowactivate --sync " + id);
    std::this_thread::sleep_for(200ms);
    sh("xdotool windowactivate --sync " + other_id);
    EXPECT_FALSE(wait_visible(false)) << "without the hold, losing the focus hides the panel";
    EXPECT_EQ(invoke("shown"), json({{"ok", false}}));
    ::kill(other, SIGTERM);
    wait_exit(other, 2000);
}

TEST_F(Panel, PageWidthsReachTheWindow) {
    const std::string id = show_from_edge(true);
    ASSERT_FALSE(id.empty());
    pin();
    const int w = screen_size().first;
    EXPECT_EQ(invoke("set_wide", {{"wide", true}}), json({{"ok", nullptr}}));
    EXPECT_EQ(wait_geometry(id, w - 782, 782).width, 782);
    EXPECT_EQ(invoke("panel_widths", {{"narrow", 316}, {"wide", 762}}), json({{"ok", nullptr}}));
    Geometry g = wait_geometry(id, w - 762, 762);
    EXPECT_EQ(g.x, w - 762);
    EXPECT_EQ(g.width, 762);
    EXPECT_EQ(invoke("set_wide", {{"wide", false}}), json({{"ok", nullptr}}));
    EXPECT_EQ(wait_geometry(id, w - 316, 316).width, 316);
    // Out-of-range widths are clamped, never taken as they are.
    EXPECT_EQ(invoke("panel_widths", {{"narrow", 10}, {"wide", 10}}), json({{"ok", nullptr}}));
    EXPECT_EQ(wait_geometry(id, w - 296, 296).width, 296);
}

TEST_F(Panel, ScreenshotsOfTheLoginScreenAndTheChatList) {
    const std::string id = show_from_edge(true);
    ASSERT_FALSE(id.empty());
    pin();

    ASSERT_EQ(test_line(R"(state {"phase":"login","error":""})"), "ok\n");
    ASSERT_TRUE(page_has("return !document.getElementById('enter').hidden;"));
    driver_->run("document.getElementById('toPass').click(); return null;");
    ASSERT_TRUE(page_has("return !document.getElementById('login').hidden;"));
    EXPECT_EQ(driver_->run("return document.getElementById('status').textContent;"), "Нужен вход");
    std::this_thread::sleep_for(300ms);
    const fs::path login = shot(id, "panel-login.png");
    EXPECT_TRUE(fs::exists(login));

    // A failed sign-in stands under the form; the password never reaches the page's journal.
    auto answer = driver_->run_async(R"JS(
const done = arguments[0];
document.getElementById('user').value = 'alice';
document.getElementById('password').value = 'секрет-7781';
document.getElementById('login').requestSubmit();
const wait = () => document.getElementById('loginErr').textContent ? done(document.getElementById('loginErr').textContent)
  : setTimeout(wait, 50);
wait();
)JS");
    EXPECT_TRUE(answer.is_string() && !answer.get<std::string>().empty());
    EXPECT_EQ(driver_->run("return document.getElementById('password').value;"), "секрет-7781")
        << "a failed sign-in keeps the password for another try";
    const std::string journal = read_file(home_ / "data" / "drelt" / "journal" / "journal.log");
    EXPECT_EQ(journal.find("секрет-7781"), std::string::npos);

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json rooms = json::array({
        {{"id", "!a:localhost"},
         {"name", "Мария Соколова"},
         {"dm", true},
         {"unread", 2},
         {"last", "Созвонимся вечером?"},
         {"ts", now - 120000},
         {"tick", 0}},
        {{"id", "!b:localhost"},
         {"name", "Дача"},
         {"dm", false},
         {"unread", 0},
         {"last", "Папа: забор покрасили"},
         {"ts", now - 3600000},
         {"tick", 2}},
        {{"id", "!c:localhost"},
         {"name", "Илья"},
         {"dm", true},
         {"unread", 0},
         {"last", "Спасибо, получил"},
         {"ts", now - 90000000},
         {"tick", 1}},
        {{"id", "!d:localhost"},
         {"name", "Работа — команда"},
         {"dm", false},
         {"unread", 14},
         {"last", "Олег: релиз в четверг"},
         {"ts", now - 200000000},
         {"tick", 0}},
        {{"id", "!e:localhost"},
         {"name", "Избранное"},
         {"dm", true},
         {"unread", 0},
         {"last", "Список покупок на выходные"},
         {"ts", now - 400000000},
         {"tick", 0}},
    });
    ASSERT_EQ(test_line("state " + json({{"phase", "ready"}, {"rooms", rooms}}).dump()), "ok\n");
    ASSERT_TRUE(page_has("return document.querySelectorAll('#rooms .row').length === 5;"));
    EXPECT_EQ(driver_->run("return document.getElementById('login').hidden;"), true);
    EXPECT_EQ(driver_->run("return document.getElementById('status').textContent;"), "");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(shot(id, "panel-chats.png")));
}

TEST_F(Panel, WebviewMenuOnlyOnTextFieldsAndItDoesNotHideThePanel) {
    const std::string id = show_from_edge(true);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(test_line(R"(state {"phase":"login"})"), "ok\n");
    ASSERT_TRUE(page_has("return !document.getElementById('enter').hidden;"));
    driver_->run("document.getElementById('toPass').click(); return null;");
    ASSERT_TRUE(page_has("return !document.getElementById('login').hidden;"));
    const Geometry g = geometry(id);
    // Visible windows of the program besides the panel: the webview's popup menu.
    auto menus = [&] {
        const std::string out = output_of("xdotool search --onlyvisible --name '^Дрелт$' 2>/dev/null");
        return static_cast<int>(std::count(out.begin(), out.end(), '\n')) - 1;
    };
    ASSERT_EQ(menus(), 0);

    // Elsewhere in the page: the page's own menus, never the webview's.
    const auto field = driver_->run(
        "const r = document.getElementById('user').getBoundingClientRect(); return [r.x + 20, r.y + r.height "
        "/ 2];");
    const int fx = g.x + field[0].get<int>(), fy = g.y + field[1].get<int>();
    sh("xdotool mousemove " + std::to_string(g.x + 160) + " " + std::to_string(g.y + 900) + " click 3");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(menus(), 0) << "no webview menu outside text fields";

    // On a text field the copy-and-paste menu opens and its focus does not hide the panel.
    sh("xdotool mousemove " + std::to_string(fx) + " " + std::to_string(fy) + " click 1");
    std::this_thread::sleep_for(200ms);
    sh("xdotool click 3");
    bool opened = false;
    for (int i = 0; i < 40 && !opened; ++i) {
        opened = menus() >= 1;
        if (!opened) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(opened) << "the webview's menu opens on a text field";
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(visible_panel(pid_)) << "the menu's focus does not hide the panel";
    sh("xdotool key Escape");
}

// A dragged column edge and a tab choice are kept in prefs.json and are there again after a restart.
TEST_F(Panel, SizesAndTabsSurviveARestart) {
    std::string id = show_from_edge(true);
    ASSERT_FALSE(id.empty());
    pin();
    const json edge = driver_->run(R"JS(
const r = document.querySelector('#list > .edge.w').getBoundingClientRect();
return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];)JS");
    const Geometry g = geometry(id);
    const int x = g.x + edge[0].get<int>(), y = g.y + edge[1].get<int>();
    // The panel stands at the right edge: its column's free side is the left one, and left makes it wider.
    // The window widens to the widest column at the press and holds still until the release; the pointer
    // moves on once it has.
    sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
    EXPECT_TRUE(page_has("return window.innerWidth === 496;"));
    for (int step = 1; step <= 4; ++step) {
        sh("xdotool mousemove " + std::to_string(x - 5 * step) + " " + std::to_string(y));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(page_has("return getComputedStyle(document.documentElement).getPropertyValue('--colW').trim() === "
                         "'340px';"));
    sh("xdotool mouseup 1");
    const fs::path prefs = home_ / "data" / "drelt" / "prefs.json";
    json stored;
    for (int i = 0; i < 60 && !stored.contains("size"); ++i) {
        stored = json::parse(read_file(prefs), nullptr, false);
        if (!stored.contains("size")) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(stored.contains("size")) << read_file(prefs);
    const int width = stored["size"]["colW"].get<int>();
    EXPECT_EQ(width, 340);
    EXPECT_EQ(invoke("set_pref", {{"key", "tabs"}, {"value", {{"off", {"shop"}}, {"order", json::array()}}}}),
              json({{"ok", nullptr}}));

    stop();
    start();
    EXPECT_TRUE(
        page_has("return getComputedStyle(document.documentElement).getPropertyValue('--colW').trim() === '" +
                 std::to_string(width) + "px';"));
    EXPECT_TRUE(
        page_has("return document.querySelector('[data-tab=\"shop\"]').hidden === true && "
                 "document.querySelector('[data-tab=\"tasks\"]').hidden === false;"));
    id = show_from_edge(true);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_geometry(id, screen_size().first - (width + 16), width + 16).width, width + 16);
    EXPECT_NE(read_file(home_ / "data" / "drelt" / "journal" / "journal.log")
                  .find("размеры: colW " + std::to_string(width)),
              std::string::npos);
}

TEST_F(Panel, InputRegionFollowsThePage) {
    const std::string id = show_from_edge(true);
    ASSERT_FALSE(id.empty());
    pin();
    EXPECT_NE(output_of("xwininfo -shape -id " + id).find("No window shape defined"), std::string::npos);
    // One small rectangle, widened by 36 on every side: only the top-left corner of the window is left.
    EXPECT_EQ(invoke("panel_input", {{"rects", json::array({json::array({0, 0, 10, 10})})}}),
              json({{"ok", nullptr}}));
    std::string shape;
    for (int i = 0; i < 40; ++i) {
        shape = output_of("xwininfo -shape -id " + id);
        if (shape.find("No window shape defined") == std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(shape.find("No window shape defined"), std::string::npos) << shape;
    // The region (-36, -36)-(46, 46), cut to the window.
    EXPECT_NE(shape.find("Window shape extents:  46x46+0+0"), std::string::npos) << shape;
    EXPECT_EQ(invoke("panel_input", {{"rects", nullptr}}), json({{"ok", nullptr}}));
    for (int i = 0; i < 40; ++i) {
        shape = output_of("xwininfo -shape -id " + id);
        if (shape.find("No window shape defined") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(shape.find("No window shape defined"), std::string::npos) << shape;
}

TEST_F(Panel, ScreenshotOfTheChatListAfterSigningInThroughTheForm) {
    const auto me = ts::register_user("pl");
    const auto bob = ts::register_user("plbob");
    ts::Peer phone("panel-bob");
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string dm =
        phone.must({{"cmd", "create_room"}, {"invite", {me.user_id}}, {"is_direct", true}})["room_id"];
    const std::string group =
        phone.must({{"cmd", "create_room"}, {"name", "Дача у озера"}, {"invite", {me.user_id}}})["room_id"];
    ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(dm), json::object())
                     .contains("failed"));
    ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(group), json::object())
                     .contains("failed"));
    ASSERT_FALSE(ts::client_call(me, "PUT",
                             "/_matrix/client/v3/user/" + ts::url_escape(me.user_id) + "/account_data/m.direct",
                             json{{bob.user_id, {dm}}})
                     .contains("failed"));
    phone.must({{"cmd", "send_text"}, {"room", dm}, {"body", "Привет! Ты дома?"}});
    phone.must({{"cmd", "send_text"}, {"room", dm}, {"body", "Созвонимся вечером"}});
    phone.must({{"cmd", "send_text"}, {"room", group}, {"body", "Забор покрасили"}});

    const std::string id = sign_in_through_form(me);
    ASSERT_FALSE(id.empty());

    const std::string rows_script = R"JS(
const rows = [...document.querySelectorAll('#rooms .row')].map((r) => [r.querySelector('.rowName').textContent,
  r.querySelector('.rowLast').textContent]);
return rows;
)JS";
    const bool drawn = page_has(R"JS(
const status = document.getElementById('status').textContent;
const rows = [...document.querySelectorAll('#rooms .row')].map((r) => r.textContent);
return document.getElementById('login').hidden && !document.getElementById('rooms').hidden &&
  rows.some((t) => t.includes('Созвонимся вечером')) && rows.some((t) => t.includes('Забор покрасили'));
)JS",
                                60000);
    const json rows = driver_->run(rows_script);
    EXPECT_TRUE(drawn) << "rows: " << rows.dump()
                       << " status: " << driver_->run("return document.getElementById('status').textContent;");
    auto row_of = [&](const std::string& name) -> json {
        for (const auto& r : rows)
            if (r[0] == name) return r;
        return nullptr;
    };
    EXPECT_EQ(row_of("Дача у озера"), json::array({"Дача у озера", "Забор покрасили"})) << rows.dump();
    EXPECT_EQ(row_of(bob.localpart), json::array({bob.localpart, "Созвонимся вечером"})) << rows.dump();
    EXPECT_EQ(driver_->run("return document.getElementById('password').value;"), "")
        << "no password left in the hidden form";
    const std::string journal = read_file(home_ / "data" / "drelt" / "journal" / "journal.log");
    EXPECT_EQ(journal.find(me.password), std::string::npos);

    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(shot(id, "panel-chats-live.png")));
    stop();
    forget_stored_session();
}

namespace {

// The popup's window of the process, if one is on screen.
std::optional<std::string> visible_popup(pid_t pid) {
    const std::string id = output_of("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                     " --name '^Входящий звонок$' 2>/dev/null | head -n 1");
    if (id.empty()) return std::nullopt;
    return id.substr(0, id.find('\n'));
}

// A ring the core reports while the panel is hidden stands in the popup at the panel's edge, vertically
// centred, and rings in the panel's page too; showing the panel takes it back to the clock (the popup
// closes), and declining ends it everywhere. The program is signed in and the ring's room is one it has:
// a ring the core cannot follow would end at once.
TEST_F(Panel, RingInThePopupWhileHiddenAndBackAtTheClock) {
    const auto me = ts::register_user("plring");
    const json made = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"name", "Созвон"}});
    ASSERT_TRUE(made.contains("room_id")) << made.dump();
    const std::string room = made["room_id"];
    ASSERT_FALSE(sign_in_through_form(me, {"DRELT_TEST_AUDIO_SINK=fakesink"}).empty());
    // The session runs with its sync, as when a ring comes through it (a new account is asked for its key
    // meanwhile). The first screen shows the room before the first answer is stored, and a ring in a room
    // the store does not know yet ends at once: the saved messages' row comes only after it.
    ASSERT_TRUE(page_has(
        "const rows = [...document.querySelectorAll('#rooms .row')].map((r) => r.textContent);"
        "return rows.some((t) => t.includes('Созвон')) && rows.some((t) => t.includes('Избранное'));",
        60000))
        << "the room never reached the chat list; status: "
        << driver_->run("return document.getElementById('status').textContent;") << " rows: "
        << driver_->run("return [...document.querySelectorAll('#rooms .row')].map((r) => r.textContent);");
    unpin();
    invoke("hide");
    ASSERT_FALSE(wait_visible(false));
    ASSERT_EQ(test_line(R"(emit call_in {"room":")" + room +
                        R"(","event":"$ring","title":"Аня <b>К</b>","video":true,"ring":true,"left":30000})"),
              "ok\n");
    std::optional<std::string> popup;
    for (int i = 0; i < 100 && !popup; ++i) {
        popup = visible_popup(pid_);
        if (!popup) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(popup) << "no popup";
    const auto [w, h] = screen_size();
    Geometry g;
    for (int i = 0; i < 60; ++i) {
        g = geometry(*popup);
        if (g.width == 220 && g.x == w - 232) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(g.x, w - 232);
    EXPECT_EQ(g.y, (h - 196) / 2);
    EXPECT_EQ(g.width, 220);
    EXPECT_EQ(g.height, 196);
    // The popup's page asked for the ring (its invoke journals the command), then painted it.
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i) {
        asked = read_file(home_ / "data" / "drelt" / "journal" / "journal.log").find("команда ring_info") != std::string::npos;
        if (!asked) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(asked) << "the popup's page never asked for the ring";
    std::this_thread::sleep_for(300ms);
    fs::create_directories(base_ / "screenshots");
    // From the screen: the popup's own window has an alpha channel that reads as black.
    sh("import -window root -crop 220x196+" + std::to_string(g.x) + "+" + std::to_string(g.y) + " +repage " +
       (base_ / "screenshots" / "ring-popup.png").string());
    EXPECT_EQ(invoke("ring_info"), json::parse(R"({"ok":{"title":"Аня <b>К</b>","video":true}})"));

    // A second ring meanwhile is a missed call: still one popup.
    ASSERT_EQ(test_line(R"(emit call_in {"room":"!s:x","event":"$f","ring":true,"left":30000})"), "ok\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(output_of("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) +
                        " --name '^Входящий звонок$' 2>/dev/null | wc -l"),
              "1\n");

    show_from_edge(true);
    bool gone = false;
    for (int i = 0; i < 60 && !gone; ++i) {
        gone = !visible_popup(pid_);
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the popup stays while the panel shows the ring";
    EXPECT_EQ(invoke("ring_info")["ok"]["title"], "Аня <b>К</b>") << "the ring goes on at the clock";

    // Declining ends the ring on this computer whatever follows; the room holds no such notification, so
    // nothing is sent.
    EXPECT_EQ(invoke("ring_decline"), json({{"err", "Отказ не ушёл."}}));
    EXPECT_EQ(invoke("ring_info"), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("ring_decline"), json({{"ok", nullptr}}));
    stop();
    forget_stored_session();
}

}  // namespace
