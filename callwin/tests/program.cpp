/*
 * Runs drelt-call as a child of the test and talks to it over two pipes, with its error output
 * appended to a log file. Both constructors end in spawned(), which keeps the test's ends of the
 * pipes. From there text flows out through send() and back through line(), which the other reading
 * methods call, so that what was read collects in lines_ for later checks. The browser's pid is
 * found through /proc while the program still runs, and is kept because the group check after the
 * end needs it. The last part writes the web page the tests load in place of the real one.
 */
#include "program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support.h"

// Handed to posix_spawn so that the child gets the test's own environment, DISPLAY among it.
extern char** environ;

namespace callwin_test {

Program::Program(const std::vector<std::string>& options, const std::filesystem::path& log) : log_(log) {
    int in[2], out[2];
    // Close-on-exec drops all four original descriptors in the child; the copies made by dup2 on 0
    // and 1 lose the flag and stay. Otherwise the child would hold the write end of its own input
    // and never see it end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> args = {DRELT_CALL_PROGRAM};
    args.insert(args.end(), options.begin(), options.end());
    // These pointers lead into the strings of args, so args must not change or go away before
    // posix_spawn returns. The null at the end is how the child finds the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, DRELT_CALL_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    spawned(in, out);
}

Program::Program(const win::CallWindowOptions& options, const win::RunSettings& settings,
                 const std::filesystem::path& log)
    : log_(log) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Without exec nothing closes these: the child would hold its own input open.
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(err, 2);
        // Writing to a pipe whose reader is gone then gives run() an error instead of ending the
        // child by a signal.
        signal(SIGPIPE, SIG_IGN);
        // _exit skips the exit handlers and stream buffers copied from the test process by fork,
        // so nothing of gtest runs or is printed twice.
        _exit(win::run(options, settings));
    }
    spawned(in, out);
}

// The child's ends must be closed here: as long as the test held out[1] too, read() would never
// report the end of the output.
void Program::spawned(int in[2], int out[2]) {
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

Program::~Program() {
    close_input();
    // A set status_ means the child was already reaped, and its pid may belong to another process
    // by now.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The negative pid signals the whole process group that chromium leads. It happens only if
    // chromium() found the pid earlier.
    if (chromium_ > 0) kill(-chromium_, SIGKILL);
    close(out_);
}

// A failed ASSERT leaves just this method; the calling test goes on.
void Program::send(const std::string& bytes) {
    ASSERT_EQ(write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void Program::close_input() {
    if (in_ >= 0) close(in_);
    // The -1 makes a second call do nothing, which the destructor relies on after a test has
    // closed the input itself.
    in_ = -1;
}

std::optional<std::string> Program::line(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (true) {
        // Text already read is looked at before the clock, so complete lines come out even when
        // the wait is zero or negative. If one read brings "R\nF {", this call returns "R" and "F
        // {" waits for its remainder.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string l = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            lines_.push_back(l);
            if (std::getenv("CALLWIN_TEST_ECHO")) std::cerr << "drelt-call: " << l.substr(0, 200) << "\n";
            return l;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{out_, POLLIN, 0};
        // The check of left comes first because poll takes a negative timeout as waiting without
        // limit.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        // Zero is the end of the output. A last piece without "\n" stays in buffered_ and is not
        // returned.
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

// The wait covers the whole search, not each line. Lines passed over are gone for later reads but
// stay in lines_, where saw() finds them.
bool Program::line_until(const std::string& want, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
        if (*l == want) return true;
    return false;
}

std::optional<nlohmann::json> Program::widget_until(const std::string& action, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
        if (l->rfind("F ", 0) != 0) continue;
        // With exceptions turned off, broken JSON gives a discarded value, which is_object() then
        // rejects.
        auto j = nlohmann::json::parse(l->substr(2), nullptr, false);
        if (j.is_object() && j.value("action", "") == action) return j;
    }
    return std::nullopt;
}

// The wait starts anew for each line, so a silence that long also ends the reading. The result
// includes lines that earlier calls took.
std::vector<std::string> Program::rest_of_output(std::chrono::milliseconds wait) {
    while (line(wait)) {
    }
    return lines_;
}

// Looks at lines already read and reads none itself, so a test must first read past the point
// where the line is due.
bool Program::saw(const std::string& want) const {
    for (auto& l : lines_)
        if (l == want) return true;
    return false;
}

// Gives the raw status of waitpid, to be taken apart with WIFEXITED and WEXITSTATUS. Once reaped,
// the child is no longer found by waitpid, and the stored status is returned again.
std::optional<int> Program::exit_status(std::chrono::milliseconds wait) {
    wait_until(
        [&] {
            int s = 0;
            if (waitpid(pid_, &s, WNOHANG) == pid_) status_ = s;
            return status_.has_value();
        },
        wait);
    return status_;
}

// Must be called first while the program runs, since its list of children in /proc goes with it.
// After the end only a pid found earlier comes back, or -1.
pid_t Program::chromium() {
    if (chromium_ > 0 || status_) return chromium_;
    wait_until(
        [&] {
            std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
            f >> chromium_;
            return chromium_ > 0;
        },
        10s);
    return chromium_;
}

std::string Program::log_tail() const {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    std::string all = s.str();
    return "chromium's log (" + log_.string() + "), last part:\n" + all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
}

// Reads the state and group of each process from /proc. A process that ends during the walk has no
// readable stat and is skipped.
bool group_runs(pid_t group) {
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream f(entry.path() / "stat");
        std::string stat;
        if (!std::getline(f, stat)) continue;
        // The process name in brackets may itself hold spaces and brackets, so the last ")"
        // counts. From "42 (a) b) S 1 40" this leaves "S 1 40": state, parent, group.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid, pgrp;
        if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') return true;
    }
    return false;
}

// The page stands in for Element Call's widget side: it answers each toWidget request of the host with
// an answer that echoes it (relayed back as an "F" line), and does what the "run" requests ask.
std::filesystem::path write_test_page(const std::filesystem::path& root) {
    // The page posts its answers to its own window, so its listener hears them too; the test of
    // m.response keeps it from answering itself. The count of loads lives in sessionStorage
    // because that outlasts a reload, while script variables do not.
    write_file(root / "element-call/index.html", R"page(<!doctype html><html><head><title>test page</title>
<style>html,body{margin:0;height:100%;background:#203040;color:#fff}#full{position:absolute;left:40%;top:40%;width:20%;height:20%}</style>
<script>
const ignoreHangUp = location.hash.includes('ignorehangup');
const answer = (m, response) => window.postMessage({ ...m, response }, '*');
const ask = (action, data) => window.postMessage({ api: 'fromWidget', widgetId: 'w1', requestId: 'p-' + action, action, data }, '*');
addEventListener('message', (e) => {
  const m = e.data;
  if (!m || m.api !== 'toWidget' || m.response) return;
  if (m.action === 'im.vector.hangup') { if (!ignoreHangUp) ask('im.vector.hangup', {}); return; }
  if (m.action === 'probe') return answer(m, { visibility: document.visibilityState, fit: document.documentElement.classList.contains('drelt-full'),
                                               fullscreen: !!document.fullscreenElement, href: location.href, loads: Number(sessionStorage.loads || 0) });
  if (m.action === 'fetch') return fetch(m.data.url).then((r) => r.text()).then((t) => answer(m, { got: t }), (e) => answer(m, { failed: String(e) }));
  if (m.action === 'ws') {
    const s = new WebSocket(m.data.url);
    let told = false;
    const tell = (r) => { if (!told) { told = true; answer(m, r); } };
    s.onmessage = (e) => { tell({ got: e.data }); s.close(); };
    s.onerror = () => tell({ failed: 'error' });
    s.onclose = () => tell({ failed: 'closed' });
    return;
  }
  if (m.action === 'run') {
    const d = m.data || {};
    if (d.what === 'navigate') location.href = d.url;
    if (d.what === 'open') window.open(d.url);
    if (d.what === 'exit-fullscreen') document.exitFullscreen();
    if (d.what === 'reload') location.reload();
    if (d.what === 'close') window.close();
    if (d.what === 'frame') { const f = document.createElement('iframe'); f.src = '/element-call/frame.html'; document.body.appendChild(f); }
    if (d.what === 'end') ask('io.element.close', {});
    return answer(m, { ran: d.what });
  }
  answer(m, { echo: m.data });
});
window.frameDone = () => ask('frame-done', {});
addEventListener('load', () => { sessionStorage.loads = Number(sessionStorage.loads || 0) + 1; ask('content_loaded', {}); });
</script></head><body><button id="full" onclick="document.documentElement.requestFullscreen()">full</button></body></html>)page");
    // A frame inside the page tries both ways to speak for it; neither may reach drelt.
    write_file(root / "element-call/frame.html", R"page(<!doctype html><html><head><script>
window.ipc && window.ipc.postMessage('P {"api":"fromWidget","action":"from-frame-ipc"}');
parent.postMessage({ api: 'fromWidget', action: 'from-frame-message' }, '*');
parent.frameDone();
</script></head><body>frame</body></html>)page");
    return root;
}

}  // namespace callwin_test
