// The certificate check on chains made at test time by make_certs.sh, and the host of a request.
#include "certs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class Chains : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/callwin-certs.XXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(std::system((std::string(CALLWIN_TESTS) + "/make_certs.sh " + dir_.string()).c_str()), 0)
            << "see " << dir_ / "make_certs.log";
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string read(const std::string& name) {
        std::ifstream in(dir_ / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The PEM texts of a chain file, one certificate each.
    static std::vector<std::string> chain(const std::string& name) {
        std::vector<std::string> out;
        const std::string all = read(name);
        const std::string end = "-----END CERTIFICATE-----\n";
        for (size_t at = 0, next; (next = all.find(end, at)) != std::string::npos; at = next + end.size())
            out.push_back(all.substr(at, next + end.size() - at));
        return out;
    }

    std::unique_ptr<win::ServiceCertCheck> check(std::vector<std::string> hosts, const std::string& ca = "ca.pem") {
        auto c = std::make_unique<win::ServiceCertCheck>();
        win::read_ca(*c, (dir_ / ca).string(), hosts, [&](const std::string& l) { journal_.push_back(l); });
        return c;
    }

    static fs::path dir_;
    std::vector<std::string> journal_;
};
fs::path Chains::dir_;

TEST_F(Chains, OnlyListedHostsWithAChainToOurAuthority) {
    auto ours = check({"LocalHost", "127.0.0.1", "::1"});
    EXPECT_EQ(journal_, std::vector<std::string>{});  // a key before the certificate is passed over
    EXPECT_EQ(ours->roots.size(), 1u);
    struct Case {
        std::string file, host;
        bool ok;
    } cases[] = {
        {"good.chain.pem", "localhost", true},
        {"good.chain.pem", "127.0.0.1", true},
        {"good.chain.pem", "::1", true},
        {"viainter.chain.pem", "localhost", true},
        {"cnonly.chain.pem", "localhost", false},        // the common name is not consulted
        {"expired.chain.pem", "localhost", false},
        {"foreignsigned.chain.pem", "localhost", false},
        {"clientonly.chain.pem", "localhost", false},    // not for server authentication
        {"good.chain.pem", "other.localhost", false},    // not listed
    };
    for (auto& c : cases) EXPECT_EQ(win::verify_chain(*ours, c.host, chain(c.file)), c.ok) << c.file << " " << c.host;

    // The intermediate must be sent; the root may be, and changes nothing.
    EXPECT_FALSE(win::verify_chain(*ours, "localhost", {chain("viainter.chain.pem")[0]}));
    auto with_root = chain("good.chain.pem");
    with_root.push_back(read("root.pem"));
    EXPECT_TRUE(win::verify_chain(*ours, "localhost", with_root));
    EXPECT_FALSE(win::verify_chain(*ours, "localhost", {}));
    EXPECT_FALSE(win::verify_chain(*ours, "localhost", {"not a certificate"}));
}

TEST_F(Chains, NoHostsOrNoAuthorityAcceptNothing) {
    EXPECT_FALSE(win::verify_chain(*check({}), "localhost", chain("good.chain.pem")));
    auto none = check({"localhost"}, "keyonly.pem");
    EXPECT_EQ(journal_, std::vector<std::string>{"центр не прочитан — сертификаты служб не пройдут"});
    EXPECT_FALSE(win::verify_chain(*none, "localhost", chain("good.chain.pem")));
    journal_.clear();
    check({"localhost"}, "missing.pem");
    EXPECT_EQ(journal_.size(), 1u);
    // Another authority's file makes our servers foreign.
    win::ServiceCertCheck foreign;
    win::read_ca(foreign, (dir_ / "foreign.pem").string(), {"localhost"}, [](const std::string&) {});
    EXPECT_FALSE(win::verify_chain(foreign, "localhost", chain("good.chain.pem")));
    EXPECT_TRUE(win::verify_chain(foreign, "localhost", chain("foreignsigned.chain.pem")));
}

TEST(CertificateHost, HostAlonePortApartLowerCased) {
    struct Case {
        const char* url;
        const char* host;
        int port;
    } cases[] = {
        {"https://user:pw@Matrix.Example.ORG:8448/_matrix/x?y#z", "matrix.example.org", 8448},
        {"wss://svc.example:8798/rtc", "svc.example", 8798},
        {"https://[FE80::1]:8443/x", "fe80::1", 8443},
        {"https://[::1]/x", "::1", 443},
        {"https://a@b@host/x", "host", 443},
        {"https://host?q=1:2", "host", 443},
        {"http://host", "host", 80},
        {"ws://host#f", "host", 80},
        {"host:99/x", "host", 99},
    };
    for (auto& c : cases) {
        EXPECT_EQ(win::certificate_host(c.url), c.host) << c.url;
        EXPECT_EQ(win::certificate_port(c.url), c.port) << c.url;
    }
}

TEST(NetErrorCode, ChromiumsNumbers) {
    EXPECT_EQ(win::net_error_code("net::ERR_CERT_AUTHORITY_INVALID"), -202);
    EXPECT_EQ(win::net_error_code("net::ERR_CERT_DATE_INVALID"), -201);
    EXPECT_EQ(win::net_error_code("ERR_CERT_COMMON_NAME_INVALID"), -200);
    EXPECT_EQ(win::net_error_code("net::ERR_SOMETHING_NEW"), 0);
}

}  // namespace
