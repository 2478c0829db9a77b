// The real drelt under headless Wayland compositors. Under sway (wlroots, with layer-shell) the panel is a
// layer surface at the chosen edge: what it asked for and what the compositor gave it are read from the
// program's own protocol log (WAYLAND_DEBUG), grim pictures the whole output, and what it copies is pasted
// by another client. Under weston (no layer-shell, like GNOME's compositor) it is a plain window that signs
// in all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

namespace {

constexpr int kScreenW = 1280, kScreenH = 1024;
// The sway output's background (tests/env/session), where nothing is drawn.
const std::string kBackground = "#2E4A62";
const std::string kHint =
    "Сочетание клавиш здесь не назначить: панель открывается значком в трее или командой drelt — её можно "
    "повесить на клавишу в настройках системы.";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points this process, and so the driver and the program it starts, at one compositor and no X display.
bool use_compositor(const char* variable) {
    const char* display = std::getenv(variable);
    if (!display || !*display) return false;
    ::unsetenv("DISPLAY");
    ::setenv("WAYLAND_DISPLAY", display, 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    return true;
}

// The layer surface as the protocol log last tells it: the anchors asked for (top 1, bottom 2, left 4,
// right 8) and the size the compositor configured.
struct Layer {
    int anchor = -1, width = -1, height = -1;
    bool operator==(const Layer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Layer& l) {
    return os << "{anchor " << l.anchor << ", " << l.width << "x" << l.height << "}";
}

Layer last_layer(const std::string& log) {
    Layer l;
    static const std::regex anchor(R"(-> zwlr_layer_surface_v1@\d+\.set_anchor\((\d+)\))");
    static const std::regex configure(R"(zwlr_layer_surface_v1@\d+\.configure\(\d+, (\d+), (\d+)\))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), anchor); it != std::sregex_iterator(); ++it)
        l.anchor = std::stoi((*it)[1]);
    for (auto it = std::sregex_iterator(log.begin(), log.end(), configure); it != std::sregex_iterator();
         ++it)
        l.width = std::stoi((*it)[1]), l.height = std::stoi((*it)[2]);
    return l;
}

// "#RRGGBB" of one pixel of a picture.
std::string pixel(const fs::path& png, int x, int y) {
    const std::string out =
        LivePage::output_of("convert '" + png.string() + "' -crop 1x1+" + std::to_string(x) + "+" +
                            std::to_string(y) + " +repage -depth 8 txt:- 2>/dev/null");
    std::smatch m;
    return std::regex_search(out, m, std::regex("#[0-9A-F]{6}")) ? m[0].str() : "?";
}

class SwayPanel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!use_compositor("DRELT_TEST_SWAY_DISPLAY"))
            GTEST_FAIL() << "no sway: run through scripts/test -L wayland";
    }

    void start(const std::string& name, const std::string& homeserver) {
        live_ =
            std::make_unique<LivePage>(name, homeserver, std::vector<std::string>{"WAYLAND_DEBUG=client"});
        log_ = live_->home().parent_path() / (name + "-" + std::to_string(::getpid()) + "-wayland.log");
        fs::remove(log_);
        live_->capture_output(log_);
        ASSERT_TRUE(live_->start()) << "the page did not come up";
    }
    void TearDown() override { live_.reset(); }

    WebDriver& page() { return live_->page(); }
    std::string line(const std::string& text) {
        std::string answer = test_channel_line((live_->home() / "run" / "test.sock").string(), text);
        while (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }
    bool visible() { return line("visible") == "1"; }
    bool wait_visible(bool shown) {
        for (int i = 0; i < 100 && visible() != shown; ++i) std::this_thread::sleep_for(50ms);
        return visible() == shown;
    }
    json invoke(const std::string& cmd, const json& args = json::object()) {
        return invoke_in_page(page(), cmd, args);
    }
    // `drelt` once more, as the hint tells and a user's own key binding runs it: the running copy shows its
    // panel.
    void show() {
        std::string cmd = "env";
        for (const auto& e : live_->env()) cmd += " '" + e + "'";
        LivePage::sh(cmd + " " + DRELT_BINARY + " >/dev/null 2>&1");
        ASSERT_TRUE(wait_visible(true)) << "the panel did not show";
        page().run(
            "const p = document.getElementById('pin'); if (!p.classList.contains('on')) p.click(); return "
            "null;");
    }
    // Waits until the compositor configured the surface as asked and the page has that size.
    Layer wait_layer(const Layer& want) {
        Layer got;
        for (int i = 0; i < 100; ++i) {
            got = last_layer(read_file(log_));
            if (got == want &&
                page().run("return [innerWidth, innerHeight];") == json::array({want.width, want.height}))
                break;
            std::this_thread::sleep_for(50ms);
        }
        return got;
    }
    // The whole output, once the page has painted twice more.
    fs::path shot(const std::string& name) {
        page().run_async(
            "const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(1)));");
        std::this_thread::sleep_for(300ms);
        const fs::path dir = live_->base() / "screenshots";
        fs::create_directories(dir);
        const fs::path file = dir / name;
        LivePage::sh("grim '" + file.string() + "'");
        EXPECT_TRUE(fs::exists(file)) << "grim took no picture";
        return file;
    }
    // Drags the panel by its clock as the page's own handlers see it: pressed at x 168 of the page, moved to
    // `to`, let go. The seat has no pointer device, so the events are the page's own; the capture that a
    // real press gives is the compositor's pointer grab. Answers the side the shell then tells.
    std::string drag(int to) {
        page().run_async(R"JS(
const [to, done] = arguments;
const clock = document.getElementById('clock');
clock.setPointerCapture = () => {};
const at = (type, x, buttons) => clock.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 1,
  button: 0, buttons, clientX: x, clientY: 20 }));
at('pointerdown', 168, 1);
requestAnimationFrame(() => {
  at('pointermove', to, 1);
  requestAnimationFrame(() => requestAnimationFrame(() => { at('pointerup', to, 0); done(null); }));
});
)JS",
                         json::array({to}));
        const std::string side = invoke("side").value("ok", "");
        EXPECT_TRUE(live_->has(
            "return document.getElementById('panel').classList.contains('right') === arguments[0];", 3000,
            json::array({side == "right"})))
            << "the page stands on the side the shell tells";
        return side;
    }

    std::unique_ptr<LivePage> live_;
    fs::path log_;
};

// Drawn pixels where the panel's column stands, the background beside it.
void expect_panel_at(const fs::path& shot, bool right, int width) {
    const int column = right ? kScreenW - 170 : 170, beside = right ? kScreenW - width - 12 : width + 12;
    EXPECT_NE(pixel(shot, column, 700), kBackground) << shot << ": the column is drawn";
    EXPECT_EQ(pixel(shot, beside, 700), kBackground) << shot << ": nothing beside the panel";
    // The page's padding at the screen edge is transparent.
    EXPECT_EQ(pixel(shot, right ? kScreenW - 2 : 1, 700), kBackground) << shot;
}

TEST_F(SwayPanel, ALayerSurfaceAtTheChosenEdgeThatTakesThePageWidthsAndHides) {
    start("wl-edge", "https://127.0.0.1:9");
    // No key is taken, and the hint says what opens the panel here instead.
    EXPECT_TRUE(
        live_->has("const b = document.getElementById('keyHint'); return !b.hidden && "
                   "document.getElementById('keyText').textContent === arguments[0] && "
                   "document.getElementById('keySet').hidden && "
                   "document.getElementById('keyNo').textContent === 'Понятно';",
                   5000, json::array({kHint})));
    EXPECT_EQ(invoke("hotkey_state"), json({{"ok", {{"key", ""}, {"state", "wayland"}}}}));
    EXPECT_FALSE(visible()) << "hidden at start";

    show();
    EXPECT_EQ(invoke("shown"), json({{"ok", true}}));
    EXPECT_EQ(wait_layer({11, 336, kScreenH}), (Layer{11, 336, kScreenH})) << "right edge, full height";
    const std::string journal = read_file(live_->data() / "journal" / "journal.log");
    EXPECT_NE(journal.find("панель — окно поверх остальных у края, край правый"), std::string::npos);
    EXPECT_NE(journal.find("горячая клавиша: wayland"), std::string::npos);
    ASSERT_EQ(
        line(R"(state {"phase":"ready","rooms":[{"id":"!a:x","name":"Мария","dm":true,"last":"Созвонимся?"},)"
             R"({"id":"!b:x","name":"Дача","last":"Забор покрасили"}]})"),
        "ok");
    ASSERT_TRUE(live_->shows_row("Дача", 5000));
    expect_panel_at(shot("wayland-edge-right.png"), true, 336);

    // The page's widths reach the surface, clamped as on X11.
    EXPECT_EQ(invoke("set_wide", {{"wide", true}}), json({{"ok", nullptr}}));
    EXPECT_EQ(wait_layer({11, 782, kScreenH}).width, 782);
    EXPECT_EQ(invoke("panel_widths", {{"narrow", 316}, {"wide", 762}}), json({{"ok", nullptr}}));
    EXPECT_EQ(wait_layer({11, 762, kScreenH}).width, 762);
    EXPECT_EQ(invoke("set_wide", {{"wide", false}}), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("panel_widths", {{"narrow", 10}, {"wide", 10}}), json({{"ok", nullptr}}));
    EXPECT_EQ(wait_layer({11, 296, kScreenH}).width, 296);
    EXPECT_EQ(invoke("panel_widths", {{"narrow", 336}, {"wide", 782}}), json({{"ok", nullptr}}));

    // Dragged by the clock: the side is where the panel's centre is let go (the screen's middle is 640).
    struct Step {
        int to;
        const char* side;
        int anchor;
    };
    for (const Step s : {Step{-200, "right", 11}, Step{-640, "left", 7}, Step{500, "left", 7},
                         Step{700, "right", 11}, Step{-900, "left", 7}}) {
        SCOPED_TRACE(s.to);
        EXPECT_EQ(drag(s.to), s.side);
        EXPECT_EQ(wait_layer({s.anchor, 336, kScreenH}), (Layer{s.anchor, 336, kScreenH}));
    }
    EXPECT_EQ(read_file(live_->data() / "panel.json"), R"({"side":"left"})");
    EXPECT_EQ(invoke("side"), json({{"ok", "left"}}));
    EXPECT_EQ(invoke("drag_move", {{"x", 2000}}), json({{"ok", "left"}})) << "no drag, no move";
    expect_panel_at(shot("wayland-edge-left.png"), false, 336);

    // Hidden by the command: the surface goes, and so does every pixel of it.
    EXPECT_EQ(invoke("hide"), json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_visible(false));
    EXPECT_EQ(invoke("shown"), json({{"ok", false}}));
    std::this_thread::sleep_for(300ms);
    const fs::path gone = live_->base() / "screenshots" / "wayland-edge-hidden.png";
    LivePage::sh("grim '" + gone.string() + "'");
    EXPECT_EQ(pixel(gone, 170, 700), kBackground);
    // And back at the saved edge.
    show();
    EXPECT_EQ(wait_layer({7, 336, kScreenH}), (Layer{7, 336, kScreenH}));
}

TEST_F(SwayPanel, SignsInOpensAChatAndSendsAtEitherEdge) {
    const auto me = ts::register_user("wl");
    const auto bob = ts::register_user("wlbob");
    ts::Peer phone("wayland-bob");
    phone.must({{"cmd", "login"},
                {"homeserver", ts::homeserver()},
                {"user", bob.localpart},
                {"password", bob.password}});
    const std::string dm =
        phone.must({{"cmd", "create_room"}, {"invite", {me.user_id}}, {"is_direct", true}})["room_id"];
    const std::string group =
        phone.must({{"cmd", "create_room"}, {"name", "Дача у озера"}, {"invite", {me.user_id}}})["room_id"];
    for (const auto& room : {dm, group})
        ASSERT_FALSE(
            ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object())
                .contains("failed"));
    ASSERT_FALSE(
        ts::client_call(me, "PUT",
                        "/_matrix/client/v3/user/" + ts::url_escape(me.user_id) + "/account_data/m.direct",
                        json{{bob.user_id, {dm}}})
            .contains("failed"));
    phone.must({{"cmd", "send_text"}, {"room", group}, {"body", "Забор покрасили"}});
    phone.must({{"cmd", "send_text"}, {"room", dm}, {"body", "Привет! Ты дома?"}});

    start("wl-live", ts::homeserver_tls());
    show();
    ASSERT_TRUE(live_->sign_in(me, "Дача у озера")) << "no chat list after signing in";
    ASSERT_TRUE(live_->shows_row("Привет! Ты дома?", 30000));
    EXPECT_EQ(wait_layer({11, 336, kScreenH}), (Layer{11, 336, kScreenH}));
    expect_panel_at(shot("wayland-right-chats.png"), true, 336);

    // The card beside the list: the surface widens towards the screen's middle.
    ASSERT_TRUE(live_->open_row(bob.localpart)) << "the chat did not open";
    EXPECT_EQ(wait_layer({11, 782, kScreenH}), (Layer{11, 782, kScreenH}));
    const std::int64_t since = phone.must({{"cmd", "mark"}})["seq"].get<std::int64_t>();
    page().send_keys(page().element("#field"), "Дома, пишу с Wayland\uE007");
    const json got =
        phone.must({{"cmd", "wait_event"}, {"room", dm}, {"sender", me.user_id}, {"since", since}});
    EXPECT_EQ(got["event"]["content"]["body"], "Дома, пишу с Wayland");
    EXPECT_TRUE(
        live_->has("return [...document.querySelectorAll('#feed .msgRow')].some((r) => "
                   "r.textContent.includes('Дома, пишу с Wayland'));",
                   10000));
    const fs::path right_chat = shot("wayland-right-chat.png");
    expect_panel_at(right_chat, true, 782);
    EXPECT_NE(pixel(right_chat, kScreenW - 782 + 220, 700), kBackground) << "the card is drawn";

    EXPECT_EQ(drag(-700), "left");
    EXPECT_EQ(wait_layer({7, 782, kScreenH}), (Layer{7, 782, kScreenH}));
    const fs::path left_chat = shot("wayland-left-chat.png");
    expect_panel_at(left_chat, false, 782);
    EXPECT_NE(pixel(left_chat, 782 - 220, 700), kBackground) << "the card is drawn";

    // Closing the chat narrows the surface again, at the left edge.
    page().run("document.getElementById('back').click(); return null;");
    EXPECT_EQ(wait_layer({7, 336, kScreenH}), (Layer{7, 336, kScreenH}));
    expect_panel_at(shot("wayland-left-chats.png"), false, 336);
}

// What the shell copies under sway is read back by another Wayland client (wl-paste, over sway's
// data-control). A compositor takes a selection only from a client that has had the user's input, so a key
// comes first, from a virtual keyboard (the seat has no devices of its own).
TEST_F(SwayPanel, ClipboardIsReadBackByAnotherProgram) {
    start("wl-clip", "https://127.0.0.1:9");
    show();
    auto paste = [](const std::string& type) {
        return LivePage::output_of("timeout 10 wl-paste -n -t '" + type + "' 2>/dev/null");
    };
    const std::string text = "Привет, мир — «ёлка»";
    for (int i = 0; i < 5 && paste("text/plain;charset=utf-8") != text; ++i) {
        LivePage::sh("timeout 10 wtype -k Shift_L");
        ASSERT_EQ(invoke("copy_text", {{"text", text}}), json({{"ok", nullptr}}));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(paste("text/plain;charset=utf-8"), text);

    const std::string html = "<b>Жирный</b> и <i>курсив</i>";
    ASSERT_EQ(invoke("copy_html", {{"html", html}, {"text", "Жирный и курсив"}}), json({{"ok", nullptr}}));
    std::string types;
    for (int i = 0; i < 50 && types.find("text/html") == std::string::npos; ++i) {
        types = LivePage::output_of("timeout 10 wl-paste -l 2>/dev/null");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(types.find("text/html"), std::string::npos) << types;
    EXPECT_EQ(paste("text/html"), html);
    EXPECT_EQ(paste("text/plain;charset=utf-8"), "Жирный и курсив");
}

// Under a compositor without layer-shell the panel is an ordinary window of its width; nothing claims an
// edge.
TEST(WestonPanel, APlainWindowThatSignsIn) {
    if (!use_compositor("DRELT_TEST_WESTON_DISPLAY"))
        GTEST_FAIL() << "no weston: run through scripts/test -L wayland";
    const auto me = ts::register_user("wlw");
    const std::string name = ts::unique_name("Комната");
    ASSERT_FALSE(
        ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"name", name}}).contains("failed"));
    LivePage live("wl-weston", ts::homeserver_tls(), {"WAYLAND_DEBUG=client"});
    const fs::path log =
        live.home().parent_path() / ("wl-weston-" + std::to_string(::getpid()) + "-wayland.log");
    fs::remove(log);
    live.capture_output(log);
    ASSERT_TRUE(live.start());
    std::string cmd = "env";
    for (const auto& e : live.env()) cmd += " '" + e + "'";
    LivePage::sh(cmd + " " + DRELT_BINARY + " --show >/dev/null 2>&1");
    const std::string channel = (live.home() / "run" / "test.sock").string();
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        shown = test_channel_line(channel, "visible") == "1\n";
        if (!shown) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(shown) << "the panel did not show";
    live.page().run("document.getElementById('pin').click(); return null;");
    EXPECT_TRUE(live.has("return innerWidth === 336;", 5000));
    ASSERT_TRUE(live.sign_in(me, name)) << "no chat list after signing in";

    const std::string journal = read_file(live.data() / "journal" / "journal.log");
    EXPECT_NE(journal.find("панель — обычное окно: этот композитор не ставит окна у края (нет layer-shell)"),
              std::string::npos);
    EXPECT_EQ(journal.find("окно поверх остальных у края"), std::string::npos);
    EXPECT_EQ(invoke_in_page(live.page(), "hotkey_state"),
              json({{"ok", {{"key", ""}, {"state", "wayland"}}}}));
    const std::string protocol = read_file(log);
    EXPECT_NE(protocol.find("xdg_toplevel"), std::string::npos) << "a toplevel window";
    EXPECT_EQ(protocol.find("zwlr_layer"), std::string::npos) << "no layer surface here";
}

}  // namespace
