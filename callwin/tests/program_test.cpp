// drelt-call as drelt runs it: a child with piped standard input and output, under the test display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using callwin_test::Clock;
using callwin_test::write_file;

class Program {
public:
    Program(const std::vector<std::string>& options, const std::filesystem::path& log) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<std::string> args = {DRELT_CALL_PROGRAM};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, DRELT_CALL_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        log_ = log;
    }

    ~Program() {
        close_input();
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (chromium_ > 0) kill(-chromium_, SIGKILL);
        close(out_);
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(write(in_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    pid_t pid() const { return pid_; }

    // The next line of its standard output, without "\n"; none at its end or after the wait.
    std::optional<std::string> line(std::chrono::milliseconds wait = 30s) {
        const auto until = Clock::now() + wait;
        while (true) {
            if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                lines_.push_back(l);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads lines until one equals want.
    bool line_until(const std::string& want, std::chrono::milliseconds wait = 30s) {
        const auto until = Clock::now() + wait;
        while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
            if (*l == want) return true;
        return false;
    }
    std::vector<std::string> rest_of_output(std::chrono::milliseconds wait = 20s) {
        while (line(wait)) {
        }
        return lines_;
    }

    // Its exit status once it has ended within the wait.
    std::optional<int> exit_status(std::chrono::milliseconds wait = 20s) {
        callwin_test::wait_until(
            [&] {
                int s = 0;
                if (waitpid(pid_, &s, WNOHANG) == pid_) status_ = s;
                return status_.has_value();
            },
            wait);
        return status_;
    }

    // Its browser, the one child it has.
    pid_t chromium() {
        if (chromium_ > 0 || status_) return chromium_;
        callwin_test::wait_until(
            [&] {
                std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                                "/children");
                f >> chromium_;
                return chromium_ > 0;
            },
            10s);
        return chromium_;
    }

    std::string log_tail() const {
        std::ifstream f(log_);
        std::stringstream s;
        s << f.rdbuf();
        std::string all = s.str();
        return "chromium's log (" + log_.string() + "), last part:\n" +
               all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
    }

private:
    pid_t pid_ = -1;
    pid_t chromium_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
    std::filesystem::path log_;
};

// Whether any process of the group still runs; the helpers' zombies wait for init, which is no fault.
bool group_runs(pid_t group) {
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream f(entry.path() / "stat");
        std::string stat;
        if (!std::getline(f, stat)) continue;
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid, pgrp;
        if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') return true;
    }
    return false;
}

TEST(Program, WithoutAUrlItSaysSoAndEnds) {
    callwin_test::Scratch s;
    for (auto args : {std::vector<std::string>{}, {"--url", ""}, {"--widget", "w", "--url"}}) {
        Program p(args, s.path() / "log");
        p.close_input();
        EXPECT_EQ(p.rest_of_output(), std::vector<std::string>{"L нет адреса страницы звонка"});
        auto status = p.exit_status();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    }
}

class CallWindowProgram : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = callwin_test::missing_display(); !why.empty()) GTEST_FAIL() << why;
        title_ = callwin_test::unique_title("drelt-call test page");
        // The page shows what the host posts into it in its title, where the test can read it.
        write_file(
            s_.path() / "root/element-call/index.html",
            "<!doctype html><html><head><title>" + title_ +
                "</title><script>addEventListener('message', (e) => { const m = e.data || {};"
                " document.title = m.title || [m.api, m.action, m.requestId, m.widgetId].join(' '); });"
                "</script></head><body>test page</body></html>");
    }

    std::unique_ptr<Program> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--url",  "drelt-call://call/element-call/index.html",
                                         "--root", (s_.path() / "root").string(),
                                         "--ca",   (s_.path() / "call/ca.pem").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Program>(args, s_.path() / "chromium.log");
    }

    // Starts it and waits for the page to load.
    std::unique_ptr<Program> loaded(std::vector<std::string> extra = {}) {
        auto p = start(std::move(extra));
        EXPECT_EQ(p->line(), "L страница загрузилась") << p->log_tail();
        EXPECT_EQ(p->line(), "R");
        EXPECT_GT(p->chromium(), 0) << "drelt-call has no child";
        return p;
    }

    void expect_ends_cleanly(Program& p) {
        auto status = p.exit_status();
        ASSERT_TRUE(status) << "drelt-call did not end; " << p.log_tail();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "status " << *status << "; output: " << testing::PrintToString(p.rest_of_output(1s));
        const pid_t chromium = p.chromium();
        ASSERT_GT(chromium, 0) << "the test lost track of chromium";
        EXPECT_TRUE(callwin_test::wait_until([&] { return !group_runs(chromium); }, 10s))
            << "chromium outlived drelt-call";
    }

    bool title_shows(const std::string& t) {
        return callwin_test::wait_until([&] { return callwin_test::has_window_titled(t); }, 10s);
    }

    callwin_test::Scratch s_;
    std::string title_;
};

TEST_F(CallWindowProgram, ShowsThePageFromTheFolderInItsOwnProfile) {
    auto p = loaded();
    EXPECT_TRUE(title_shows(title_)) << "no window titled '" << title_ << "'";
    EXPECT_TRUE(std::filesystem::is_directory(s_.path() / "call/webview/Default"));
    p->chromium();
    p->close_input();
}

TEST_F(CallWindowProgram, EndOfInputClosesChromiumAndEnds) {
    auto p = loaded();
    ASSERT_GT(p->chromium(), 0);
    p->close_input();
    EXPECT_EQ(p->line(), "L приложение закрылось — кладу трубку");
    expect_ends_cleanly(*p);
    EXPECT_EQ(p->line(1s), std::nullopt);  // nothing after the end, no "chromium ended" complaint
}

TEST_F(CallWindowProgram, EndOfInputBeforeTheWindowIsUpStillEnds) {
    auto p = start();
    ASSERT_GT(p->chromium(), 0);
    p->close_input();
    expect_ends_cleanly(*p);
}

TEST_F(CallWindowProgram, SigtermClosesChromiumAndEnds) {
    auto p = loaded();
    ASSERT_GT(p->chromium(), 0);
    kill(p->pid(), SIGTERM);
    EXPECT_EQ(p->line(), "L остановка по сигналу TERM — кладу трубку");
    expect_ends_cleanly(*p);
}

TEST_F(CallWindowProgram, WhenChromiumDiesItEndsWithAFailure) {
    auto p = loaded();
    pid_t chromium = p->chromium();
    ASSERT_GT(chromium, 0);
    kill(-chromium, SIGKILL);
    EXPECT_EQ(p->line(), "L chromium завершился: сигнал KILL");
    auto status = p->exit_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
}

TEST_F(CallWindowProgram, AChromiumThatWillNotCloseIsStopped) {
    auto p = loaded();
    pid_t chromium = p->chromium();
    ASSERT_GT(chromium, 0);
    kill(chromium, SIGSTOP);  // it can no longer answer Browser.close
    p->close_input();
    EXPECT_EQ(p->line(), "L приложение закрылось — кладу трубку");
    EXPECT_EQ(p->line(), "L chromium не закрылся сам — останавливаю");
    expect_ends_cleanly(*p);
}

TEST_F(CallWindowProgram, WidgetMessagesFromDreltReachThePage) {
    auto p = loaded();
    const std::string shown = callwin_test::unique_title("from drelt");
    // drelt writes the line and its "\n" separately, and may end it with CR LF.
    p->send("T {\"title\":\"" + shown + "\"}");
    p->send("\r\n");
    EXPECT_TRUE(title_shows(shown)) << "the page did not get the message";
    p->close_input();
    expect_ends_cleanly(*p);
}

TEST_F(CallWindowProgram, HangUpAsksThePageToEndTheCallThenCloses) {
    auto p = loaded({"--widget", "w1"});
    p->send("H\n");
    EXPECT_TRUE(title_shows("toWidget im.vector.hangup drelt-1 w1")) << "no hang-up request reached the page";
    p->send("H\n");  // a second one changes nothing
    expect_ends_cleanly(*p);
    EXPECT_FALSE(callwin_test::has_window_titled("toWidget im.vector.hangup drelt-2 w1"));
}

}  // namespace
