// The antivirus check's rules against a stand-in service, and the verdict cache file.
#include "drelt/core/media/scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace drelt::core::scan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;
using Kind = ScanVerdict::Kind;

// Entry ages are counted from this fixed moment, so the age limit can be tested to the exact
// millisecond.
constexpr std::int64_t now_ms = 1'766'145'600'000;
constexpr std::int64_t day_ms = 86'400'000;

// A service that answers from a script and remembers what it was sent.
struct FakeService {
    // Kept in the order sent. Its size is how the tests tell an answer from the cache, or a
    // refusal to ask, from a real request.
    std::vector<lib::ServiceRequest> requests;
    // Clean unless a test replaces it. It is read when a request runs, so it may be changed
    // between two checks of the same checker.
    Result<lib::ServiceReply, std::string> answer = lib::ServiceReply{200, R"({"state":"clean"})"};

    // The returned function holds a pointer to this object, so the service must stay in place and
    // outlive each `Post` and `Checker` made from it. The coroutine reaches that pointer through
    // the lambda, so the lambda must also live until the coroutine ends.
    Post post() {
        return
            [this](lib::ServiceRequest r) -> boost::asio::awaitable<Result<lib::ServiceReply, std::string>> {
                requests.push_back(std::move(r));
                co_return answer;
            };
    }
};

// Matches the text anywhere in a line, so a match says nothing of what stands before or after it.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(ScanAnswer, StatesAreComparedExactly) {
    struct Case {
        long status;
        const char* body;
        ScanVerdict want;
    };
    // A verdict needs both a 2xx status and a `state` that is exactly the expected string. 199 and
    // 300 sit just outside the accepted range and give unknown even with a clean body, while 204
    // passes. An infected answer whose `found` is absent or not a string stays infected and gets
    // the general name instead.
    const Case cases[] = {
        {200, R"({"state":"clean"})", ScanVerdict::clean()},
        {204, R"({"state":"clean"})", ScanVerdict::clean()},
        {200, R"({"state":"infected","found":"Eicar-Test-Signature"})",
         ScanVerdict::infected("Eicar-Test-Signature")},
        {200, R"({"state":"infected"})", ScanVerdict::infected("вирус")},
        {200, R"({"state":"infected","found":7})", ScanVerdict::infected("вирус")},
        {200, R"({"state":"CLEAN"})", ScanVerdict::unknown()},
        {200, R"({"state":"pending"})", ScanVerdict::unknown()},
        {200, R"({"state":1})", ScanVerdict::unknown()},
        {200, R"({})", ScanVerdict::unknown()},
        {200, R"(["clean"])", ScanVerdict::unknown()},
        {200, "not json", ScanVerdict::unknown()},
        {199, R"({"state":"clean"})", ScanVerdict::unknown()},
        {300, R"({"state":"clean"})", ScanVerdict::unknown()},
        {503, R"({"state":"clean"})", ScanVerdict::unknown()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_answer({c.status, c.body}), c.want) << c.status << " " << c.body;
}

TEST(ScanAnswer, FailuresAreJournalled) {
    // The mark is taken before the calls, so that lines journalled earlier cannot satisfy the
    // checks below.
    auto mark = test::journal_mark();
    (void)read_answer({503, "{}"});
    (void)read_answer({200, "<html>"});
    auto lines = test::journal_lines_since(mark);
    EXPECT_TRUE(has_line(lines, "! не проверено: служба ответила 503"));
    EXPECT_TRUE(has_line(lines, "! не проверено: "));
}

TEST(ScanBytes, SendsTheBytesWithTheTokenToScan) {
    // The address ends in a slash, yet the URL expected below has a single slash before `scan`:
    // joining the two must not double it.
    test::ScopedEnv base("DRELT_SERVICE_URL", "https://service.test:8795/");
    FakeService service;
    auto verdict = test::run(scan_bytes_with(service.post(), "file bytes", "tok123"));
    EXPECT_EQ(verdict, ScanVerdict::clean());
    // Must stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(service.requests.size(), 1u);
    const auto& r = service.requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://service.test:8795/scan");
    EXPECT_EQ(r.body, "file bytes");
    // Headers are whole "Name: value" strings and are searched for, so their order is free.
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), "Authorization: Bearer tok123"), r.headers.end());
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), "Content-Type: application/octet-stream"),
              r.headers.end());
}

// Both refusals are decided before the service is called. The size limit is inclusive:
// `max_scan_bytes + 1` is refused and `max_scan_bytes` goes out.
TEST(ScanBytes, NoTokenOrTooLargeAsksNothing) {
    FakeService service;
    EXPECT_EQ(test::run(scan_bytes_with(service.post(), "x", std::nullopt)), ScanVerdict::unknown());
    EXPECT_EQ(test::run(scan_bytes_with(service.post(), std::string(max_scan_bytes + 1, 'a'), "t")),
              ScanVerdict::unknown());
    // The fake would have answered clean, so the empty list shows that the two unknowns came from
    // the checks before sending.
    EXPECT_TRUE(service.requests.empty());
    // Exactly 64 MiB is still sent.
    EXPECT_EQ(test::run(scan_bytes_with(service.post(), std::string(max_scan_bytes, 'a'), "t")),
              ScanVerdict::clean());
    EXPECT_EQ(service.requests.size(), 1u);
}

TEST(ScanBytes, TransportFailureIsUnknownAndJournalledWithoutTheToken) {
    FakeService service;
    // The transport's error text is what ends up in the journal after the prefix, so it must be
    // kept apart from the request, which carries the token.
    service.answer = fail(std::string("Could not connect to server"));
    auto mark = test::journal_mark();
    EXPECT_EQ(test::run(scan_bytes_with(service.post(), "x", "secret-token-value")), ScanVerdict::unknown());
    auto lines = test::journal_lines_since(mark);
    EXPECT_TRUE(has_line(lines, "! не проверено: Could not connect to server"));
    EXPECT_FALSE(has_line(lines, "secret-token-value"));
}

// The stored form is a time in milliseconds, a space, then `ok` or `bad:` with the name.
TEST(VerdictText, ReadsInfectedCleanAndNothing) {
    EXPECT_EQ(parse_verdict_text("1766145600000 bad:Win.Test.EICAR_HDB-1"),
              ScanVerdict::infected("Win.Test.EICAR_HDB-1"));
    // The `bad:` prefix alone decides, so a finding with an empty name is still infected.
    EXPECT_EQ(parse_verdict_text("1766145600000 bad:"), ScanVerdict::infected(""));
    EXPECT_EQ(parse_verdict_text("1766145600000 ok"), ScanVerdict::clean());
    // Any other word after the time reads as clean. A new kind of stored verdict would therefore
    // need its own handling in the parser.
    EXPECT_EQ(parse_verdict_text("1766145600000 whatever"), ScanVerdict::clean());
    // Without a space there is no time and verdict to tell apart, so there is no verdict at all.
    EXPECT_EQ(parse_verdict_text("ok"), std::nullopt);
    EXPECT_EQ(verdict_text(5, ScanVerdict::clean()), "5 ok");
    // The name may hold spaces, so a reader must split at the first space only.
    EXPECT_EQ(verdict_text(5, ScanVerdict::infected("X Y")), "5 bad:X Y");
}

TEST(VerdictFile, LoadingDropsOldAndMalformedEntriesAndRewrites) {
    TempDir dir;
    fs::path file = dir.path() / "scan.json";
    // Loading judges the time, not the verdict. An entry exactly `kept_ms` old is still kept, a
    // leading plus sign is accepted, and a bare number with no verdict after it survives as well.
    json kept = {
        {"mxc://a/fresh", std::to_string(now_ms - day_ms) + " ok"},
        {"mxc://a/edge", std::to_string(now_ms - kept_ms) + " bad:T"},
        {"mxc://a/plus", "+" + std::to_string(now_ms) + " ok"},
        {"mxc://a/bare", std::to_string(now_ms)},
    };
    // One millisecond past the limit is enough to be dropped. The others have no usable time:
    // negative, empty, not a number, or too large for 64 bits.
    json dropped = {
        {"mxc://a/old", std::to_string(now_ms - kept_ms - 1) + " ok"},
        {"mxc://a/negative", "-5 ok"},
        {"mxc://a/empty", " ok"},
        {"mxc://a/word", "ok"},
        {"mxc://a/huge", "99999999999999999999 ok"},
    };
    json all = kept;
    all.update(dropped);
    write_file(file, all.dump());
    VerdictMap map = load_cache(file, now_ms);
    // Compares the stored texts too, so the survivors must come through unchanged, such as the one
    // with the plus sign.
    EXPECT_EQ(json(map), kept);
    EXPECT_EQ(json::parse(read_file(file)), kept);
}

TEST(VerdictFile, NothingDroppedLeavesTheFileAlone) {
    TempDir dir;
    fs::path file = dir.path() / "scan.json";
    // The spacing differs from what the JSON library writes, so even a rewrite with equal content
    // would change the bytes and fail the last check.
    std::string text = "{ \"mxc://a/x\" : \"" + std::to_string(now_ms) + " ok\" }";
    write_file(file, text);
    EXPECT_EQ(load_cache(file, now_ms).size(), 1u);
    EXPECT_EQ(read_file(file), text);
}

TEST(VerdictFile, MalformedFileGivesAnEmptyCacheAndStays) {
    TempDir dir;
    fs::path file = dir.path() / "scan.json";
    // Valid JSON is not enough: the top level must be an object and its values strings. In the
    // last case one good entry stands beside a null, and the whole file is refused rather than
    // half used.
    const std::string cases[] = {"not json", "[]", R"({"mxc://a/x": 5})", R"({"a": "1 ok", "b": null})"};
    for (const auto& text : cases) {
        write_file(file, text);
        EXPECT_TRUE(load_cache(file, now_ms).empty()) << text;
        EXPECT_EQ(read_file(file), text);
    }
    EXPECT_TRUE(load_cache(dir.path() / "missing.json", now_ms).empty());
}

class CheckerTest : public ::testing::Test {
protected:
    TempDir dir;
    // Built from `dir`, so it has to be declared after it.
    fs::path file = dir.path() / "scan.json";
    FakeService service;
    // Two separate times: this one is written into cache entries and used for their age, while
    // `clock` drives the pause after a failure. Moving one leaves the other where it was.
    std::int64_t wall = now_ms;
    test::ManualClock clock;
    // Takes `file` as it is at the call, so a test that wants another path must set it first. The
    // checker's functions point into the fixture, so it must not outlive the test.
    Checker make() {
        return Checker(
            file, service.post(), [this] { return wall; }, [this] { return clock.now; });
    }
    // Bytes and token are the same in each call, so the key alone tells one file from another.
    ScanVerdict check(Checker& c, const std::string& key) {
        return test::run(c.check_file(key, "bytes", "tok"));
    }
};

TEST_F(CheckerTest, SecondCheckUsesTheCacheAndTheFileOutlivesTheProcess) {
    service.answer = lib::ServiceReply{200, R"({"state":"infected","found":"Eicar-Test-Signature"})"};
    auto mark = test::journal_mark();
    {
        // The inner scope ends this checker before the next one is made, which leaves the file as
        // the only way for the verdict to pass between them.
        Checker checker = make();
        // Asking the cache alone sends no request; the count of 1 below covers this line too.
        EXPECT_EQ(checker.cached_verdict("mxc://a/x"), std::nullopt);
        EXPECT_EQ(check(checker, "mxc://a/x"), ScanVerdict::infected("Eicar-Test-Signature"));
        EXPECT_EQ(check(checker, "mxc://a/x"), ScanVerdict::infected("Eicar-Test-Signature"));
        EXPECT_EQ(service.requests.size(), 1u);
    }
    EXPECT_TRUE(has_line(test::journal_lines_since(mark), "! опасный файл: Eicar-Test-Signature"));
    EXPECT_EQ(json::parse(read_file(file)),
              (json{{"mxc://a/x", std::to_string(now_ms) + " bad:Eicar-Test-Signature"}}));

    // A new process finds the verdict in scan.json and asks nothing.
    Checker again = make();
    EXPECT_EQ(again.cached_verdict("mxc://a/x"), ScanVerdict::infected("Eicar-Test-Signature"));
    EXPECT_EQ(check(again, "mxc://a/x"), ScanVerdict::infected("Eicar-Test-Signature"));
    EXPECT_EQ(service.requests.size(), 1u);
}

TEST_F(CheckerTest, ServiceDownPausesTheKeyForTenMinutes) {
    service.answer = fail(std::string("Connection refused"));
    Checker checker = make();
    EXPECT_EQ(check(checker, "mxc://a/x"), ScanVerdict::unknown());
    EXPECT_EQ(service.requests.size(), 1u);
    EXPECT_FALSE(fs::exists(file));  // unknown verdicts are never stored

    // One second short of the pause. The further second below makes exactly 600, at which the
    // service is asked again.
    clock.advance(std::chrono::seconds(599));
    EXPECT_EQ(check(checker, "mxc://a/x"), ScanVerdict::unknown());
    EXPECT_EQ(service.requests.size(), 1u);
    // Another file is asked about at once.
    EXPECT_EQ(check(checker, "mxc://a/other"), ScanVerdict::unknown());
    EXPECT_EQ(service.requests.size(), 2u);

    clock.advance(std::chrono::seconds(1));
    // The service recovers only now, so a clean verdict can come from a new request alone.
    service.answer = lib::ServiceReply{200, R"({"state":"clean"})"};
    EXPECT_EQ(check(checker, "mxc://a/x"), ScanVerdict::clean());
    EXPECT_EQ(service.requests.size(), 3u);
    EXPECT_EQ(checker.cached_verdict("mxc://a/x"), ScanVerdict::clean());
}

TEST_F(CheckerTest, UnwritableFileKeepsTheCacheInMemory) {
    // The parent folder does not exist, so saving fails. The verdict must still be returned and
    // remembered by this checker.
    file = dir.path() / "no-such-folder" / "scan.json";
    Checker checker = make();
    EXPECT_EQ(check(checker, "mxc://a/x"), ScanVerdict::clean());
    EXPECT_EQ(check(checker, "mxc://a/x"), ScanVerdict::clean());
    EXPECT_EQ(service.requests.size(), 1u);
}

TEST_F(CheckerTest, CacheIsLoadedOnFirstUseAndOldEntriesAreGone) {
    // Stored as infected while the fake answers clean, so the two sources cannot be confused in
    // the result.
    write_file(file, json{{"mxc://a/old", std::to_string(now_ms - kept_ms - 1) + " bad:T"}}.dump());
    Checker checker = make();
    EXPECT_EQ(checker.cached_verdict("mxc://a/old"), std::nullopt);
    EXPECT_EQ(check(checker, "mxc://a/old"), ScanVerdict::clean());
    EXPECT_EQ(service.requests.size(), 1u);
}

}  // namespace
}  // namespace drelt::core::scan
