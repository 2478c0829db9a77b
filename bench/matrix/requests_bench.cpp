// Small authenticated requests (whoami) through one Client, in sequence and 16 at a time, beside the
// same requests made by the curl command line in one run. Needs the test environment:
//     tests/env/session --services synapse -- build/bench/matrix/bench-matrix-requests
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "drelt/matrix/api/auth.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace asio = boost::asio;
using namespace drelt::matrix;
using Clock = std::chrono::steady_clock;

namespace {

// Requests in each timed run. The curl config gets this many URLs too, and `row` divides both
// times by it, so the two sides stay comparable.
constexpr int total = 1000;
// Sets both the number of client coroutines and curl's --parallel-max. The label "16 in flight" in
// `main` is plain text and has to change with it.
constexpr int in_flight = 16;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `count` whoami calls with `width` coroutines taking turns from one counter.
double run_client(asio::io_context& io, const std::shared_ptr<Client>& client, int width, int& failures) {
    // A worker stops once it draws a number of `total` or more. With 16 workers the counter ends
    // at 1016, yet exactly 1000 requests are sent.
    std::atomic<int> next{0}, failed{0};
    // The coroutines reach the counters and `client` through this closure, so it must outlive
    // them; waiting on every future below ensures that.
    auto worker = [&]() -> asio::awaitable<void> {
        while (next++ < total) {
            const api::Whoami whoami;
            auto answer = co_await client->send(whoami);
            if (!answer) ++failed;
        }
    };
    auto start = Clock::now();
    std::vector<std::future<void>> done;
    for (int i = 0; i < width; ++i) done.push_back(asio::co_spawn(io, worker(), asio::use_future));
    // Blocks the calling thread, so `io` must already be running on another one.
    for (auto& f : done) f.get();
    // Overwritten by each call, not added up, which is why `main` copies it between runs.
    failures = failed;
    return ms_since(start);
}

// curl with a config file of `total` URLs; no shell is involved.
double run_curl(const std::filesystem::path& config, bool parallel) {
    std::vector<std::string> args = {"curl", "-s", "--no-progress-meter", "-K", config.string()};
    if (parallel)
        args.insert(args.end(),
                    {"--parallel", "--parallel-immediate", "--parallel-max", std::to_string(in_flight)});
    // These pointers lead into the strings of `args`, so the list must be complete first. It is
    // built before the fork because the io thread is running, and allocating in the child could
    // hang on a lock that thread held.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp("curl", argv.data());
        // Reached only if exec fails. `_exit` leaves the parent's buffered output and exit
        // handlers alone.
        _exit(127);
    }
    int status = 0;
    // The measured time includes starting curl and its exit.
    waitpid(pid, &status, 0);
    double ms = ms_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("  (curl exited with status %d)\n", status);
    return ms;
}

// A ratio below 1 means the client was faster: 500 ms against 1000 ms for 1000 requests prints
// 0.500, 1.000 and 0.50.
void row(const char* what, double ours_ms, double curl_ms) {
    std::printf("%-28s drelt %7.3f ms/request   curl %7.3f ms/request   ratio %.2f\n", what, ours_ms / total,
                curl_ms / total, ours_ms / curl_ms);
}

}  // namespace

int main() {
    if (!std::getenv("DRELT_TEST_HS")) {
        std::printf(
            "bench-matrix-requests needs the test homeserver: run it as\n"
            "  tests/env/session --services synapse -- %s\n",
            "build/bench/matrix/bench-matrix-requests");
        return 0;
    }
    auto account = drelt::testsupport::register_user("bench");
    asio::io_context io;
    // Keeps `io.run()` from returning while nothing is queued, as before the first run and between
    // runs.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    auto client = Client::restore(io.get_executor(), {.homeserver = drelt::testsupport::homeserver()},
                                  Session{account.user_id, account.device_id, account.access_token})
                      .value();
    int failures = 0;
    run_client(io, client, 1, failures);  // warm up: connection, caches
    double sequential = run_client(io, client, 1, failures);
    int sequential_failures = failures;
    double parallel = run_client(io, client, in_flight, failures);
    int parallel_failures = failures;
    // Taken after all three client runs, so connections opened by the warm-up are counted.
    auto stats = client->http()->stats();

    // The token goes into a private file, never onto a command line or the screen.
    auto dir =
        std::filesystem::path(std::getenv("DRELT_TEST_STATE") ? std::getenv("DRELT_TEST_STATE") : "/tmp");
    auto config = dir / ("bench-curl-" + std::to_string(getpid()) + ".conf");
    {
        // Creates the file with owner-only access before the token is written; the stream then
        // reopens it and keeps that mode.
        int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        close(fd);
        // Closed at the end of this block, so the whole config is on disk before curl reads it.
        std::ofstream out(config);
        out << "header = \"Authorization: Bearer " << account.access_token << "\"\n";
        for (int i = 0; i < total; ++i)
            out << "url = \"" << drelt::testsupport::homeserver() << "/_matrix/client/v3/account/whoami\"\n"
                << "output = \"/dev/null\"\n";
    }
    double curl_sequential = run_curl(config, false);
    double curl_parallel = run_curl(config, true);
    std::filesystem::remove(config);

    std::printf("%d authenticated whoami requests to %s over one client\n", total,
                drelt::testsupport::homeserver().c_str());
    row("in sequence", sequential, curl_sequential);
    row("16 in flight", parallel, curl_parallel);
    std::printf("failed requests: %d in sequence, %d in flight; connections opened: %llu\n",
                sequential_failures, parallel_failures,
                static_cast<unsigned long long>(stats.connections_opened));

    // The client goes while `io` still runs. Dropping the guard then lets `run()` return once its
    // work is done; with the guard held, the join would never end.
    client.reset();
    work.reset();
    runner.join();
    return 0;
}
