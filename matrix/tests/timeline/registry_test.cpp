// The session's live timelines: what sync and late decryption hand to them, and that a dropped one
// hears nothing more. No homeserver: nothing pages and no reply target is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "../send_queue/fakes.hpp"
#include "drelt/matrix/timeline/registry.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "events.hpp"

namespace drelt::matrix::timeline {
namespace {

using send_queue::test::TempFolder;

// The two room ids differ, so a test can show that a batch for one room leaves the timelines of
// the other alone.
const std::string room_a = "!a:hs";
const std::string room_b = "!b:hs";
const std::string alice = "@alice:hs";

class RegistryTest : public ::testing::Test {
protected:
    // The client is restored from a ready session instead of a login, so no server has to answer.
    // A fatal assertion here makes gtest skip the test body, so the tests can use store and client
    // without checking them.
    void SetUp() override {
        auto opened = store::Store::open(dir.path() / "store", "00112233445566778899aabbccddeeff");
        ASSERT_TRUE(opened.ok());
        store = std::move(*opened);
        auto made = Client::restore(io.get_executor(), {.homeserver = "http://127.0.0.1:9"},
                                    Session{"@me:hs", "DEV", "not-a-real-token", std::nullopt});
        ASSERT_TRUE(made);
        client = *made;
    }

    // Builds a timeline on the test's own thread: use_future turns the coroutine's result into a
    // future, and run_for drives io until the build is done. The build has to end within the five
    // seconds, because get() waits for a result that only a running io can produce.
    std::shared_ptr<Timeline> open(const std::string& room) {
        auto future = boost::asio::co_spawn(
            io,
            [this, room]() -> boost::asio::awaitable<std::shared_ptr<Timeline>> {
                // The third service is the send queue; it is null because these tests only
                // receive.
                TimelineServices services{client, store.get(), nullptr, nullptr};
                TimelineSetup setup{.room_id = room};
                auto built = co_await Timeline::build(std::move(services), std::move(setup));
                co_return built ? *built : nullptr;
            },
            boost::asio::use_future);
        // An io_context that ran out of work stays stopped, so without the restart the second
        // open() of a test would run nothing.
        io.restart();
        io.run_for(std::chrono::seconds(5));
        return future.get();
    }

    // One string per event, in item order; items that hold no event are left out. Comparing the
    // whole vector therefore checks order, missing events and extra ones at once.
    static std::vector<std::string> bodies(const Timeline& tl) {
        std::vector<std::string> out;
        for (const auto& item : tl.items())
            if (const auto* e = item.event()) {
                if (e->kind == ContentKind::unable_to_decrypt)
                    out.push_back("<encrypted>");
                else
                    out.push_back(e->content.value("body", ""));
            }
        return out;
    }

    // Maps an event id to the id of the item that shows it. The result is empty when no item does,
    // which is why callers that rely on it check for that first.
    static std::string item_of(const Timeline& tl, const std::string& event_id) {
        for (const auto& item : tl.items())
            if (item.event() && item.event()->event_id == event_id) return item.id;
        return {};
    }

    // Members are destroyed in reverse order, so the registry, client and store are gone before io
    // and this folder.
    TempFolder dir;
    boost::asio::io_context io;
    std::unique_ptr<store::Store> store;
    std::shared_ptr<Client> client;
    TimelineRegistry registry;
};

TEST_F(RegistryTest, EveryLiveTimelineOfTheRoomGetsTheBatchAndOthersNothing) {
    auto first = open(room_a), second = open(room_a), other = open(room_b);
    ASSERT_TRUE(first && second && other);
    // The tokens have to stay in named variables: an attachment ends with its token, so a
    // discarded one would stop the feed before the batch.
    auto t1 = registry.attach(first), t2 = registry.attach(second), t3 = registry.attach(other);
    std::vector<json> batch{test::text("$1", alice, "one"), test::text("$2", alice, "two", 2000)};
    registry.add_live_events(room_a, batch);
    EXPECT_EQ(bodies(*first), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(bodies(*second), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(bodies(*other).empty());
    EXPECT_EQ(registry.live_count(room_a), 2u);
}

TEST_F(RegistryTest, ADroppedTokenOrTimelineStopsTheFeed) {
    auto kept = open(room_a), dropped = open(room_a);
    ASSERT_TRUE(kept && dropped);
    auto t1 = registry.attach(kept);
    auto t2 = registry.attach(dropped);
    // Only the token goes; the timeline itself stays alive through its variable, so the empty list
    // below shows that the token alone ends the feed.
    t2.reset();
    registry.add_live_events(room_a, std::vector{test::text("$1", alice, "after")});
    EXPECT_EQ(bodies(*kept), (std::vector<std::string>{"after"}));
    EXPECT_TRUE(bodies(*dropped).empty());

    // A timeline gone while its token lives is skipped, not kept alive.
    std::weak_ptr<Timeline> weak = kept;
    // t1 is still held here. The timeline expires only if neither the registry nor the token owns
    // it.
    kept.reset();
    EXPECT_TRUE(weak.expired());
    registry.add_live_events(room_a, std::vector{test::text("$2", alice, "later", 2000)});
    EXPECT_EQ(registry.live_count(room_a), 0u);
}

TEST_F(RegistryTest, DecryptedLaterReplacesTheUndecryptableItemInPlace) {
    auto tl = open(room_a);
    ASSERT_TRUE(tl);
    auto token = registry.attach(tl);
    registry.add_live_events(room_a, std::vector{test::encrypted("$1", alice, 1000),
                                                 test::text("$2", alice, "plain", 2000)});
    ASSERT_EQ(bodies(*tl), (std::vector<std::string>{"<encrypted>", "plain"}));
    // Taken before decryption and compared after it, so a removal followed by a new item under
    // another id would be noticed.
    const std::string item_id = item_of(*tl, "$1");
    ASSERT_FALSE(item_id.empty());
    // Carries the same event id as the encrypted event, which is how the two are matched.
    registry.add_decrypted(room_a, test::text("$1", alice, "secret", 1000));
    EXPECT_EQ(bodies(*tl), (std::vector<std::string>{"secret", "plain"}));
    EXPECT_EQ(item_of(*tl, "$1"), item_id);
    // A readable event is never replaced by whatever claims its id afterwards.
    registry.add_decrypted(room_a, test::text("$2", alice, "forged", 2000));
    EXPECT_EQ(bodies(*tl), (std::vector<std::string>{"secret", "plain"}));
}

TEST_F(RegistryTest, ReceiptsReachTheRoomsTimelines) {
    auto tl = open(room_a);
    ASSERT_TRUE(tl);
    auto token = registry.attach(tl);
    registry.add_live_events(room_a, std::vector{test::text("$1", alice, "read me")});
    // The nesting is event id, receipt type, user id, then the data with the timestamp.
    registry.add_receipts(room_a, {{"$1", {{"m.read", {{"@bob:hs", {{"ts", 42}}}}}}}});
    auto item = tl->item(item_of(*tl, "$1"));
    ASSERT_TRUE(item);
    auto bob = std::find_if(item->receipts.begin(), item->receipts.end(),
                            [](const ReadReceipt& r) { return r.user_id == "@bob:hs"; });
    ASSERT_NE(bob, item->receipts.end());
    EXPECT_EQ(bob->timestamp, 42);
}

TEST_F(RegistryTest, ADropWaitsForAFeedUnderWayAndNothingArrivesAfterIt) {
    auto tl = open(room_a);
    ASSERT_TRUE(tl);
    auto token = registry.attach(tl);
    std::atomic<bool> done{false};
    // Each round has a fresh event id and a later timestamp ("$0" at 1000, "$1" at 1001), so each
    // one fed adds an event instead of repeating an old one.
    std::thread feeder([&] {
        for (int i = 0; !done; ++i)
            registry.add_live_events(room_a,
                                     std::vector{test::text("$" + std::to_string(i), alice, "x", 1000 + i)});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.reset();
    // Counted right after the token is gone. If reset() returned while a batch was still being
    // added, that batch would raise the size later and the last comparison would fail.
    const std::size_t at_drop = tl->items().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop ends only on this flag, and the thread uses locals by reference, so it is joined
    // before the test leaves.
    done = true;
    feeder.join();
    EXPECT_GT(at_drop, 0u);
    EXPECT_EQ(tl->items().size(), at_drop);
}

}  // namespace
}  // namespace drelt::matrix::timeline
