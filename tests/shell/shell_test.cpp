// The real drelt under the test display: its page invokes commands, receives the core's events and writes the
// journal; a second launch hands over to the running copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "local_server.hpp"
#include "webdriver.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Awaits `invoke` of the page's own journal module; answers {"ok": value} or {"err": text}.
const char* kInvoke = R"JS(
const [cmd, args, done] = arguments;
import('./common/journal.js').then((m) => m.invoke(cmd, args)).then((v) => done({ ok: v === undefined ? null : v }),
  (e) => done({ err: String(e) }));
)JS";

// A file that does not exist yet reads as an empty string, since the iterator over a stream that
// failed to open is already at its end. journal_has relies on this while the program has not
// written its first line.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own home folder and its own running program. env_ is kept because the tests
// that start another copy reuse its XDG folders: that is how the copy meets the running one and
// writes to the same journal.
class Shell : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but gtest still calls TearDown, so driver_ may be
    // null there.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        const char* state = std::getenv("DRELT_TEST_STATE");
        const fs::path base = state ? fs::path(state) : fs::temp_directory_path();
        // Short on purpose: the show socket lives below it and a Unix socket path has 107 bytes at most.
        static int run = 0;
        // The pid keeps test processes that share a state folder apart, and the counter keeps
        // apart the tests of one process: process 4242 uses sh4242-1, then sh4242-2. A folder left
        // by an earlier process with the same pid is removed first.
        home_ = base / ("sh" + std::to_string(::getpid()) + "-" + std::to_string(++run));
        fs::remove_all(home_);
        fs::create_directories(home_ / "run");
        // The XDG rules want the runtime folder open to its owner only, mode 0700.
        fs::permissions(home_ / "run", fs::perms::owner_all);
        channel_ = home_ / "run" / "test.sock";
        env_ = {"XDG_DATA_HOME=" + (home_ / "data").string(),
                "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                "DRELT_TEST_AUTOMATION=1",
                "DRELT_TEST_CHANNEL=" + channel_.string()};
        // The program starts here, so env_ and the folders it names must be complete by now.
        driver_ = std::make_unique<WebDriver>(Program{DRELT_BINARY, env_});
        // The page is up once its modules ran and the bridge is in place.
        for (int i = 0; i < 200; ++i) {
            // Asked up to 200 times with 50 ms between, so the page gets at least ten seconds. An
            // answer that is not exactly true, such as null, counts as not ready.
            auto ready =
                driver_->run("return !!window.__DRELT__ && document.documentElement.dataset.ready === '1';");
            if (ready == true) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        GTEST_FAIL() << "the page did not come up";
    }
    // Safe to call twice: the first call empties driver_ and the second returns at once. The
    // after-update test depends on this, as it ends the old copy by hand before gtest calls
    // TearDown again.
    void TearDown() override {
        if (!driver_) return;
        // The pid has to be asked for before the driver goes, because it is the running program
        // that answers on the channel.
        const std::string pid_line = test_line("pid");
        driver_.reset();
        // Ending the session does not always end the program; a copy left over would hold the test's output.
        const pid_t pid = static_cast<pid_t>(std::atol(pid_line.c_str()));
        // atol gives 0 for text without a number. kill with 0 would signal the test's own process
        // group, and with -1 every process it may signal, so neither value may get past this line.
        if (pid <= 0) return;
        // Signal 0 delivers nothing and only tells whether the process exists. The program has
        // about three seconds to leave by itself, three more after SIGTERM, and then SIGKILL ends
        // it.
        for (int i = 0; i < 60 && ::kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::kill(pid, SIGTERM) == 0)
            for (int i = 0; i < 60 && ::kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, SIGKILL);
    }

    json invoke(const std::string& cmd, const json& args = json::object()) {
        // run_async adds its callback after the given arguments, which is the `done` that kInvoke
        // takes third. A command without a value answers {"ok": null}, because JSON would drop an
        // undefined value and the key with it.
        return driver_->run_async(kInvoke, json::array({cmd, args}));
    }

    fs::path journal() const { return home_ / "data" / "drelt" / "journal" / "journal.log"; }

    // Waits until the journal holds the text.
    bool journal_has(const std::string& text, int ms = 5000) const {
        // The whole file is read anew on each look. Only the pauses are counted, so 5000 ms means
        // 101 looks and somewhat more than five seconds in real time.
        for (int waited = 0; waited <= ms; waited += 50) {
            if (read_file(journal()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string test_line(const std::string& line) { return test_channel_line(channel_.string(), line); }

    fs::path home_, channel_;
    std::vector<std::string> env_;
    std::unique_ptr<WebDriver> driver_;
};

}  // namespace

TEST_F(Shell, PageInvokesCommandsAndGetsTheirAnswers) {
    // The version is written out here and in the next test, so both change when the program's
    // version does.
    EXPECT_EQ(invoke("app_version"), json({{"ok", "0.1.11"}}));
    EXPECT_EQ(invoke("side"), json({{"ok", "right"}}));
    EXPECT_EQ(invoke("hold", {{"on", true}}), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("apps_chosen", {{"zzz", 1}}), json({{"ok", json::array()}}));
    // A refusal arrives as bare text. Were it an Error object, String(e) would put "Error: " in
    // front and these exact comparisons would fail.
    EXPECT_EQ(invoke("voice_stop", {{"send", true}}), json({{"err", "пока только в Linux"}}));
    // The integer 1 is not taken for true: arguments are checked by type, and the message names
    // the key and the command.
    EXPECT_EQ(
        invoke("set_wide", {{"wide", 1}}),
        json(
            {{"err",
              "invalid args `wide` for command `set_wide`: invalid type: integer `1`, expected a boolean"}}));
    // Command names are case-sensitive: `send` exists, as the byte call below shows, while `Send`
    // is not found.
    EXPECT_EQ(invoke("Send", {{"text", "x"}}), json({{"err", "Command Send not found"}}));
    EXPECT_EQ(invoke("pin", {{"event", "$e"}}), json({{"err", "command pin missing required key on"}}));

    // The run state from the core's managed state.
    auto state = invoke("state");
    ASSERT_TRUE(state.contains("ok")) << state.dump();
    EXPECT_TRUE(state["ok"].contains("phase"));
    EXPECT_TRUE(state["ok"].contains("rooms"));

    // A byte body travels by the scheme and reaches the same dispatcher, which refuses it for keyed commands.
    auto bytes = driver_->run_async(R"JS(
const done = arguments[0];
import('./common/journal.js').then((m) => m.invoke('send', new Uint8Array([1, 2, 3]), { headers: { 'x-name': 'a.bin' } }))
  .then((v) => done({ ok: v }), (e) => done({ err: String(e) }));
)JS");
    EXPECT_EQ(
        bytes,
        json({{"err", "command send expected a value for key text but the IPC call used a bytes payload"}}));
}

TEST_F(Shell, AsyncCommandsAnswerEachTheirOwnCall) {
    // allSettled waits for all four calls even when some are refused, and keeps the results in
    // call order whatever order they finish in, so each index below belongs to one call.
    auto answers = driver_->run_async(R"JS(
const done = arguments[0];
import('./common/journal.js').then((m) => Promise.allSettled([
  m.invoke('knocks', { room: 1 }), m.invoke('app_version'), m.invoke('knocks', { room: '!r' }), m.invoke('older'),
])).then((r) => done(r.map((x) => x.status === 'fulfilled' ? { ok: x.value } : { err: String(x.reason) })));
)JS");
    ASSERT_EQ(answers.size(), 4u);
    // rfind with position 0 matches only at the start of the text, so this is a prefix check and
    // the rest of the message may vary.
    EXPECT_EQ(answers[0]["err"].get<std::string>().rfind("invalid args `room` for command `knocks`", 0), 0u);
    EXPECT_EQ(answers[1], json({{"ok", "0.1.11"}}));
    // For these two only the refusal itself is checked, not its wording.
    EXPECT_TRUE(answers[2].contains("err"));
    EXPECT_TRUE(answers[3].contains("err"));
}

TEST_F(Shell, JournalLinesFromThePage) {
    EXPECT_EQ(invoke("say", {{"line", "проверка журнала 7f3a"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(journal_has("проверка журнала 7f3a"));

    // Successes are timed, except the quiet ones; failures go the error road once a minute.
    invoke("app_version");
    EXPECT_TRUE(journal_has("команда app_version: "));
    invoke("state");
    // Two failures in quick succession, so that the once-a-minute limit has something to hold
    // back.
    invoke("older");
    invoke("older");
    EXPECT_TRUE(journal_has("! команда older не прошла: "));
    invoke("say", {{"line", "последняя строка"}});
    // This line is a marker: the checks for absent lines below mean something only once everything
    // said before it had its chance to reach the file.
    ASSERT_TRUE(journal_has("последняя строка"));
    const std::string text = read_file(journal());
    EXPECT_EQ(text.find("команда state"), std::string::npos);
    EXPECT_EQ(text.find("команда say"), std::string::npos);
    const auto first = text.find("команда older не прошла");
    // The search starts one byte into the first match, so it cannot find that same match again; a
    // hit would be a second failure line.
    EXPECT_EQ(text.find("команда older не прошла", first + 1), std::string::npos) << text;

    // A page error takes the same road.
    driver_->run("setTimeout(() => { throw new Error('сломалось 51'); }, 0); return null;");
    EXPECT_TRUE(journal_has("! интерфейс: Error: сломалось 51") || journal_has("! интерфейс: сломалось 51"));
}

TEST_F(Shell, CoreEventsReachThePageButTheRingDoesNot) {
    driver_->run(R"JS(
window.__got = [];
for (const name of ['alert', 'callrec_resume', 'call_in', 'call_in ']) {
  window.__DRELT__.listen(name, (e) => window.__got.push([e.event, e.payload]));
}
return null;
)JS");
    // The channel answers ok for the ring too, so only the page's list can show that it was held
    // back. It is sent first, and would stand at the head of that list if it got through.
    EXPECT_EQ(test_line(R"(emit call_in {"room":"!ring:x"})"), "ok\n");
    EXPECT_EQ(test_line(R"(emit alert {"room":"!a:x","text":"привет"})"), "ok\n");
    EXPECT_EQ(test_line("emit callrec_resume null"), "ok\n");
    json got;
    for (int i = 0; i < 100; ++i) {
        got = driver_->run("return window.__got;");
        if (got.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Two events are expected. The extra pause gives a stray third one time to arrive, and the
    // exact comparison would then fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    got = driver_->run("return window.__got;");
    EXPECT_EQ(got, json::parse(R"([["alert",{"room":"!a:x","text":"привет"}],["callrec_resume",null]])"))
        << got.dump();
}

// An event's payload is data for the page, never script: a "__proto__" key of a message stays a key.
TEST_F(Shell, EventPayloadIsParsedNotRun) {
    // Pasted into script as an object literal, "__proto__" would set the prototype: own false,
    // plain false, polluted true. Parsed as JSON it becomes an ordinary key: own true, plain true,
    // polluted null. `global` looks at a fresh object, to see that Object.prototype was not
    // changed.
    driver_->run(R"JS(
window.__seen = null;
window.__DRELT__.listen('timeline', (e) => {
  const p = e.payload;
  window.__seen = { own: Object.prototype.hasOwnProperty.call(p, '__proto__'),
    plain: Object.getPrototypeOf(p) === Object.prototype, polluted: p.polluted === undefined ? null : p.polluted,
    global: ({}).polluted === undefined ? null : true, body: p.body };
});
return null;
)JS");
    EXPECT_EQ(test_line(R"(emit timeline {"__proto__":{"polluted":true},"body":"</script>\u2028\"x"})"),
              "ok\n");
    json seen;
    for (int i = 0; i < 100 && (seen = driver_->run("return window.__seen;")).is_null(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, json({{"own", true},
                          {"plain", true},
                          {"polluted", nullptr},
                          {"global", nullptr},
                          {"body", "</script>\u2028\"x"}}))
        << seen.dump();
}

TEST_F(Shell, SecondLaunchBringsThePanelForwardAndExits) {
    driver_->run(R"JS(
window.__panel = [];
window.__DRELT__.listen('panel', (e) => window.__panel.push(e.payload));
return null;
)JS");
    std::vector<std::string> env = env_;
    // The second copy keeps the XDG folders, by which it finds the running one, but loses the
    // automation switch and the test channel, which belong to the first.
    std::erase_if(env, [](const std::string& e) { return e.rfind("DRELT_TEST_", 0) == 0; });
    const pid_t second = spawn({DRELT_BINARY}, env);
    EXPECT_EQ(wait_exit(second, 15000), 0);
    EXPECT_TRUE(journal_has("второй запуск: панель показывает уже работающая копия"));
    EXPECT_TRUE(journal_has("второй запуск: показываю панель"));
    json panel;
    for (int i = 0; i < 100; ++i) {
        panel = driver_->run("return window.__panel;");
        if (!panel.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Exactly one event with the value true: showing the panel twice would fail here as well.
    EXPECT_EQ(panel, json::array({true}));
}

TEST_F(Shell, PanelStaysOnItsOwnOrigin) {
    auto result = driver_->run_async(R"JS(
const done = arguments[0];
const opened = window.open('drelt://app/index.html');
location.href = 'https://127.0.0.1:9/elsewhere';
setTimeout(() => done({ opened: opened === null, href: location.href }), 500);
)JS");
    EXPECT_EQ(result["opened"], true);
    // Asked again in a new script call, so a navigation that had gone through would show in the
    // address.
    EXPECT_EQ(driver_->run("return location.href;"), "drelt://app/index.html");

    // Pictures come only from the app itself, as data URLs or as blob: addresses the page made (its
    // wallpapers): a server that does answer with a picture is never asked.
    static const unsigned char picture[] = {71, 73, 70,  56,  57,  97, 1,   0, 1, 0, 128, 0,  0, 0,
                                            0,  0,  255, 255, 255, 33, 249, 4, 1, 0, 0,   0,  0, 44,
                                            0,  0,  0,   0,   1,   0,  1,   0, 0, 2, 1,   68, 0, 59};
    // The size is passed because the picture holds zero bytes, where a plain C string would end.
    const std::string gif(reinterpret_cast<const char*>(picture), sizeof picture);
    drelt::matrix::testing::LocalServer server([&](const drelt::matrix::testing::SeenRequest&) {
        return drelt::matrix::testing::Reply{200, {{"Content-Type", "image/gif"}}, gif};
    });
    // Shows that the server works when asked from outside the page. Without this, "blocked" below
    // could just mean that nobody answered.
    ASSERT_EQ(drelt::testsupport::http(server.url() + "/x.gif").body, gif)
        << "the picture server does not answer";
    // Counted after the test's own request, so any rise from here on comes from the page.
    const auto asked = server.seen().size();
    auto pictures = driver_->run_async(R"JS(
const [remoteUrl, done] = arguments;
const load = (src) => new Promise((res) => { const i = new Image(); i.onload = () => res('loaded');
  i.onerror = () => res('blocked'); i.src = src; });
const b64 = 'R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
const blob = new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/gif' });
Promise.all([load(remoteUrl), load('data:image/gif;base64,' + b64), load(URL.createObjectURL(blob))])
  .then(([remote, data, own]) => fetch('drelt://app/index.html').then((r) =>
    done({ remote, data, blob: own, policy: r.headers.get('content-security-policy') })));
)JS",
                                       json::array({server.url() + "/x.gif"}));
    EXPECT_EQ(pictures["remote"], "blocked");
    EXPECT_EQ(server.seen().size(), asked) << "the page reached the web";
    EXPECT_EQ(pictures["data"], "loaded");
    EXPECT_EQ(pictures["blob"], "loaded");
    // The policy is compared as a whole, so a change to any directive has to be made here too.
    EXPECT_EQ(pictures["policy"],
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
              "media-src 'self' data:; connect-src 'self'");
}

TEST_F(Shell, AfterUpdateCopyWaitsForTheOldOneThenTakesOver) {
    std::vector<std::string> env = env_;
    std::erase_if(env, [](const std::string& e) { return e.rfind("DRELT_TEST_", 0) == 0; });
    const pid_t fresh = spawn({DRELT_BINARY, "--after-update"}, env);
    // While the old copy runs, the new one waits instead of handing over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // With no time to wait, -1 means that the process is still running.
    EXPECT_EQ(wait_exit(fresh, 0), -1);
    EXPECT_EQ(read_file(journal()).find("второй запуск"), std::string::npos);

    // From here on driver_ is empty, so the rest of the test can use only the journal file, the
    // window search and the new copy's pid.
    TearDown();  // the old copy ends and lets go of the lock
    // Deadlines, not speed goals: a loaded machine takes a while to start a second web view.
    EXPECT_TRUE(journal_has("обновление: новая версия запустилась", 30000));
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
        const std::string cmd = "xdotool search --all --onlyvisible --pid " + std::to_string(fresh) +
                                " --name '^Дрелт$' >/dev/null 2>&1";
        // There is no pipe in the command, so its status is xdotool's own: 0 once a visible window
        // of that process has matched.
        shown = std::system(cmd.c_str()) == 0;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(wait_exit(fresh, 0), -1);
    ::kill(fresh, SIGTERM);
    // TearDown knows only the first program's pid, so the new copy must be ended here, by SIGKILL
    // if SIGTERM has not worked within five seconds.
    if (wait_exit(fresh, 5000) < 0) {
        ::kill(fresh, SIGKILL);
        wait_exit(fresh, 5000);
    }
}
