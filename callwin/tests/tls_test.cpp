// Service certificates through the real chromium: servers with certificates from an authority made at test
// time, and from the test run's two authorities; the page reaches them by fetch and by WebSocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "program.h"
#include "support.h"
#include "tls_server.h"

namespace {

using namespace std::chrono_literals;
using callwin_test::Program;
using callwin_test::TlsServer;
using nlohmann::json;

// Starts the program with a page and a certificate authority, has the page call test servers, and
// checks both what the page got and what the program logged. The servers and programs are locals
// of the test bodies, so they are gone before the scratch folder that holds their files is
// removed.
class ServiceCertificates : public testing::Test {
protected:
    void SetUp() override {
        // Without a display the test fails and is not skipped; a fatal failure in SetUp keeps the
        // test body from running.
        if (auto why = callwin_test::missing_display(); !why.empty()) GTEST_FAIL() << why;
        certs_ = s_.path() / "certs";
        std::filesystem::create_directories(certs_);
        ASSERT_EQ(std::system((std::string(CALLWIN_TESTS) + "/make_certs.sh " + certs_.string()).c_str()), 0);
        callwin_test::write_test_page(s_.path() / "root");
    }

    std::unique_ptr<TlsServer> server(const std::string& name) {
        return std::make_unique<TlsServer>((certs_ / (name + ".chain.pem")).string(), (certs_ / (name + ".key")).string());
    }

    std::unique_ptr<Program> start(const std::string& hosts) { return start(hosts, certs_ / "ca.pem"); }
    std::unique_ptr<Program> start(const std::string& hosts, const std::filesystem::path& ca) {
        std::vector<std::string> args = {
            "--url",    "drelt-call://call/element-call/index.html#?roomId=%21r%3Ahs",
            "--widget", "w1",
            "--root",   (s_.path() / "root").string(),
            "--ca",     ca.string(),
            "--hosts",  hosts,
            "--title",  callwin_test::unique_title("сертификаты")};
        auto p = std::make_unique<Program>(args, s_.path() / "chromium.log");
        // Waits for the line "R" before a test sends its first request. A failed wait is recorded
        // with the tail of the log, but the program is still returned.
        EXPECT_TRUE(p->line_until("R")) << p->log_tail();
        return p;
    }

    // What the page got from the URL: "ok" or "hello", else its failure.
    std::string reach(Program& p, const std::string& how, const std::string& url) {
        // widget_until below is asked by action alone, so the id tells this request's answer from
        // a late one to an earlier request, which is passed over.
        const std::string id = "req-" + std::to_string(++requests_);
        // The JSON is put together by hand, so how and url must hold nothing that needs escaping,
        // such as a quote or a backslash.
        p.send(R"(T {"api":"toWidget","widgetId":"w1","action":")" + how + R"(","requestId":")" + id +
               R"(","data":{"url":")" + url + "\"}}\n");
        while (auto f = p.widget_until(how)) {
            if (f->value("requestId", "") != id) continue;
            const json r = (*f)["response"];
            return r.contains("got") ? r["got"].get<std::string>() : "failed: " + r.value("failed", "");
        }
        // This and "failed: " both differ from "ok" and "hello", so an EXPECT_NE also holds when
        // the page stays silent; the refusal tests therefore look for the log line too.
        return "no answer";
    }

    bool has_prefix(Program& p, const std::string& prefix, const std::string& suffix) {
        // Both ends must match on the same line, and an empty suffix fits any. The length is
        // checked before the subtraction because the sizes are unsigned and would wrap round for a
        // shorter line.
        for (auto& l : p.lines())
            if (l.rfind(prefix, 0) == 0 && l.size() >= suffix.size() &&
                l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        return false;
    }

    callwin_test::Scratch s_;
    std::filesystem::path certs_;
    int requests_ = 0;
};

TEST_F(ServiceCertificates, OurAuthoritysServersAreReachedByFetchAndWebSocket) {
    auto good = server("good");
    auto via = server("viainter");
    auto p = start("localhost");
    const std::string base = "https://localhost:" + std::to_string(good->port());
    EXPECT_EQ(reach(*p, "fetch", base + "/one"), "ok");
    EXPECT_EQ(reach(*p, "fetch", base + "/two"), "ok");
    EXPECT_EQ(reach(*p, "ws", "wss://localhost:" + std::to_string(good->port()) + "/rtc"), "hello");
    EXPECT_EQ(reach(*p, "fetch", "https://localhost:" + std::to_string(via->port()) + "/"), "ok");
    // Chromium trusted them itself: nothing was rejected and let through.
    EXPECT_FALSE(has_prefix(*p, "L сертификат не наш:", ""));
    p->close_input();
    EXPECT_TRUE(p->exit_status());
}

TEST_F(ServiceCertificates, OthersAreRefusedWithTheLine) {
    auto good = server("good");
    auto expired = server("expired");
    auto cnonly = server("cnonly");
    auto foreign = server("foreignsigned");
    auto clientonly = server("clientonly");
    auto p = start("localhost");
    const auto port = [](const std::unique_ptr<TlsServer>& s) { return std::to_string(s->port()); };

    struct Case {
        const char* name;
        const std::unique_ptr<TlsServer>& server;
    } cases[] = {
        {"expired", expired}, {"cnonly", cnonly}, {"foreignsigned", foreign}, {"clientonly", clientonly}};
    for (auto& c : cases) {
        // The servers share the name localhost, so lines from earlier cases look alike and only
        // the growth tells. This shorter prefix counts at least as many lines as the stricter
        // match below: if the first case left 2, the second needs 4.
        const size_t refusals = std::count_if(p->lines().begin(), p->lines().end(), [](const std::string& l) {
            return l.rfind("L сертификат не наш: localhost", 0) == 0;
        });
        EXPECT_NE(reach(*p, "fetch", "https://localhost:" + port(c.server) + "/"), "ok") << c.name;
        EXPECT_NE(reach(*p, "ws", "wss://localhost:" + port(c.server) + "/"), "hello") << c.name;
        const size_t now = std::count_if(p->lines().begin(), p->lines().end(), [](const std::string& l) {
            return l.rfind("L сертификат не наш: localhost, ошибка -", 0) == 0 &&
                   l.find(", в цепочке 0") != std::string::npos;
        });
        EXPECT_GE(now, refusals + 2) << c.name << ": fetch and wss are each refused with the line";
    }
    // The good server has the same host name as the refused ones, so a refusal remembered by name
    // alone would show here.
    EXPECT_EQ(reach(*p, "fetch", "https://localhost:" + port(good) + "/"), "ok")
        << "refusals stick to their own chain";
    p->close_input();
    EXPECT_TRUE(p->exit_status());
}

// The test run's authority, as drelt hands it over, and the second one that nothing trusts: chromium judges
// the chain it was shown itself, so a man in the middle who passes any other look at the server through to
// the real one gains nothing.
class ServiceTrust : public ServiceCertificates {
protected:
    void SetUp() override {
        ServiceCertificates::SetUp();
        const char* ca = std::getenv("DRELT_TEST_CA");
        if (!ca || !*ca) GTEST_FAIL() << "DRELT_TEST_CA is not set: run under tests/env/session";
        // The certificates and keys that pem() names are expected beside the authority file.
        env_ = std::filesystem::path(ca).parent_path();
        // The authority file in the call folder, as drelt writes it there.
        std::filesystem::create_directories(s_.path() / "call");
        std::filesystem::copy_file(ca, s_.path() / "call" / "ca.pem");
    }
    std::string pem(const std::string& name) const { return (env_ / name).string(); }
    std::unique_ptr<Program> start_listed() { return start("127.0.0.1", s_.path() / "call" / "ca.pem"); }
    std::string url(const TlsServer& s, const char* scheme = "https") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port()) + "/";
    }

    std::filesystem::path env_;
};

TEST_F(ServiceTrust, TheRunsAuthorityIsTrustedOnChromiumsOwnConnection) {
    TlsServer good(pem("server.pem"), pem("server.key"));
    auto p = start_listed();
    EXPECT_EQ(reach(*p, "fetch", url(good)), "ok");
    EXPECT_EQ(reach(*p, "ws", url(good, "wss")), "hello");
    EXPECT_FALSE(has_prefix(*p, "L сертификат не наш:", ""));
    p->close_input();
    EXPECT_TRUE(p->exit_status());
}

TEST_F(ServiceTrust, TheSecondAuthorityIsRefusedForAListedHost) {
    TlsServer other(pem("other-server.pem"), pem("other-server.key"));
    auto p = start_listed();
    EXPECT_NE(reach(*p, "fetch", url(other)), "ok");
    EXPECT_NE(reach(*p, "ws", url(other, "wss")), "hello");
    // The code must be -202 here, while the localhost cases above take any negative one. One such
    // line is enough for both requests.
    EXPECT_TRUE(has_prefix(*p, "L сертификат не наш: 127.0.0.1, ошибка -202", ", в цепочке 0"));
    p->close_input();
    EXPECT_TRUE(p->exit_status());
}

TEST_F(ServiceTrust, AManInTheMiddleWhoPassesOtherLooksThroughIsRefused) {
    // The first pair is shown to clients that do not offer h2, the second to those that do. A look
    // made without h2 would therefore see the good chain, and the fetch is refused only if the
    // verdict rests on the chain Chromium itself was shown.
    TlsServer middle(pem("server.pem"), pem("server.key"), pem("other-server.pem"), pem("other-server.key"));
    auto p = start_listed();
    // Read once the program is up, so connections made during its start do not count towards the
    // check at the end.
    const int before = middle.connections();
    EXPECT_NE(reach(*p, "fetch", url(middle) + "token"), "ok");
    EXPECT_NE(reach(*p, "fetch", url(middle) + "again"), "ok");
    EXPECT_TRUE(has_prefix(*p, "L сертификат не наш: 127.0.0.1, ошибка -202", ", в цепочке 0"));
    // Chromium did reach it: the refusal is its verdict on the chain it was shown.
    EXPECT_GE(middle.connections(), before + 1);
    p->close_input();
    EXPECT_TRUE(p->exit_status());
}

}  // namespace
