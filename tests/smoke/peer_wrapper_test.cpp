// The C++ side of the peer protocol, against stand-in peers that misbehave on purpose.
#include <gtest/gtest.h>

#include <cstdlib>

#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

using namespace drelt::testsupport;

namespace {

// Runs a shell script as the peer for one test.
class StandIn : public ::testing::Test {
protected:
    // Must run before the Peer is constructed, because the constructor is what reads
    // DRELT_TEST_PEER.
    void use(const std::string& script) {
        const char* old = std::getenv("DRELT_TEST_PEER");
        saved_ = old ? old : "";
        // Tells an unset variable from one set to the empty string, which saved_ alone cannot.
        had_ = old != nullptr;
        std::string quoted;
        // Single quotes cannot be escaped inside a single-quoted shell word, so each one closes
        // the word, adds \' and opens it again: it's becomes 'it'\''s'. The shell that Peer starts
        // strips this layer and hands the script whole to the inner sh.
        for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        ::setenv("DRELT_TEST_PEER", ("sh -c '" + quoted + "'").c_str(), 1);
    }
    void TearDown() override {
        if (had_) ::setenv("DRELT_TEST_PEER", saved_.c_str(), 1);
        else ::unsetenv("DRELT_TEST_PEER");
    }

private:
    std::string saved_;
    bool had_ = false;
};

// An empty result means nothing was thrown, so searching it for an expected text fails the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST_F(StandIn, AnswersAreMatchedByIdAndPushedLinesAreKept) {
    // Echoes each request's id back after a pushed line and a stray answer to another id.
    use(R"(echo '{"event":"ready"}'
while read -r line; do
  id=$(printf '%s' "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')
  echo '{"event":"sync","state":"SYNCING"}'
  echo '{"id":999,"ok":true}'
  echo "{\"id\":$id,\"ok\":true,\"n\":$id}"
done)");
    Peer peer("echo");
    // A fresh Peer numbers its requests from 1 and the script returns the id as n, so the two
    // calls give 1 and 2. The stray answer to 999 is skipped both times.
    EXPECT_EQ(peer.call({{"cmd", "a"}})["n"], 1);
    EXPECT_EQ(peer.call({{"cmd", "b"}})["n"], 2);
    auto events = peer.take_events();
    // One pushed line per call makes two; the ready line was consumed by the constructor and is
    // not queued.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.front()["state"], "SYNCING");
    EXPECT_TRUE(peer.take_events().empty());
}

TEST_F(StandIn, ErrorsNameThePeerAndItsLog) {
    struct Case {
        const char* what;
        std::string script;
        std::string expected;
    };
    // The silent script keeps its stdout open through sleep, so only the 500 ms limit ends the
    // wait. The refusing one can hard-code id 1 because each case builds a new Peer.
    const Case cases[] = {
        {"exits", R"(echo '{"event":"ready"}'; echo 'last words' >&2; exit 3)", "it exited"},
        {"silent", R"(echo '{"event":"ready"}'; echo 'stuck here' >&2; exec sleep 60)", "no answer in time"},
        {"refuses", R"(echo '{"event":"ready"}'; read -r l; echo '{"id":1,"ok":false,"error":"M_FORBIDDEN: no"}'; sleep 60)",
         "M_FORBIDDEN: no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.script);
        Peer peer("standin");
        auto text = message_of([&] { peer.must({{"cmd", "x"}}, std::chrono::milliseconds(500)); });
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_NE(text.find(peer.log_path()), std::string::npos) << text;
    }
}

TEST_F(StandIn, APeerThatNeverStartsIsReportedWithItsLog) {
    // No ready line comes, so the constructor itself throws at the end of the output, and the
    // stderr text gets into the message through the log's tail.
    use("echo 'cannot load the SDK' >&2; exit 1");
    auto text = message_of([] { Peer peer("broken"); });
    EXPECT_NE(text.find("it exited"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot load the SDK"), std::string::npos) << text;
}
