// drelt-call against the real chromium under X, with the test playing drelt on the pipes and a test page
// standing in for Element Call's widget side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "program.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using callwin_test::Program;
using callwin_test::write_file;
using nlohmann::json;
using Lines = std::vector<std::string>;

// No address, an empty one and an option without its value must all end alike: one line of output
// and status 2. This needs no window, so it stands outside the fixture and its display check.
TEST(Program, WithoutAUrlItSaysSoAndEnds) {
    callwin_test::Scratch s;
    for (auto args : {std::vector<std::string>{}, {"--url", ""}, {"--widget", "w", "--url"}}) {
        Program p(args, s.path() / "log");
        p.close_input();
        // Compares the whole output, so any further line fails the test too.
        EXPECT_EQ(p.rest_of_output(), Lines{"L нет адреса страницы звонка"});
        auto status = p.exit_status();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    }
}

// Gives each test a scratch folder, a page and a window title of its own. Most tests call
// loaded(), work through the pipes with probe() and run_in_page(), then close the input and call
// expect_ends(). Tests that need the lines before "R", an end before it or other settings use
// start() or start_with(), and must ask for chromium's pid themselves.
class CallWindowProgram : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body, so a missing display
        // gives one clear message instead of a row of timeouts.
        if (auto why = callwin_test::missing_display(); !why.empty()) GTEST_FAIL() << why;
        // The title is how window() finds the window on the display, so it must not match that of
        // another test's window.
        title_ = callwin_test::unique_title("Звонок тест");
        callwin_test::write_test_page(s_.path() / "root");
    }

    // The fragment lands behind the page's "#", which is where the test page looks for
    // "ignorehangup". No test here writes the ca.pem named below, and the first test expects the
    // line that reports this.
    std::vector<std::string> args(const std::string& fragment = "") {
        return {"--url", "drelt-call://call/element-call/index.html#?roomId=%21call%3Ahs&widgetId=w1" + fragment,
                "--widget", "w1", "--root", (s_.path() / "root").string(), "--config", "{}",
                "--ca", (s_.path() / "call/ca.pem").string(), "--hosts", "", "--title", title_};
    }

    std::unique_ptr<Program> start(std::vector<std::string> extra = {}) {
        auto a = args();
        a.insert(a.end(), extra.begin(), extra.end());
        return std::make_unique<Program>(a, s_.path() / "chromium.log");
    }

    // The program's own run with settings of the test, in a child of the test.
    std::unique_ptr<Program> start_with(const win::RunSettings& settings, const std::string& fragment = "") {
        // The same arguments go through the program's own parser, so both ways of starting differ
        // in the settings, not in the options.
        auto options = win::call_window_options(win::parse_command_line(args(fragment)));
        return std::make_unique<Program>(options, settings, s_.path() / "chromium.log");
    }

    static win::RunSettings settings() {
        win::RunSettings s;
        s.chromium = "/usr/bin/chromium";
        // Follows the user the tests run as, so they can run both as root and as a normal user.
        s.as_root = geteuid() == 0;
        return s;
    }

    // Waits for "R"; the lines before it.
    Lines until_loaded(Program& p) {
        Lines before;
        // Each line gets the default wait afresh; the loop gives up at the end of the output or
        // when no line comes for 30 s.
        while (auto l = p.line()) {
            if (*l == "R") return before;
            before.push_back(*l);
        }
        ADD_FAILURE() << "no R; " << p.log_tail();
        return before;
    }

    std::unique_ptr<Program> loaded(std::vector<std::string> extra = {}) {
        auto p = start(std::move(extra));
        until_loaded(*p);
        // Asked for here less for the check than to have Program remember the pid: expect_ends()
        // needs it when the program is gone and can't be asked.
        EXPECT_GT(p->chromium(), 0) << "drelt-call has no child";
        return p;
    }

    // Asks the page how it is; its answer.
    json probe(Program& p) {
        // A fresh number for each question keeps a late answer to an earlier probe from being
        // taken for this one. The wait for the answer also reads everything written before it into
        // lines(), and several tests call probe() just for that.
        const std::string id = "probe-" + std::to_string(++probes_);
        p.send(R"(T {"api":"toWidget","widgetId":"w1","action":"probe","requestId":")" + id + "\",\"data\":{}}\n");
        while (auto f = p.widget_until("probe"))
            if (f->value("requestId", "") == id) return (*f)["response"];
        ADD_FAILURE() << "the page did not answer " << id;
        return json();
    }

    // Both strings go into the JSON as they are, so they must hold no quotes or backslashes. It
    // doesn't wait for the page, as some of these requests take the page away before it could
    // answer.
    void run_in_page(Program& p, const std::string& what, const std::string& url = "") {
        p.send(R"(T {"api":"toWidget","widgetId":"w1","action":"run","requestId":"run-)" + what + R"(","data":{"what":")" +
               what + R"(","url":")" + url + "\"}}\n");
    }

    callwin_test::XWindowInfo window() { return callwin_test::window_info(title_); }

    // Waits until the window's client area is where and as large as wanted.
    bool window_becomes(int x, int y, unsigned w, unsigned h) {
        // Moves pass through the window manager and take effect some time after the command, hence
        // the polling.
        return callwin_test::wait_until(
            [&] {
                auto i = window();
                return i.found && i.x == x && i.y == y && i.w == w && i.h == h;
            },
            10s);
    }

    // Text for failure messages, such as "100,50 500x600".
    std::string where() {
        auto i = window();
        return i.found ? std::to_string(i.x) + "," + std::to_string(i.y) + " " + std::to_string(i.w) + "x" +
                             std::to_string(i.h)
                       : "no window";
    }

    // Checks the exit code and then that no process of chromium's group is left. The pid must have
    // been fetched before the end, by loaded() or by the test, or the second part fails.
    void expect_ends(Program& p, int code) {
        auto status = p.exit_status();
        ASSERT_TRUE(status) << "drelt-call did not end; " << p.log_tail();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == code)
            << "status " << *status << "; output: " << testing::PrintToString(p.rest_of_output(1s));
        const pid_t chromium = p.chromium();
        ASSERT_GT(chromium, 0) << "the test lost track of chromium";
        EXPECT_TRUE(callwin_test::wait_until([&] { return !callwin_test::group_runs(chromium); }, 10s))
            << "chromium outlived drelt-call";
    }

    // A file that isn't there reads as an empty string, so a comparison with it fails instead of
    // throwing.
    std::string read(const std::filesystem::path& f) {
        std::ifstream in(f);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    callwin_test::Scratch s_;
    std::string title_;
    int probes_ = 0;
};

// Uses start() instead of loaded() because the lines before "R" are part of what is checked.
TEST_F(CallWindowProgram, StartsFramelessWithItsTitleIconAndSizeAndSaysRonce) {
    std::filesystem::create_directories(s_.path() / "call");
    // The remembered width of 500 lies below the least width at the start and must come up as 680;
    // the height of 700 is taken as it is.
    write_file(s_.path() / "call/window.json", R"({"w":500,"h":700})");
    // Sides of different length, so that an icon with width and height swapped would be noticed.
    ASSERT_EQ(std::system(("convert -size 32x24 xc:red " + (s_.path() / "icon.png").string()).c_str()), 0);
    auto p = start({"--icon", (s_.path() / "icon.png").string()});
    Lines before;
    // Relayed messages and summaries of the page's messages are left out; the remaining lines must
    // come in exactly this order.
    for (auto& l : until_loaded(*p))
        if (l.rfind("F ", 0) != 0 && l.rfind("L страница →", 0) != 0) before.push_back(l);
    EXPECT_EQ(before, (Lines{"L центр не прочитан — сертификаты служб не пройдут", "L разрешение дано: микрофон",
                             "L разрешение дано: камера", "L страница загрузилась"}));
    // Never narrower than 680 at the start.
    EXPECT_TRUE(callwin_test::wait_until([&] { return window().w == 680 && window().h == 700; }, 10s)) << where();
    auto w = window();
    EXPECT_EQ(w.frame, (std::vector<long>{0, 0, 0, 0})) << "the window manager framed it";
    ASSERT_GE(w.motif.size(), 3u);
    // The third value of the Motif hints is the decorations field; zero asks for none.
    EXPECT_EQ(w.motif[2], 0) << "decorations asked for";
    EXPECT_EQ(w.icon_w, 32u);
    EXPECT_EQ(w.icon_h, 24u);
    // The page's own title (set by the page) does not replace ours.
    EXPECT_EQ(probe(*p)["loads"], 1);
    callwin_test::screenshot("callwin-test-page");

    // Fetched while the program runs, for expect_ends() at the bottom.
    ASSERT_GT(p->chromium(), 0);
    run_in_page(*p, "reload");
    EXPECT_TRUE(p->widget_until("content_loaded")) << "the page did not load again";
    // A count of 2 proves a real second load, in the same tab, since sessionStorage belongs to the
    // tab.
    EXPECT_EQ(probe(*p)["loads"], 2);
    auto& all = p->lines();
    // The first "R" is skipped by starting one past it. The probe above has already read what the
    // second load wrote.
    auto first_r = std::find(all.begin(), all.end(), "R");
    EXPECT_EQ(std::count(first_r + 1, all.end(), "R"), 0) << "a second R";
    EXPECT_EQ(std::count(first_r, all.end(), "L страница загрузилась"), 0);
    EXPECT_TRUE(window().found) << "the title is no longer ours";
    p->close_input();
    expect_ends(*p, 0);
}

TEST_F(CallWindowProgram, WidgetMessagesGoBothWaysAsValues) {
    auto p = loaded();
    auto first = p->widget_until("content_loaded");
    ASSERT_TRUE(first) << "the page's own request was not relayed";
    EXPECT_EQ((*first)["api"], "fromWidget");

    // drelt writes the line and its "\n" apart, and may end it with CR LF. The text is never script: what
    // would break out of a script is handed over as it stands.
    const std::string tricky = R"(x'),alert(1)//\"</script>)";
    // The backslash before the quote in the raw string is JSON's escape, so the page receives a
    // plain quote, and that is what the echo must show. The line has no end yet: the program must
    // hold it until the next send.
    p->send(R"(T {"api":"toWidget","widgetId":"w1","action":"ping","requestId":"r1","data":{"t":")" + tricky + "\"}}");
    p->send("\r\n");
    auto echo = p->widget_until("ping");
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["response"]["echo"]["t"], "x'),alert(1)//\"</script>");
    EXPECT_EQ((*echo)["requestId"], "r1");
    EXPECT_TRUE(p->saw("L движок → ping"));
    EXPECT_TRUE(p->saw("L страница → ping (ответ)"));

    // Not JSON: dropped, no summary; the next message still goes through.
    p->send("T postMessage({api:'toWidget',action:'ping2',requestId:'r2'},'*')\n");
    // A bare "T", an "H" followed by a space, a small "h" and an empty line are no commands. If
    // one of them hung up or stopped the reading, the probe below would go unanswered.
    p->send("T\nH \nh\n\n");
    probe(*p);
    for (auto& l : p->lines()) EXPECT_EQ(l.find("ping2"), std::string::npos) << l;
    p->close_input();
    EXPECT_TRUE(p->line_until("L приложение закрылось — кладу трубку"));
    expect_ends(*p, 0);
}

TEST_F(CallWindowProgram, SummariesStopAtSixtyButNotForSendToDevice) {
    auto p = loaded();
    ASSERT_TRUE(p->widget_until("content_loaded"));
    // Each message can give two summaries, one for the request and one for the answer, so 40 of
    // them would make 80, well past the limit of 60.
    for (int i = 0; i < 40; ++i)
        p->send(R"(T {"api":"toWidget","widgetId":"w1","action":"x","requestId":"x)" + std::to_string(i) + "\",\"data\":{}}\n");
    p->send(R"(T {"api":"toWidget","widgetId":"w1","action":"send_to_device","requestId":"d1","data":{"type":"m","encrypted":true}})" "\n");
    // Reading up to this answer also takes in the answers that came before it.
    ASSERT_TRUE(p->widget_until("send_to_device"));
    probe(*p);
    int summaries = 0;
    // Lines about send_to_device are left out of the count, as they are written past the limit
    // too.
    for (auto& l : p->lines())
        if ((l.rfind("L движок → ", 0) == 0 || l.rfind("L страница → ", 0) == 0) &&
            l.find("send_to_device") == std::string::npos)
            ++summaries;
    EXPECT_EQ(summaries, 60);
    EXPECT_TRUE(p->saw("L движок → send_to_device: пришло шифрованное"));
    EXPECT_TRUE(p->saw("L страница → send_to_device (ответ)"));
    p->close_input();
    expect_ends(*p, 0);
}

// The last four numbers of a "D" line are the x, y, width and height of the client area, which
// window_becomes() compares directly.
TEST_F(CallWindowProgram, DocksParksOffScreenAndComesBack) {
    auto p = loaded();
    p->send("D R 336 100 50 500 600\n");
    EXPECT_TRUE(window_becomes(100, 50, 500, 600)) << where();
    p->send("D R 336 110 60 520 610\n");
    EXPECT_TRUE(window_becomes(110, 60, 520, 610)) << where();

    p->send("S\n");
    // Parking changes the place and keeps the size, here 520 by 610.
    EXPECT_TRUE(window_becomes(-16000, -16000, 520, 610)) << where();
    p->send("S\n");
    p->send("D R 336 120 70 540 620\n");  // kept while parked
    // Off screen the page still runs as a visible one: the call's sound and video go on.
    EXPECT_EQ(probe(*p)["visibility"], "visible");
    // The probe was sent after the "D" line, so its answer shows that the line had been read and
    // still didn't bring the window back.
    EXPECT_EQ(window().x, -16000);
    p->send("A\n");
    EXPECT_TRUE(window_becomes(120, 70, 540, 620)) << where();
    probe(*p);
    // Three docks and two parkings were sent, yet each change of state may be reported just once:
    // repeated commands add no line.
    Lines journal;
    for (auto& l : p->lines())
        if (l == "L звонок панелью рядом с чатом" || l == "L приложение свернуто, разговор идёт" ||
            l == "L разговор снова на экране")
            journal.push_back(l);
    EXPECT_EQ(journal, (Lines{"L звонок панелью рядом с чатом", "L приложение свернуто, разговор идёт",
                              "L разговор снова на экране"}));
    p->close_input();
    expect_ends(*p, 0);
    // The size seen last in the normal state is remembered.
    EXPECT_EQ(read(s_.path() / "call/window.json"), R"({"h":620.0,"w":540.0})");
}

TEST_F(CallWindowProgram, DragsFromTheTopEdgeAndEmptySpaceMoveAndACornerResizes) {
    auto p = loaded();
    p->send("D R 336 100 100 600 500\n");
    ASSERT_TRUE(window_becomes(100, 100, 600, 500)) << where();
    // A real drag: chromium holds the grab of the press while the window follows the pointer.
    ASSERT_TRUE(callwin_test::xdotool("mousemove 400 103"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(callwin_test::xdotool("mousedown 1"));
    std::this_thread::sleep_for(300ms);
    for (int i = 1; i <= 5; ++i) {
        callwin_test::xdotool("mousemove " + std::to_string(400 + 30 * i) + " " + std::to_string(103 + 16 * i));
        std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(200ms);
    callwin_test::xdotool("mouseup 1");
    EXPECT_TRUE(window_becomes(250, 180, 600, 500)) << where();

    // From the bottom right corner: a resize.
    callwin_test::xdotool("mousemove 847 677");
    std::this_thread::sleep_for(300ms);
    callwin_test::xdotool("mousedown 1");
    std::this_thread::sleep_for(300ms);
    for (int i = 1; i <= 4; ++i) {
        callwin_test::xdotool("mousemove " + std::to_string(847 + 15 * i) + " " + std::to_string(677 + 10 * i));
        std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(200ms);
    callwin_test::xdotool("mouseup 1");
    EXPECT_TRUE(window_becomes(250, 180, 660, 540)) << where();

    // From empty page space, once the pointer has gone 4 px.
    callwin_test::xdotool("mousemove 300 400");
    std::this_thread::sleep_for(300ms);
    callwin_test::xdotool("mousedown 1");
    for (int i = 1; i <= 8; ++i) {
        callwin_test::xdotool("mousemove " + std::to_string(300 + 10 * i) + " " + std::to_string(400 + 5 * i));
        std::this_thread::sleep_for(80ms);
    }
    std::this_thread::sleep_for(200ms);
    callwin_test::xdotool("mouseup 1");
    // Some of the way is used up before the drag begins, so the end is checked as a range and not
    // as an exact place.
    EXPECT_TRUE(callwin_test::wait_until([&] { return window().x >= 300 && window().y >= 200; }, 5s)) << where();
    EXPECT_LE(window().x, 330);
    p->close_input();
    expect_ends(*p, 0);
}

TEST_F(CallWindowProgram, FollowsThePageIntoAndOutOfFullscreen) {
    auto p = loaded();
    p->send("D R 336 100 100 600 500\n");
    ASSERT_TRUE(window_becomes(100, 100, 600, 500)) << where();
    EXPECT_EQ(probe(*p)["fit"], false);
    // Fullscreen needs a real click in the page; a busy machine may lose the first one.
    bool full = false;
    for (int i = 0; i < 3 && !full; ++i) {
        // The page's button covers 40 to 60 percent of each side. In a 600x500 window at 100,100
        // that is x 340 to 460 and y 300 to 400, with this point at its middle.
        callwin_test::xdotool("mousemove 400 350");
        std::this_thread::sleep_for(200ms);
        callwin_test::xdotool("click 1");
        // The short wait leaves time for another try; a click that worked ends the loop, since one
        // more would be a needless click in a fullscreen page.
        full = p->line_until("L окно звонка: во весь экран", 8s);
    }
    ASSERT_TRUE(full) << "the page did not go fullscreen";
    EXPECT_TRUE(callwin_test::wait_until(
        [&] {
            auto s = window().state;
            return std::find(s.begin(), s.end(), "_NET_WM_STATE_FULLSCREEN") != s.end();
        },
        10s));
    // The page is told through a class on its root element, which may come later than the window's
    // own state, so it is asked repeatedly.
    EXPECT_TRUE(callwin_test::wait_until([&] { return probe(*p)["fit"] == true; }, 10s)) << "the page was not told";
    callwin_test::screenshot("callwin-fullscreen");
    // A drag is no move while the window fills the screen.
    p->send("D R 336 120 110 610 510\n");
    run_in_page(*p, "exit-fullscreen");
    EXPECT_TRUE(p->line_until("L окно звонка: из полного экрана", 10s));
    EXPECT_TRUE(window_becomes(120, 110, 610, 510)) << "not back on its dock: " << where();
    EXPECT_TRUE(callwin_test::wait_until([&] { return probe(*p)["fit"] == false; }, 10s));
    p->close_input();
    expect_ends(*p, 0);
}

// The page answers the hang-up with a request of its own to end the call, and that makes the exit
// status 0.
TEST_F(CallWindowProgram, HangUpEndsWithZeroWhenThePageEndsTheCall) {
    auto p = start_with(settings());
    until_loaded(*p);
    ASSERT_GT(p->chromium(), 0);
    p->send("H\n");
    auto ended = p->widget_until("im.vector.hangup");
    ASSERT_TRUE(ended) << "the page did not end the call";
    EXPECT_TRUE(p->saw("L движок → im.vector.hangup"));
    p->send("H\n");  // a second one changes nothing
    expect_ends(*p, 0);
}

TEST_F(CallWindowProgram, HangUpThatThePageIgnoresEndsWithOneAfterTheWait) {
    auto s = settings();
    // Shortened so that the test needn't sit through the usual wait.
    s.hang_up_wait = 1500ms;
    // The fragment makes the test page leave the hang-up unanswered.
    auto p = start_with(s, "&ignorehangup=1");
    until_loaded(*p);
    ASSERT_GT(p->chromium(), 0);
    // Taken before the input closes, so the measured time covers the full wait. Only a lower bound
    // is checked, because closing chromium adds time of its own.
    const auto asked = callwin_test::Clock::now();
    p->close_input();
    EXPECT_TRUE(p->line_until("L приложение закрылось — кладу трубку"));
    expect_ends(*p, 1);
    EXPECT_GE(callwin_test::Clock::now() - asked, 1500ms);
}

// Here the page ends the call unasked, and the program must end by itself with its input still
// open.
TEST_F(CallWindowProgram, ThePageEndingTheCallClosesTheWindow) {
    auto p = loaded();
    run_in_page(*p, "end");
    ASSERT_TRUE(p->widget_until("io.element.close"));
    expect_ends(*p, 0);
    // No size was remembered and no dock was sent, so this is the size the window starts with.
    EXPECT_EQ(read(s_.path() / "call/window.json"), R"({"h":640.0,"w":960.0})");
}

TEST_F(CallWindowProgram, ClosedByTheWindowManagerItEndsAsACallThePageNeverEnded) {
    auto p = loaded();
    p->send("D R 336 100 100 600 500\n");
    ASSERT_TRUE(window_becomes(100, 100, 600, 500)) << where();
    // The click gives the window the focus that the key press needs. At x 300 it stays left of the
    // fullscreen button, which begins at 340.
    callwin_test::xdotool("mousemove 300 300 click 1");
    std::this_thread::sleep_for(300ms);
    callwin_test::xdotool("key alt+F4");  // openbox closes the focused window
    EXPECT_TRUE(p->line_until("L окно звонка закрыто — страница не завершила звонок", 15s));
    // Status 1 tells this end apart from a call the page ended itself, but the last size is saved
    // all the same.
    expect_ends(*p, 1);
    EXPECT_EQ(read(s_.path() / "call/window.json"), R"({"h":500.0,"w":600.0})");
}

// Closes the input as soon as chromium exists, without waiting for "R". No call has begun then, so
// the end counts as a success.
TEST_F(CallWindowProgram, EndOfInputBeforeTheWindowIsUpStillEnds) {
    auto p = start();
    ASSERT_GT(p->chromium(), 0);
    p->close_input();
    expect_ends(*p, 0);
}

TEST_F(CallWindowProgram, ThePageStaysOnItsOwnOriginAndInItsOwnWindow) {
    auto p = loaded();
    // Each attempt names what the page is told to do, the address and the line that must report
    // it. The line carries just the scheme of the address.
    struct Case {
        const char* what;
        const char* url;
        const char* line;
    } cases[] = {
        {"navigate", "about:blank", "L переход мимо страницы звонка закрыт: about"},
        {"navigate", "data:text/html,gone", "L переход мимо страницы звонка закрыт: data"},
        {"navigate", "https://example.invalid/x?secret=1", "L переход мимо страницы звонка закрыт: https"},
        {"open", "https://example.invalid/", "L новое окно закрыто: https"},
    };
    for (auto& c : cases) {
        run_in_page(*p, c.what, c.url);
        EXPECT_TRUE(p->line_until(c.line, 10s)) << c.url;
        // Gives a navigation that was wrongly let through time to happen before the page is asked.
        std::this_thread::sleep_for(500ms);
        auto state = probe(*p);
        // Still one load and the old address mean that the same document is there, neither
        // replaced nor loaded again.
        EXPECT_EQ(state["loads"], 1) << c.url;
        EXPECT_EQ(state["href"].get<std::string>().rfind("https://drelt-call.call/element-call/index.html", 0), 0u);
    }
    for (auto& l : p->lines())
        if (l.rfind("L переход", 0) == 0) {
            EXPECT_EQ(l.find("secret"), std::string::npos) << "more than the scheme: " << l;
        }
    p->close_input();
    expect_ends(*p, 0);
}

TEST_F(CallWindowProgram, OnlyThePagesOwnFrameIsHeard) {
    auto p = loaded();
    run_in_page(*p, "frame");
    // The frame calls frameDone after both of its attempts, so once this request arrives they have
    // been made, and their absence from the output means something.
    ASSERT_TRUE(p->widget_until("frame-done"));
    for (auto& l : p->lines()) EXPECT_EQ(l.find("from-frame"), std::string::npos) << l;
    p->close_input();
    expect_ends(*p, 0);
}

// The signal is treated as a hang-up and not as a plain stop: the page still gets to end the call,
// hence status 0.
TEST_F(CallWindowProgram, SigtermClosesChromiumAndEnds) {
    auto p = loaded();
    kill(p->pid(), SIGTERM);
    EXPECT_TRUE(p->line_until("L остановка по сигналу TERM — кладу трубку"));
    EXPECT_TRUE(p->widget_until("im.vector.hangup"));
    expect_ends(*p, 0);
}

TEST_F(CallWindowProgram, WhenChromiumDiesItEndsWithAFailure) {
    auto p = loaded();
    pid_t chromium = p->chromium();
    ASSERT_GT(chromium, 0);
    // Kills the whole group at once, so chromium has no chance to close in order. The program must
    // notice the death of its child by itself, as its input stays open.
    kill(-chromium, SIGKILL);
    EXPECT_TRUE(p->line_until("L chromium завершился: сигнал KILL"));
    auto status = p->exit_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
}

TEST_F(CallWindowProgram, AChromiumThatWillNotCloseIsStopped) {
    auto p = loaded();
    pid_t chromium = p->chromium();
    ASSERT_GT(chromium, 0);
    // Stops just the main process. SIGKILL also works on a stopped process, so the program can
    // still get rid of it once its waits have run out.
    kill(chromium, SIGSTOP);  // it can no longer answer anything
    p->close_input();
    EXPECT_TRUE(p->line_until("L приложение закрылось — кладу трубку"));
    EXPECT_TRUE(p->line_until("L chromium не закрылся сам — останавливаю"));
    // The page never ended the call, so the status is 1; expect_ends() also checks that the
    // stopped process is gone.
    expect_ends(*p, 1);
}

TEST_F(CallWindowProgram, ChromiumDoesNotOutliveACrashedCallWindow) {
    auto p = loaded();
    pid_t chromium = p->chromium();
    ASSERT_GT(chromium, 0);
    // SIGKILL can't be caught, so no closing code of the program runs, and chromium's end must
    // come about without it.
    kill(p->pid(), SIGKILL);
    // Waits for the death and reaps the child; the status itself is of no interest. The group is
    // looked at only after that.
    ASSERT_TRUE(p->exit_status());
    EXPECT_TRUE(callwin_test::wait_until([&] { return !callwin_test::group_runs(chromium); }, 15s))
        << "chromium outlived the call window";
}

}  // namespace
