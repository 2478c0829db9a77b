// The broadcast under every receiver: lag counts, the end after what is queued, waiting receivers woken,
// and many publishers against many receivers.
#include "drelt/matrix/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace drelt::matrix {
namespace {

namespace asio = boost::asio;

// What a receiver sees without waiting: items as numbers, a lag as -missed, the end as 0.
std::vector<long> drain(Broadcast<int>::Receiver& rx) {
    // An empty try_next ends the loop when nothing is queued, so a missing 0 at the end of the
    // list means the broadcast is still open. Using 0 as the end mark works because the tests that
    // drain publish positive numbers.
    std::vector<long> out;
    while (auto n = rx.try_next()) {
        // The end carries no item, so it has to be tested before the line below, which reads a
        // missing item as a lag.
        if (n->closed()) {
            out.push_back(0);
            break;
        }
        // The cast comes before the minus, so the count is negated as a signed number.
        out.push_back(n->item ? *n->item : -static_cast<long>(n->missed));
    }
    return out;
}

TEST(Broadcast, SlowReceiverLosesTheOldestAndIsToldHowMany) {
    // With room for 3, the items 1 to 7 leave 5, 6 and 7 for the slow receiver, and 8 then pushes
    // out 5. Five are lost in all, and the lag is told once, ahead of 6, 7 and 8.
    Broadcast<int> b(3);
    auto slow = b.subscribe();
    for (int i = 1; i <= 7; ++i) b.publish(i);
    auto late = b.subscribe(42);  // joins after the first seven, with a first item of its own
    b.publish(8);
    b.close();
    EXPECT_EQ(drain(slow), (std::vector<long>{-5, 6, 7, 8, 0}));
    EXPECT_EQ(drain(late), (std::vector<long>{42, 8, 0}));
    // Subscribing after close is allowed and yields just the end.
    auto after = b.subscribe();
    EXPECT_EQ(drain(after), (std::vector<long>{0}));
}

TEST(Broadcast, DroppedReceiverIsNoLongerFed) {
    Broadcast<std::string> b(2);
    {
        // This receiver is destroyed with "a" still queued. The one that follows must start with
        // "b", untouched by what was left behind.
        auto gone = b.subscribe();
        b.publish("a");
    }
    auto kept = b.subscribe();
    b.publish("b");
    auto n = kept.try_next();
    ASSERT_TRUE(n && n->item);
    EXPECT_EQ(*n->item, "b");
    EXPECT_FALSE(kept.try_next());
}

TEST(Broadcast, WaitingReceiverWakesForAnItemAndForTheEnd) {
    asio::io_context io;
    Broadcast<int> b;
    auto rx = b.subscribe();
    std::vector<long> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto n = co_await rx.next();
                if (n.closed()) co_return;
                seen.push_back(*n.item);
            }
        },
        asio::detached);
    // Runs the coroutine up to its wait in next(); without this the items would be queued before
    // anyone waits, and no wake-up would be tested.
    io.run_for(std::chrono::milliseconds(20));  // the receiver is waiting now
    std::thread publisher([&] {
        b.publish(1);
        b.publish(2);
        b.close();
    });
    // The publisher is done before io runs again, so the wake-up, both items and the end must all
    // keep until then. It also means seen is touched by this thread alone.
    publisher.join();
    // An io_context that has stopped does not run again until it is restarted.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(seen, (std::vector<long>{1, 2}));
}

TEST(Broadcast, ManyPublishersAndReceiversLoseNothingThatFits) {
    constexpr int publishers = 4, per = 500, receivers = 4;
    // Room for all 2000 items, so even a receiver that has not yet run cannot lag.
    Broadcast<int> b(publishers * per);
    std::vector<Broadcast<int>::Receiver> rxs;
    for (int i = 0; i < receivers; ++i) rxs.push_back(b.subscribe());
    asio::thread_pool pool(4);
    std::vector<std::future<long>> sums;
    // rxs no longer grows here, so the references the coroutines hold stay valid.
    for (auto& rx : rxs)
        sums.push_back(asio::co_spawn(
            pool,
            [&rx]() -> asio::awaitable<long> {
                long sum = 0;
                for (;;) {
                    auto n = co_await rx.next();
                    if (n.closed()) co_return sum;
                    EXPECT_FALSE(n.lagged());
                    if (n.item) sum += *n.item;
                }
            },
            asio::use_future));
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p)
        threads.emplace_back([&] {
            for (int i = 1; i <= per; ++i) b.publish(i);
        });
    for (auto& t : threads) t.join();
    // Closing comes after all publishers are joined, so that no item falls behind the end. Each
    // receiver then sums 4 * 500 * 501 / 2 = 501000.
    b.close();
    for (auto& s : sums) EXPECT_EQ(s.get(), static_cast<long>(publishers) * per * (per + 1) / 2);
    pool.join();
}

}  // namespace
}  // namespace drelt::matrix
