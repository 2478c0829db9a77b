// The antivirus check over real HTTPS against the test environment's stand-in helper service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "drelt/core/media/scan.hpp"
#include "support.hpp"

namespace drelt::core::scan {
namespace {

namespace fs = std::filesystem;

// Put together at run time, so no scanner on a developer's machine flags the test binary.
std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

class ScanService : public ::testing::Test {
protected:
    void SetUp() override {
        const char* fake = std::getenv("DRELT_TEST_FAKE");
        const char* ca = std::getenv("DRELT_TEST_CA");
        if (!fake || !ca) GTEST_SKIP() << "needs the test environment's fake service (tests/env/session)";
        base_.emplace("DRELT_SERVICE_URL", fake);
        ca_.emplace("DRELT_CA_FILE", ca);
    }
    // The service dies: nothing listens on port 1.
    void take_service_down() { base_.emplace("DRELT_SERVICE_URL", "https://127.0.0.1:1"); }

    Post real_post() {
        return [](lib::ServiceRequest r) -> boost::asio::awaitable<Result<lib::ServiceReply, std::string>> {
            auto client = lib::service_client(scan_timeout);
            if (!client) co_return fail(client.error());
            co_return co_await (*client)->send(std::move(r));
        };
    }

    std::optional<test::ScopedEnv> base_;
    std::optional<test::ScopedEnv> ca_;
};

TEST_F(ScanService, EicarIsInfectedAndPlainBytesAreClean) {
    EXPECT_EQ(test::run(scan_bytes(eicar(), "syt_any")), ScanVerdict::infected("Eicar-Test-Signature"));
    EXPECT_EQ(test::run(scan_bytes("just a text file\n", "syt_any")), ScanVerdict::clean());
    // A body of a few mebibytes with the test file at its end.
    std::string big(3 * 1024 * 1024, 'a');
    EXPECT_EQ(test::run(scan_bytes(big, "syt_any")), ScanVerdict::clean());
    EXPECT_EQ(test::run(scan_bytes(big + eicar(), "syt_any")), ScanVerdict::infected("Eicar-Test-Signature"));
}

TEST_F(ScanService, VerdictCacheIsUsedTheSecondTime) {
    test::TempDir dir;
    fs::path file = dir.path() / "scan.json";
    test::ManualClock clock;
    Checker checker(
        file, real_post(), [] { return std::int64_t{1'766'145'600'000}; }, [&] { return clock.now; });
    EXPECT_EQ(test::run(checker.check_file("mxc://localhost/eicar", eicar(), "syt_any")),
              ScanVerdict::infected("Eicar-Test-Signature"));
    EXPECT_TRUE(fs::exists(file));
    // With the service gone, only the cache can still answer.
    take_service_down();
    EXPECT_EQ(test::run(checker.check_file("mxc://localhost/eicar", eicar(), "syt_any")),
              ScanVerdict::infected("Eicar-Test-Signature"));
    Checker next_run(
        file, real_post(), [] { return std::int64_t{1'766'145'600'000}; }, [&] { return clock.now; });
    EXPECT_EQ(next_run.cached_verdict("mxc://localhost/eicar"),
              ScanVerdict::infected("Eicar-Test-Signature"));
}

TEST_F(ScanService, ServiceDownGivesUnknownAndAJournalLine) {
    take_service_down();
    auto mark = test::journal_mark();
    EXPECT_EQ(test::run(scan_bytes(eicar(), "syt_secret_token")), ScanVerdict::unknown());
    auto lines = test::journal_lines_since(mark);
    bool said = false;
    for (const auto& l : lines) {
        if (l.find("! не проверено: ") != std::string::npos) said = true;
        EXPECT_EQ(l.find("syt_secret_token"), std::string::npos);
    }
    EXPECT_TRUE(said);
}

TEST_F(ScanService, UntrustedCertificateIsAFailureNotAVerdict) {
    ca_.emplace("DRELT_CA_FILE", std::nullopt);  // system roots only: the test CA is unknown
    EXPECT_EQ(test::run(scan_bytes(eicar(), "syt_any")), ScanVerdict::unknown());
}

}  // namespace
}  // namespace drelt::core::scan
