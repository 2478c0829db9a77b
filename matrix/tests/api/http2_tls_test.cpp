// HTTP/2 and TLS trust against a local HTTP/2 server (node) with a certificate made for the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "drelt/matrix/http/http_client.hpp"
#include "run_sync.hpp"

using namespace drelt::matrix;
using namespace drelt::matrix::testing;
namespace asio = boost::asio;

namespace {

int run(std::vector<std::string> args) {
    // The pointers lead into args, which is a copy of its own, so they stay valid and writable
    // until exec; execvp also needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed. _exit keeps the child from running the test process's
        // exit handlers or flushing its copied buffers.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code; -1 keeps it from looking like success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A self-signed certificate for 127.0.0.1 in a folder of its own.
bool make_certificate(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // The -nodes option leaves the key without a passphrase, so nothing prompts for one. The
    // address goes into subjectAltName because the tests reach the server by IP, not by host name.
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) == 0;
}

class H2Server {
public:
    explicit H2Server(const std::filesystem::path& dir) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            close(out[0]);
            // The child must drop its copy of the writing end of its own stdin, or it would never
            // see end of input.
            close(in[1]);
            std::string script = std::string(DRELT_TEST_SOURCE_DIR) + "/h2_server.mjs";
            std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
            execlp("node", "node", script.c_str(), key.c_str(), cert.c_str(), nullptr);
            _exit(127);
        }
        // With the parent's copy closed, a child that dies before printing gives fgets an end of
        // file instead of a wait without end.
        close(out[1]);
        close(in[0]);
        stdin_ = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[32] = {};
        // Blocks until the server prints its port. The port stays 0 if no line comes, which SetUp
        // treats as a failed start.
        if (f && fgets(line, sizeof line, f)) port_ = std::atoi(line);
        if (f) fclose(f);
    }
    ~H2Server() {
        // Closing stdin tells the server to end, so it has to come before waitpid, which would
        // otherwise block.
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

class Http2Tls : public ::testing::Test {
protected:
    void SetUp() override {
        if (run({"node", "--version"}) != 0) GTEST_SKIP() << "node is not installed";
        dir_ = std::filesystem::temp_directory_path() / ("drelt-h2-" + std::to_string(getpid()));
        ASSERT_TRUE(make_certificate(dir_ / "server"));
        ASSERT_TRUE(make_certificate(dir_ / "other"));
        server_ = std::make_unique<H2Server>(dir_ / "server");
        ASSERT_GT(server_->port(), 0) << "the HTTP/2 test server did not start";
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::string cert(const char* which) { return read_file(dir_ / which / "cert.pem"); }

    Runtime rt{4};
    std::filesystem::path dir_;
    std::unique_ptr<H2Server> server_;
};

}  // namespace

TEST_F(Http2Tls, HttpTwoIsUsedAndSixteenRequestsShareOneConnection) {
    auto http =
        http::HttpClient::create(rt.executor(), {.trust = http::TlsTrust::exactly({cert("server")})}).value();
    // This request finishes before the others start, so they find an open HTTP/2 connection and do
    // not race to open their own.
    auto first = rt.run(http->perform({.url = server_->url() + "/first"}));
    ASSERT_TRUE(first) << first.error().describe();
    EXPECT_EQ(first->http_version, 2);
    EXPECT_EQ(nlohmann::json::parse(first->body)["version"], "2.0");

    std::vector<std::future<std::optional<MxResult<http::HttpResponse>>>> pending;
    for (int i = 0; i < 16; ++i)
        pending.push_back(
            spawn_future(rt.executor(), http->perform({.url = server_->url() + "/" + std::to_string(i)})));
    for (int i = 0; i < 16; ++i) {
        auto answer = std::move(*pending[i].get());
        ASSERT_TRUE(answer) << answer.error().describe();
        auto body = nlohmann::json::parse(answer->body);
        EXPECT_EQ(body["path"], "/" + std::to_string(i));
        EXPECT_EQ(body["sessions"], 1) << "every stream rides the first connection";
    }
    EXPECT_EQ(http->stats().connections_opened, 1u);
}

TEST_F(Http2Tls, TrustIsExactlyWhatWasGiven) {
    struct Case {
        const char* name;
        http::TlsTrust trust;
        bool connects;
    };
    // An empty exact list must refuse and not fall back to the system roots. In the joined text
    // the server's certificate comes second, so reading only the first would fail.
    std::vector<Case> cases = {
        {"exactly the server's certificate", http::TlsTrust::exactly({cert("server")}), true},
        {"exactly another certificate", http::TlsTrust::exactly({cert("other")}), false},
        {"exactly nothing", http::TlsTrust::exactly({}), false},
        {"system roots only", http::TlsTrust::system_and(), false},
        {"system roots and the server's certificate", http::TlsTrust::system_and({cert("server")}), true},
        {"two certificates in one text", http::TlsTrust::exactly({cert("other") + cert("server")}), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a client of its own, so no connection opened under another case's trust
        // can be reused.
        auto http = http::HttpClient::create(rt.executor(), {.trust = c.trust});
        ASSERT_TRUE(http);
        auto answer = rt.run(http.value()->perform({.url = server_->url() + "/"}));
        EXPECT_EQ(answer.ok(), c.connects);
        if (!answer.ok() && !c.connects) {
            // The kind tells a refused certificate apart from a server that could not be reached.
            EXPECT_EQ(answer.error().kind, ErrorKind::Tls) << answer.error().describe();
        }
    }
}
