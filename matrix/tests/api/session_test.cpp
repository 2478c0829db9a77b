// The stored form of a session and the session-change broadcast.
#include "drelt/matrix/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "run_sync.hpp"

using namespace drelt::matrix;
using drelt::matrix::testing::Runtime;
namespace asio = boost::asio;

// Compares the exact text, so a changed key order or added white space fails. Without a refresh
// token its key is left out altogether, not written as null.
TEST(SessionJson, CompactWithKeysInOrder) {
    Session s{"@a:localhost", "DEV", "tok"};
    EXPECT_EQ(session_to_json(s), R"({"user_id":"@a:localhost","device_id":"DEV","access_token":"tok"})");
    s.refresh_token = "ref";
    EXPECT_EQ(session_to_json(s),
              R"({"user_id":"@a:localhost","device_id":"DEV","access_token":"tok","refresh_token":"ref"})");
}

TEST(SessionJson, RoundTrips) {
    // One session without a refresh token and one with it, so both the absent and the present form
    // must survive the trip.
    for (Session s : {Session{"@a:localhost", "DEV", "tok"}, Session{"@b:x.org", "D2", "t2", "r2"}}) {
        auto back = session_from_json(session_to_json(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
}

TEST(SessionJson, BrokenTextIsRefusedWithoutEchoingIt) {
    // The token text appears once in input that is not JSON and once as a well-formed access_token
    // beside a refresh_token of the wrong type. An empty access_token is refused just like a
    // missing one.
    for (const char* text :
         {"", "[]", "not json secret-token-123", R"({"user_id":"@a:x","device_id":"D"})",
          R"({"user_id":"@a:x","device_id":"D","access_token":""})",
          R"({"user_id":"@a:x","device_id":"D","access_token":5})",
          R"({"user_id":"@a:x","device_id":"D","access_token":"secret-token-123","refresh_token":1})"}) {
        auto s = session_from_json(text);
        ASSERT_FALSE(s) << text;
        // An error that quoted its input would carry the token to wherever errors are printed.
        EXPECT_EQ(s.error().describe().find("secret-token-123"), std::string::npos);
    }
}

// Both receivers subscribe before the first publish, and reading from one takes nothing away from
// the other. try_next() gives nullopt once a receiver has caught up.
TEST(SessionChangesTest, EveryReceiverGetsEveryChangeInOrder) {
    SessionChanges changes;
    auto a = changes.subscribe();
    auto b = changes.subscribe();
    changes.publish({SessionChange::Kind::TokensRefreshed});
    changes.publish({SessionChange::Kind::UnknownToken, true});
    for (auto* r : {&a, &b}) {
        EXPECT_EQ(r->try_next(), (SessionChange{SessionChange::Kind::TokensRefreshed}));
        EXPECT_EQ(r->try_next(), (SessionChange{SessionChange::Kind::UnknownToken, true}));
        EXPECT_EQ(r->try_next(), std::nullopt);
    }
}

TEST(SessionChangesTest, ASlowReceiverIsToldHowManyItMissed) {
    SessionChanges changes(2);
    auto r = changes.subscribe();
    for (int i = 0; i < 5; ++i) changes.publish({SessionChange::Kind::TokensRefreshed});
    // The broadcast holds 2 changes and 5 were published, so 5 - 2 = 3 are lost. The count comes
    // first, as a Lagged entry, followed by the two changes still held.
    EXPECT_EQ(r.try_next(), (SessionChange{SessionChange::Kind::Lagged, false, 3}));
    EXPECT_EQ(r.try_next(), (SessionChange{SessionChange::Kind::TokensRefreshed}));
    EXPECT_EQ(r.try_next(), (SessionChange{SessionChange::Kind::TokensRefreshed}));
    EXPECT_EQ(r.try_next(), std::nullopt);
}

TEST(SessionChangesTest, WaitingReceiverWakesOnPublishAndSeesClosedForEver) {
    Runtime rt;
    auto changes = std::make_unique<SessionChanges>();
    auto r = changes->subscribe();
    auto waiter = std::thread([&] {
        // The pause makes it likely that next() is already waiting when the change is published,
        // which is the wake-up under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        changes->publish({SessionChange::Kind::UnknownToken, false});
        changes.reset();  // the client going away closes the broadcast
    });
    // The coroutine reaches its captures through this temporary lambda. That works because run()
    // finishes the coroutine before the full expression ends.
    auto got = rt.run([&]() -> asio::awaitable<std::vector<SessionChange>> {
        std::vector<SessionChange> seen;
        // The third read shows that Closed repeats and is not delivered just once. The change
        // published before the close still comes first.
        for (int i = 0; i < 3; ++i) seen.push_back(co_await r.next());
        co_return seen;
    }());
    // Joined before the first ASSERT_, which may return early; destroying a thread that is still
    // joinable would terminate the process.
    waiter.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (SessionChange{SessionChange::Kind::UnknownToken, false}));
    EXPECT_EQ(got[1].kind, SessionChange::Kind::Closed);
    EXPECT_EQ(got[2].kind, SessionChange::Kind::Closed);
}

TEST(SessionChangesTest, AReceiverMadeAfterCloseSeesClosed) {
    SessionChanges changes;
    changes.close();
    auto r = changes.subscribe();
    // Closed is a value, not nullopt, so the result can be dereferenced here, unlike that of an
    // open broadcast with nothing to read.
    EXPECT_EQ(r.try_next()->kind, SessionChange::Kind::Closed);
}

TEST(SessionChangesTest, WaitCanBeCancelled) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt;
    SessionChanges changes;
    auto r = changes.subscribe();
    bool timer_won = rt.run([&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
        // The || operator cancels the loser and resumes once both sides have ended. Nothing is
        // published meanwhile, so next() has to end by cancellation or this wait would not return.
        // Index 1 is the timer.
        auto winner = co_await (r.next() || timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    }());
    EXPECT_TRUE(timer_won);
    // The cancelled wait left nothing behind: the next change still arrives.
    changes.publish({SessionChange::Kind::TokensRefreshed});
    EXPECT_EQ(r.try_next(), (SessionChange{SessionChange::Kind::TokensRefreshed}));
}
