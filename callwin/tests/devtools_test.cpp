/*
 * Exercises the DevTools connection from raw bytes up to whole commands. The first tests cover the
 * framing, where JSON messages end in a NUL byte, and base64. The rest put a Client on two pipes
 * and let the test play the browser: next_command() reads what the client wrote, reply() writes
 * answers or events back. The client acts when the test calls it, through read_available(),
 * expire() or the blocking call(), so most cases run on one thread in a fixed order.
 */
#include "devtools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace {

using devtools::json;
using namespace std::chrono_literals;

TEST(FrameReader, SplitsTheStreamAtNulBytes) {
    devtools::FrameReader r;
    EXPECT_TRUE(r.feed("{\"id\":1,").empty());  // a message split over reads
    EXPECT_TRUE(r.partial());
    EXPECT_EQ(r.feed("\"result\":{}}"), std::vector<std::string>{});
    // The length 13 is explicit because the literal contains NULs: 1 + 7 + 1 + 4 bytes. The first
    // NUL completes the message begun two feeds earlier, and the last four bytes open a third one.
    EXPECT_EQ(r.feed(std::string("\0{\"a\":2}\0{\"b\"", 13)),
              (std::vector<std::string>{"{\"id\":1,\"result\":{}}", "{\"a\":2}"}));
    EXPECT_EQ(r.feed(std::string(":3}\0", 4)), std::vector<std::string>{"{\"b\":3}"});
    EXPECT_FALSE(r.partial());
    EXPECT_TRUE(r.feed(std::string("\0\0", 2)).empty());  // empty frames carry nothing
}

TEST(FrameReader, KeepsEveryByteOfLongMessages) {
    devtools::FrameReader r;
    const std::string body(300'000, 'x');
    const std::string message = "{\"s\":\"" + body + "\"}";
    const std::string stream = devtools::frame(json{{"s", body}});
    std::vector<std::string> got;
    // The stream is 300,009 bytes: 6 before the body, 2 after it and the NUL. That makes 74 feeds,
    // and just the last, of 1,001 bytes, holds a NUL, so one message must come out whole.
    for (size_t at = 0; at < stream.size(); at += 4096)
        for (auto& m : r.feed(std::string_view(stream).substr(at, 4096))) got.push_back(m);
    EXPECT_EQ(got, std::vector<std::string>{message});
}

TEST(Frame, EndsWithNulAndSurvivesBadUtf8) {
    const std::string f = devtools::frame(json{{"k", std::string("a\xff")}});
    EXPECT_EQ(f.back(), '\0');
    // The byte 0xff is not valid UTF-8, and the JSON library's default dump would throw on it. The
    // frame carries U+FFFD (EF BF BD) in its place, 13 bytes with the NUL.
    EXPECT_EQ(f, std::string("{\"k\":\"a\xEF\xBF\xBD\"}\0", 13));
}

// The inputs cover remainders of one and two bytes, which need padding. The last case holds a zero
// byte, and its result "AP/+" shows the standard alphabet rather than the URL-safe one.
TEST(Base64, MatchesTheStandardVectors) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (auto& c : cases) EXPECT_EQ(devtools::base64(c.in), c.out) << c.in;
}

// The browser's side of the pipes, played by the test.
class FakeBrowser : public testing::Test {
protected:
    // Commands flow from commands[1] to commands[0], events from events[1] to events[0]. The test
    // keeps one end of each pipe and hands the others to the client, with 300 ms as the time
    // allowed for an answer.
    void SetUp() override {
        int commands[2], events[2];
        ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(events, O_CLOEXEC), 0);
        browser_in_ = commands[0];
        browser_out_ = events[1];
        client_ = std::make_unique<devtools::Client>(commands[1], events[0], 300ms);
        client_->on_event([this](const devtools::Event& e) { events_.push_back(e); });
    }
    void TearDown() override {
        // The client goes first, because its event handler writes to events_, which would
        // otherwise be destroyed before it.
        client_.reset();
        if (browser_in_ >= 0) close(browser_in_);
        if (browser_out_ >= 0) close(browser_out_);
    }

    // The next command the client sent.
    json next_command() {
        while (true) {
            for (auto& m : from_client_.feed({})) pending_.push_back(m);
            // One read may bring several commands; the extra ones wait in pending_ and are handed
            // out in the order sent.
            if (!pending_.empty()) {
                auto m = json::parse(pending_.front());
                pending_.erase(pending_.begin());
                return m;
            }
            char buf[4096];
            // Blocks until the client writes, so a command must already be sent or be coming from
            // another thread. At the end of the pipe the result is a null JSON value.
            ssize_t n = read(browser_in_, buf, sizeof buf);
            if (n <= 0) return nullptr;
            for (auto& m : from_client_.feed({buf, static_cast<size_t>(n)})) pending_.push_back(m);
        }
    }
    // The text goes out unchecked, so a test can also send something that is not JSON.
    void reply(const std::string& text) {
        std::string bytes = text + '\0';
        ASSERT_EQ(write(browser_out_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // -1 marks an end that is not open, which TearDown skips.
    int browser_in_ = -1, browser_out_ = -1;
    std::unique_ptr<devtools::Client> client_;
    std::vector<devtools::Event> events_;
    devtools::FrameReader from_client_;
    std::vector<std::string> pending_;
};

TEST_F(FakeBrowser, MatchesAnswersToTheirCommandsInAnyOrder) {
    std::vector<std::string> got;
    client_->send("A.one", {{"x", 1}}, "S1", [&](devtools::Answer a) { got.push_back("one " + a->dump()); });
    client_->send("A.two", {}, "", [&](devtools::Answer a) { got.push_back("two " + a->dump()); });
    json one = next_command(), two = next_command();
    EXPECT_EQ(one["method"], "A.one");
    EXPECT_EQ(one["params"], (json{{"x", 1}}));
    EXPECT_EQ(one["sessionId"], "S1");
    EXPECT_FALSE(two.contains("sessionId"));
    EXPECT_NE(one["id"], two["id"]);
    // The second command is answered first, so the callbacks can be matched by id alone. One
    // read_available() takes in both answers, after which no deadline may remain.
    reply("{\"id\":" + two["id"].dump() + ",\"result\":{\"b\":2}}");
    reply("{\"id\":" + one["id"].dump() + ",\"result\":{\"a\":1},\"sessionId\":\"S1\"}");
    ASSERT_TRUE(client_->read_available());
    EXPECT_EQ(got, (std::vector<std::string>{"two {\"b\":2}", "one {\"a\":1}"}));
    EXPECT_FALSE(client_->next_deadline());
}

TEST_F(FakeBrowser, HandsEventsOnWithTheirSession) {
    reply(R"({"method":"Fetch.requestPaused","params":{"requestId":"r1"},"sessionId":"S9"})");
    reply(R"({"method":"Target.targetCreated","params":{}})");
    // A frame that does not parse is dropped without ending the connection: the read still
    // succeeds and two events arrive.
    reply(R"(not json)");
    ASSERT_TRUE(client_->read_available());
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].method, "Fetch.requestPaused");
    EXPECT_EQ(events_[0].params["requestId"], "r1");
    EXPECT_EQ(events_[0].session, "S9");
    EXPECT_EQ(events_[1].session, "");
}

TEST_F(FakeBrowser, AProtocolErrorIsAnErrorValueNamingTheCommand) {
    // Two layers to tell apart: an empty optional means the callback has not run, a filled one
    // holding an error means the command failed.
    std::optional<devtools::Answer> got;
    client_->send("No.such", {}, "", [&](devtools::Answer a) { got.emplace(std::move(a)); });
    json c = next_command();
    reply("{\"id\":" + c["id"].dump() + R"(,"error":{"code":-32601,"message":"'No.such' wasn't found"}})");
    ASSERT_TRUE(client_->read_available());
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), "chromium отказал в No.such: 'No.such' wasn't found");
}

TEST_F(FakeBrowser, AMissedAnswerFailsAtItsDeadlineAndALateOneIsDropped) {
    std::optional<devtools::Answer> got;
    client_->send("Slow.one", {}, "", [&](devtools::Answer a) { got.emplace(std::move(a)); });
    json c = next_command();
    // Times are passed to expire() by hand, so nothing has to sleep. One millisecond before the
    // deadline changes nothing; the deadline itself already counts as missed.
    auto deadline = client_->next_deadline();
    ASSERT_TRUE(deadline);
    client_->expire(*deadline - 1ms);
    EXPECT_FALSE(got);
    client_->expire(*deadline);
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), "chromium не ответил на Slow.one за 0,3 с");
    reply("{\"id\":" + c["id"].dump() + ",\"result\":{}}");
    ASSERT_TRUE(client_->read_available());  // nobody is waiting any more; nothing runs twice
}

TEST_F(FakeBrowser, CallWaitsForItsAnswerAndDispatchesEventsMeanwhile) {
    // call() blocks the test's thread, so the browser needs its own. That thread touches just the
    // pipes and the command buffers, while events_ is filled from within call(). The event is
    // written before the answer, so it has to be dispatched during the wait.
    std::thread browser([this] {
        json c = next_command();
        reply(R"({"method":"Page.loadEventFired","params":{}})");
        reply("{\"id\":" + c["id"].dump() + ",\"result\":{\"product\":\"Chrome/156\"}}");
    });
    auto answer = client_->call("Browser.getVersion");
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable terminates the program.
    browser.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["product"], "Chrome/156");
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].method, "Page.loadEventFired");
}

TEST_F(FakeBrowser, CallGivesUpAtTheDeadline) {
    auto started = devtools::Clock::now();
    auto answer = client_->call("Browser.getVersion");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "chromium не ответил на Browser.getVersion за 0,3 с");
    EXPECT_GE(devtools::Clock::now() - started, 300ms);
}

TEST_F(FakeBrowser, TheEndOfThePipeFailsWhatIsPendingAndLaterCommands) {
    std::optional<devtools::Answer> first, later;
    client_->send("A.b", {}, "", [&](devtools::Answer a) { first.emplace(std::move(a)); });
    close(browser_out_);
    // Keeps TearDown from closing the same descriptor number a second time.
    browser_out_ = -1;
    EXPECT_FALSE(client_->read_available());
    EXPECT_TRUE(client_->ended());
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error(), "chromium закрыл канал отладки (A.b)");
    // Once the pipe has ended, the callback must run inside send() itself, since nothing is read
    // or expired afterwards.
    client_->send("C.d", {}, "", [&](devtools::Answer a) { later.emplace(std::move(a)); });
    ASSERT_TRUE(later && !*later);
}

TEST_F(FakeBrowser, ABrowserThatStopsReadingCannotHangTheClient) {
    // Nobody reads the command pipe: once it is full the write gives up at the command's deadline.
    std::optional<devtools::Answer> got;
    // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write cannot finish
    // without a reader.
    const std::string big(1 << 20, 'x');
    auto started = devtools::Clock::now();
    client_->send("Fetch.fulfillRequest", {{"body", big}}, "",
                  [&](devtools::Answer a) { got.emplace(std::move(a)); });
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), "chromium не принимает команды (Fetch.fulfillRequest)");
    // A generous bound over the 300 ms limit: it shows that send() returns, without failing on a
    // slow machine.
    EXPECT_LT(devtools::Clock::now() - started, 5s);
}

}  // namespace
