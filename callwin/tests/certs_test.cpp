// The authority file and the certificate database made from it, with certificates made at test time by
// make_certs.sh, and the host of a request.
#include "certs.h"

#include <cert.h>
#include <certdb.h>
#include <gtest/gtest.h>
#include <nss.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pk11pub.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "authorities.h"

namespace {

namespace fs = std::filesystem;

// Shares one directory of generated certificates across the suite, since making them runs an
// external script, while journal_ is new for each test. Certificates are compared as DER bytes
// throughout: roots() returns what the authority reader finds, der() gives the expected value, and
// database() reads back what seeding stored.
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
    // Lines logged by the reader are appended to journal_, so a test that calls this repeatedly
    // must clear it to count the lines of one call.
    std::vector<std::string> roots(const std::string& ca) {
        return win::read_ca((dir_ / ca).string(), [&](const std::string& l) { journal_.push_back(l); });
    }
    // Takes the first certificate in the PEM file; PEM_read_bio_X509 passes over blocks of other
    // kinds, such as a key.
    static std::string der(const std::string& pem_file) {
        const std::string pem = read(pem_file);
        // The BIO reads pem's memory in place, so pem must outlive it.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        // Starting from a null pointer makes i2d_X509 allocate the buffer itself, which is why
        // OPENSSL_free releases it below.
        unsigned char* out = nullptr;
        const int n = i2d_X509(x, &out);
        std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n));
        OPENSSL_free(out);
        X509_free(x);
        BIO_free(bio);
        return bytes;
    }

    // What the database under home holds, as NSS reads it: each certificate's DER and its SSL trust flags.
    static std::map<std::string, unsigned> database(const fs::path& home) {
        std::map<std::string, unsigned> out;
        const std::string spec = "sql:" + browser::authority_database(home).string();
        // Read-only keeps the inspection from changing the database, and NOROOTINIT stops NSS from
        // looking for its built-in roots module, whose certificates would otherwise join the list
        // and spoil the counts.
        NSSInitContext* ctx =
            NSS_InitContext(spec.c_str(), "", "", "", nullptr, NSS_INIT_READONLY | NSS_INIT_NOROOTINIT);
        // A database that cannot be opened gives the same empty map as one without certificates.
        if (!ctx) return out;
        if (CERTCertList* list = PK11_ListCerts(PK11CertListAll, nullptr)) {
            for (CERTCertListNode* n = CERT_LIST_HEAD(list); !CERT_LIST_END(n, list); n = CERT_LIST_NEXT(n)) {
                CERTCertTrust trust{};
                // A certificate with no trust record is listed with flags 0 instead of being left
                // out.
                const unsigned flags = CERT_GetCertTrust(n->cert, &trust) == SECSuccess ? trust.sslFlags : 0;
                // The length is passed explicitly because DER may contain zero bytes. The copy is
                // needed since the list owns the original bytes.
                out[std::string(reinterpret_cast<char*>(n->cert->derCert.data), n->cert->derCert.len)] =
                    flags;
            }
            // The certificates hold references into NSS, so they are released before the context
            // shuts down.
            CERT_DestroyCertList(list);
        }
        NSS_ShutdownContext(ctx);
        return out;
    }

    // Static because SetUpTestSuite fills it before any test object exists.
    static fs::path dir_;
    std::vector<std::string> journal_;
};
fs::path Chains::dir_;

TEST_F(Chains, TheAuthorityFileAsDreltWritesIt) {
    EXPECT_EQ(roots("ca.pem"), std::vector<std::string>{der("root.pem")}) << "a key before the certificate";
    EXPECT_EQ(journal_, std::vector<std::string>{});
    EXPECT_TRUE(roots("keyonly.pem").empty());
    EXPECT_EQ(journal_, std::vector<std::string>{"центр не прочитан — сертификаты служб не пройдут"});
    journal_.clear();
    EXPECT_TRUE(roots("missing.pem").empty());
    EXPECT_EQ(journal_.size(), 1u);
}

// The database holds exactly the authorities of the last start, each trusted to issue server certificates
// and for nothing else; what an earlier start or anyone else put there is gone.
TEST_F(Chains, TheDatabaseHoldsExactlyTheAuthoritiesOfThisStart) {
    const fs::path home = dir_ / "home";
    ASSERT_TRUE(browser::seed_authorities(home, {der("root.pem"), der("foreign.pem")}));
    auto held = database(home);
    ASSERT_EQ(held.size(), 2u);
    // Single bits are tested instead of the whole value, since NSS can set others beside them,
    // such as CERTDB_VALID_CA.
    for (const auto& [cert, flags] : held) {
        EXPECT_TRUE(flags & CERTDB_TRUSTED_CA) << "trusted to issue server certificates";
        EXPECT_FALSE(flags & CERTDB_TRUSTED) << "no server's own certificate is trusted as such";
    }
    EXPECT_TRUE(held.count(der("foreign.pem")));

    // Seeding the same home again with one authority must bring the count from 2 to 1: the new
    // list replaces the old one instead of adding to it.
    ASSERT_TRUE(browser::seed_authorities(home, {der("root.pem")}));
    held = database(home);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(held.count(der("root.pem")));
    // Masking with perms::all drops the set-id and sticky bits; what remains must be exactly 0700.
    EXPECT_EQ((fs::status(browser::authority_database(home)).permissions() & fs::perms::all),
              fs::perms::owner_all);

    // An empty list is valid and leaves no authority behind, whereas bytes that are not a
    // certificate make seeding fail.
    ASSERT_TRUE(browser::seed_authorities(home, {}));
    EXPECT_TRUE(database(home).empty());
    EXPECT_FALSE(browser::seed_authorities(home, {"not a certificate"}));
}

// XDG directories default to places under HOME, so moving HOME alone would move them too. The
// unset XDG_CONFIG_HOME and the empty XDG_DATA_HOME are therefore filled in from the old home,
// /home/u, while XDG_CACHE_HOME, which has a value, passes through.
TEST(BrowserEnvironment, OnlyTheHomeMoves) {
    std::string vars[] = {"PATH=/usr/bin", "HOME=/home/u", "XDG_CACHE_HOME=/fast/cache",
                          "XDG_DATA_HOME=", "DISPLAY=:5"};
    std::vector<char*> env;
    for (auto& v : vars) env.push_back(v.data());
    env.push_back(nullptr);
    const auto got = browser::browser_environment(env.data(), "/data/call/webview");
    const std::set<std::string> set(got.begin(), got.end());
    EXPECT_EQ(set, (std::set<std::string>{"PATH=/usr/bin", "HOME=/data/call/webview",
                                          "XDG_CACHE_HOME=/fast/cache", "XDG_DATA_HOME=/home/u/.local/share",
                                          "XDG_CONFIG_HOME=/home/u/.config", "DISPLAY=:5"}));
    // The set hides repeats, so equal sizes prove that no entry, such as a second HOME, occurs
    // twice.
    EXPECT_EQ(got.size(), set.size());
}

// The awkward cases fix where the host ends: the last "@" closes the user part ("a@b@host" gives
// "host"), a "?" ends the host before a later colon can pass for a port, and an IPv6 address loses
// its brackets but keeps its colons. A missing scheme is accepted.
TEST(CertificateHost, HostAloneLowerCased) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://user:pw@Matrix.Example.ORG:8448/_matrix/x?y#z", "matrix.example.org"},
        {"wss://svc.example:8798/rtc", "svc.example"},
        {"https://[FE80::1]:8443/x", "fe80::1"},
        {"https://[::1]/x", "::1"},
        {"https://a@b@host/x", "host"},
        {"https://host?q=1:2", "host"},
        {"http://host", "host"},
        {"ws://host#f", "host"},
        {"host:99/x", "host"},
    };
    for (auto& c : cases) EXPECT_EQ(win::certificate_host(c.url), c.host) << c.url;
}

// The "net::" prefix is optional, and an unknown name gives 0.
TEST(NetErrorCode, ChromiumsNumbers) {
    EXPECT_EQ(win::net_error_code("net::ERR_CERT_AUTHORITY_INVALID"), -202);
    EXPECT_EQ(win::net_error_code("net::ERR_CERT_DATE_INVALID"), -201);
    EXPECT_EQ(win::net_error_code("ERR_CERT_COMMON_NAME_INVALID"), -200);
    EXPECT_EQ(win::net_error_code("net::ERR_SOMETHING_NEW"), 0);
}

}  // namespace
