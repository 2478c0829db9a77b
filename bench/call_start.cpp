// drelt-call started to its "R" line with the real Element Call (the call folder the build lays out),
// on the test display: each run with a fresh profile and with the profile of the run before, then the
// median of each. Run under tests/env/session --services x11; prints milliseconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "median.hpp"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using drelt::bench::median;

namespace {

// Milliseconds from the start to "R", or a negative number when it never came.
double one_start(const fs::path& folder) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string url =
        "drelt-call://call/element-call/index.html#?widgetId=w1&parentUrl=drelt-call%3A%2F%2Fcall%2F"
        "&roomId=%21room%3Alocalhost&userId=%40alice%3Alocalhost&deviceId=DEV1&baseUrl=http%3A%2F%2F127.0.0.1%3A9"
        "&intent=start_call&lang=en&theme=dark&header=standard&confineToRoom=true&preload=false";
    std::vector<std::string> args = {DRELT_CALL_PROGRAM, "--url", url, "--widget", "w1", "--root", DRELT_CALL_ROOT,
                                     "--config", R"({"livekit":{"livekit_service_url":"https://127.0.0.1:9"}})",
                                     "--ca", (folder / "ca.pem").string(), "--hosts", "", "--title", "bench"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawn(&pid, DRELT_CALL_PROGRAM, &fa, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    double ms = -1;
    std::string buffered;
    const auto until = start + std::chrono::seconds(60);
    while (ms < 0 && Clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        buffered.append(buf, static_cast<size_t>(n));
        for (size_t at = 0, nl; (nl = buffered.find('\n', at)) != std::string::npos; at = nl + 1)
            if (buffered.compare(at, nl - at, "R") == 0)
                ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    close(in[1]);  // the end of input hangs up
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    return ms;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench-call-start.XXXXXX";
    const fs::path base = mkdtemp(tmpl);
    std::vector<double> fresh, warm;
    for (int i = 0; i < 5; ++i) {
        const fs::path folder = base / ("fresh" + std::to_string(i));
        fs::create_directories(folder);
        fresh.push_back(one_start(folder));
        warm.push_back(one_start(folder));  // the same profile again
        std::printf("run %d: fresh profile %.0f ms, kept profile %.0f ms\n", i + 1, fresh.back(), warm.back());
    }
    std::printf("drelt-call start to R with Element Call: median %.0f ms (fresh profile), %.0f ms (kept profile)\n",
                median(fresh), median(warm));
    fs::remove_all(base);
    return 0;
}
