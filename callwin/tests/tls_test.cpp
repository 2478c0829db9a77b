// Service certificates through the real chromium: servers with certificates from an authority made at test
// time; the page reaches them by fetch and by WebSocket.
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

class ServiceCertificates : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = callwin_test::missing_display(); !why.empty()) GTEST_FAIL() << why;
        certs_ = s_.path() / "certs";
        std::filesystem::create_directories(certs_);
        ASSERT_EQ(std::system((std::string(CALLWIN_TESTS) + "/make_certs.sh " + certs_.string()).c_str()), 0);
        callwin_test::write_test_page(s_.path() / "root");
    }

    std::unique_ptr<TlsServer> server(const std::string& name) {
        return std::make_unique<TlsServer>((certs_ / (name + ".chain.pem")).string(), (certs_ / (name + ".key")).string());
    }

    std::unique_ptr<Program> start(const std::string& hosts) {
        std::vector<std::string> args = {"--url", "drelt-call://call/element-call/index.html#?roomId=%21r%3Ahs",
                                         "--widget", "w1", "--root", (s_.path() / "root").string(),
                                         "--ca", (certs_ / "ca.pem").string(), "--hosts", hosts,
                                         "--title", callwin_test::unique_title("сертификаты")};
        auto p = std::make_unique<Program>(args, s_.path() / "chromium.log");
        EXPECT_TRUE(p->line_until("R")) << p->log_tail();
        return p;
    }

    // What the page got from the URL: "ok" or "hello", else its failure.
    std::string reach(Program& p, const std::string& how, const std::string& url) {
        const std::string id = "req-" + std::to_string(++requests_);
        p.send(R"(T {"api":"toWidget","widgetId":"w1","action":")" + how + R"(","requestId":")" + id +
               R"(","data":{"url":")" + url + "\"}}\n");
        while (auto f = p.widget_until(how)) {
            if (f->value("requestId", "") != id) continue;
            const json r = (*f)["response"];
            return r.contains("got") ? r["got"].get<std::string>() : "failed: " + r.value("failed", "");
        }
        return "no answer";
    }

    size_t count(Program& p, const std::string& line) {
        return static_cast<size_t>(std::count(p.lines().begin(), p.lines().end(), line));
    }

    bool has_prefix(Program& p, const std::string& prefix, const std::string& suffix) {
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
    // One line per accepted host, however many requests.
    EXPECT_EQ(count(*p, "L сертификат нашего центра: localhost"), 1u);
    p->close_input();
    EXPECT_TRUE(p->exit_status());
}

TEST_F(ServiceCertificates, OthersAreRefusedWithTheLine) {
    auto good = server("good");
    auto expired = server("expired");
    auto cnonly = server("cnonly");
    auto foreign = server("foreignsigned");
    auto p = start("localhost");
    const auto port = [](const std::unique_ptr<TlsServer>& s) { return std::to_string(s->port()); };

    // A valid chain, but for a host that is not listed.
    EXPECT_NE(reach(*p, "fetch", "https://127.0.0.1:" + port(good) + "/"), "ok");
    EXPECT_EQ(count(*p, "L сертификат не наш: 127.0.0.1, ошибка -202, в цепочке 1"), 1u);
    struct Case {
        const char* name;
        const std::unique_ptr<TlsServer>& server;
    } cases[] = {{"expired", expired}, {"cnonly", cnonly}, {"foreignsigned", foreign}};
    for (auto& c : cases) {
        const size_t refusals = std::count_if(p->lines().begin(), p->lines().end(), [](const std::string& l) {
            return l.rfind("L сертификат не наш: localhost", 0) == 0;
        });
        EXPECT_NE(reach(*p, "fetch", "https://localhost:" + port(c.server) + "/"), "ok") << c.name;
        EXPECT_NE(reach(*p, "ws", "wss://localhost:" + port(c.server) + "/"), "hello") << c.name;
        const size_t now = std::count_if(p->lines().begin(), p->lines().end(), [](const std::string& l) {
            return l.rfind("L сертификат не наш: localhost, ошибка -", 0) == 0 &&
                   l.find(", в цепочке 1") != std::string::npos;
        });
        EXPECT_GE(now, refusals + 2) << c.name << ": fetch and wss are each refused with the line";
    }
    EXPECT_EQ(count(*p, "L сертификат нашего центра: localhost"), 0u);
    p->close_input();
    EXPECT_TRUE(p->exit_status());
}

}  // namespace
