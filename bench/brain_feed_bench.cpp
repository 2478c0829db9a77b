// The `brain` proxy fetching "/feed" of 3,000 posts (about 4 MB of JSON, sent gzip) from the fake AI
// server and parsing it, beside `curl --compressed` fetching the same answer. Needs the test environment
// (tests/env/session -- build/bench/bench-brain-feed); prints the median of each and their ratio.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <type_traits>
#include <vector>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/state/client.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "median.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace ts = drelt::testsupport;
namespace core = drelt::core;
using drelt::bench::median;
constexpr int kRuns = 7;

// Keeps the fraction of a millisecond, and uses the steady clock so that a change of the system
// time cannot distort a figure.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Hands the core one fixed access token, which is what the benchmark needs from a client. Account
// data is not provided: a code path that asks for it ends the process at once, so a benchmark
// extended that way needs a real implementation here.
class TokenClient final : public core::Client {
public:
    explicit TokenClient(std::string t) : token(std::move(t)) {}
    std::string token;
    std::optional<std::string> access_token() const override { return token; }
    core::AccountData& account_data() override { std::abort(); }
};

template <typename T>
T run(boost::asio::awaitable<T> task) {
    // A context of its own for each call, so io.run() returns once this task and the work it
    // started there are done, and the caller gets a plain blocking call.
    boost::asio::io_context io;
    // std::optional<void> does not exist, so a task without a result takes its own branch.
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
        io.run();
    } else {
        std::optional<T> out;
        // Capturing by reference works because io.run() below finishes the coroutine before out
        // and task go out of scope. The optional also spares T a default constructor.
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                              boost::asio::detached);
        io.run();
        return std::move(*out);
    }
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

std::string feed_json() {
    json posts = json::array();
    // The phrase is 21 bytes in UTF-8, so 55 copies make 1,155 bytes a post, and 3,000 posts about
    // 3.5 MB before the other fields are added.
    const std::string words = repeat("пост ленты, ", 55);
    for (int i = 0; i < 3000; ++i)
        posts.push_back({{"id", "p" + std::to_string(i)},
                         {"chan", "chan" + std::to_string(i % 3)},
                         {"date", 1'700'000'000 + i},
                         {"text", words + std::to_string(i)},
                         {"entities", json::array({{{"type", "bold"}, {"offset", 0}, {"length", 5}}})}});
    return json{{"posts", posts}, {"state", "ready"}}.dump();
}

void control(const std::string& path, const json& body) {
    // Makes a new client for each request and drops the answer, so a refused script is noticed
    // only later, when the fetched feed is checked.
    auto client = core::lib::service_client(std::chrono::seconds(30));
    core::lib::ServiceRequest request{.method = "POST", .url = ts::fake_ai() + path, .headers = {"Content-Type: application/json"},
                                      .body = body.dump()};
    (void)run((*client)->send(std::move(request)));
}

bool run_curl(const std::string& url, const std::string& token, const std::string& ca) {
    std::string auth = "Authorization: Bearer " + token;
    // The array borrows the characters of url, token header and ca, which must stay alive until
    // the spawn, and the null pointer marks its end for posix_spawnp.
    const char* argv[] = {"curl", "-sS", "--compressed", "--cacert", ca.c_str(), "-H", auth.c_str(), "-o", "/dev/null",
                          url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // Only a normal exit with code 0 counts; a curl ended by a signal is a failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    if (ts::fake_ai().empty()) {
        std::fprintf(stderr, "run it inside tests/env/session\n");
        return 1;
    }
    // Both variables are set before control() and the core make their clients, so the order
    // matters for code that reads them at that point.
    setenv("DRELT_SERVICE_URL", ts::fake_service().c_str(), 1);
    setenv("DRELT_CA_FILE", ts::test_ca().c_str(), 1);
    auto owner = ts::register_user("owner");
    const std::string text = feed_json();
    // Scripted once, before the loop, for all 14 fetches: seven rounds with one proxy call and one
    // curl each.
    control("/test/script", {{"user", owner.user_id}, {"path", "/feed"}, {"answers", json::array({{{"text", text}, {"gzip", true}, {"keep", true}}})}});

    auto c = core::Core::create({});
    run(c->put_client(std::make_shared<TokenClient>(owner.access_token)));
    // Supplies the executor that proxy() takes as an argument; main does not run this context
    // itself.
    boost::asio::io_context blocking;
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        auto answer = run(core::brain::proxy(*c, "/feed", {}, std::nullopt, blocking.get_executor()));
        ours.push_back(ms_since(start));
        // Checked after the time is taken, so the check adds nothing to the figure. The 3000 must
        // change together with the loop in feed_json().
        if (!answer || (*answer)["posts"].size() != 3000) {
            std::fprintf(stderr, "the proxy failed: %s\n", answer ? "posts missing" : answer.error().c_str());
            return 1;
        }
        start = Clock::now();
        // The same path, token and certificate as the proxy call. The time includes starting the
        // curl process and waiting for its end, but not parsing, as the body goes to /dev/null.
        if (!run_curl(ts::fake_ai() + "/feed?", owner.access_token, ts::test_ca())) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        theirs.push_back(ms_since(start));
    }
    // The byte count is the JSON before compression. A ratio above 1 means the proxy took longer:
    // 60 ms against 40 ms prints 1.50.
    std::printf("brain /feed, %zu bytes of JSON (gzip): %.1f ms; curl --compressed: %.1f ms; ratio %.2f\n", text.size(),
                median(ours), median(theirs), median(ours) / median(theirs));
    return 0;
}
