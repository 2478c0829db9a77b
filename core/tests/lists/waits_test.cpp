// The wake-up notice and the waits of the lists room task, and the lists lock under edits from many
// threads while the room task merges and posts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "drelt/core/lists/lists_room.hpp"
#include "fixture.hpp"

namespace drelt::core::lists {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Batches = matrix::Broadcast<matrix::timeline::ChangeBatch>;

// The pauses short, so the waits' outcomes show in milliseconds.
class Waits : public ::testing::Test {
protected:
    Waits() : saved_(lists_timing()), work_(io_.get_executor()), thread_([this] { io_.run(); }) {
        lists_timing().settle = 40ms;
        lists_timing().edit_pause = 60ms;
    }
    ~Waits() override {
        lists_timing() = saved_;
        work_.reset();
        io_.stop();
        thread_.join();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    std::shared_ptr<ChangeWatch> watch(Batches& batches) { return ChangeWatch::start(io_.get_executor(), batches.subscribe()); }

    ListsTiming saved_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

asio::awaitable<std::pair<Woken, std::chrono::milliseconds>> timed(ChangeWatch& changes, WakeNotice& wake,
                                                                  std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const Woken w = co_await wait_update_or_wake(changes, wake, limit);
    co_return std::pair{w, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

TEST_F(Waits, ANoticeGivenWhileNobodyWaitsIsRememberedOnce) {
    WakeNotice wake;
    wake.notify();
    wake.notify();
    EXPECT_TRUE(run(wake.wait()));
    EXPECT_FALSE(wake.take()) << "two notices while busy leave one, not two";
    // A notice given while the wait is under way ends it.
    auto waiting = asio::co_spawn(io_, wake.wait(), asio::use_future);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    std::thread([&] { wake.notify(); }).join();
    EXPECT_TRUE(waiting.get());
    EXPECT_FALSE(wake.take());
}

TEST_F(Waits, OutcomesOfTheFollowingWait) {
    Batches batches(8);
    auto changes = watch(batches);
    WakeNotice wake;

    auto [timer, t_took] = run(timed(*changes, wake, 50ms));
    EXPECT_EQ(timer, Woken::timer);
    EXPECT_GE(t_took, 50ms);

    // A change in the room: the pause lets the rest of a burst come, and the burst is taken as one.
    std::thread burst([&] {
        for (int i = 0; i < 5; ++i) {
            batches.publish({});
            std::this_thread::sleep_for(5ms);
        }
    });
    auto [update, u_took] = run(timed(*changes, wake, 5s));
    burst.join();
    EXPECT_EQ(update, Woken::update);
    EXPECT_GE(u_took, 40ms);
    EXPECT_EQ(run(timed(*changes, wake, 30ms)).first, Woken::timer) << "the burst came back as a second update";

    // A local edit: the edit pause.
    wake.notify();
    auto [woken, w_took] = run(timed(*changes, wake, 5s));
    EXPECT_EQ(woken, Woken::wake);
    EXPECT_GE(w_took, 60ms);

    // The end of the stream, also when it comes during the pause after a change.
    batches.publish({});
    std::thread([&] {
        std::this_thread::sleep_for(10ms);
        batches.close();
    }).detach();
    EXPECT_EQ(run(timed(*changes, wake, 5s)).first, Woken::update);
    EXPECT_EQ(run(timed(*changes, wake, 5s)).first, Woken::ended);
    EXPECT_EQ(run(timed(*changes, wake, 5s)).first, Woken::ended);
}

// A change and an edit ready at once: either may come first, and an edit not taken stays for the next wait.
TEST_F(Waits, TwoReadyAtOnceNoneHasPriorityAndTheNoticeIsKept) {
    lists_timing().settle = 1ms;
    lists_timing().edit_pause = 1ms;
    int updates = 0, wakes = 0;
    for (int i = 0; i < 60; ++i) {
        Batches batches(8);
        auto changes = watch(batches);
        batches.publish({});
        std::this_thread::sleep_for(2ms);  // the watch has seen the batch
        WakeNotice wake;
        wake.notify();
        const Woken first = run(wait_update_or_wake(*changes, wake, 5s));
        if (first == Woken::update) {
            ++updates;
            EXPECT_TRUE(wake.take()) << "the edit was lost";
        } else {
            ASSERT_EQ(first, Woken::wake);
            ++wakes;
            EXPECT_EQ(run(wait_update_or_wake(*changes, wake, 5s)), Woken::update) << "the change was lost";
        }
    }
    EXPECT_GT(updates, 0);
    EXPECT_GT(wakes, 0);
}

TEST_F(Waits, TheDiscoveryWaitEndsAtANoticeOrTheTime) {
    WakeNotice wake;
    const auto start = std::chrono::steady_clock::now();
    run(wait_wake_or_timer(wake, 40ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    std::thread([&] {
        std::this_thread::sleep_for(10ms);
        wake.notify();
    }).detach();
    const auto again = std::chrono::steady_clock::now();
    run(wait_wake_or_timer(wake, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
    EXPECT_FALSE(wake.take());
}

// Edits from several threads while the room task's side merges, builds and reports posts: every edit
// lands, and lists.json is the last state that existed.
using ListsLock = test::ListsTest;
TEST_F(ListsLock, EditsAndTheRoomTaskTakeTurns) {
    auto c = core();
    claim(*c, "@me:x");
    std::atomic<bool> done{false};
    std::vector<std::thread> editors;
    for (int t = 0; t < 4; ++t)
        editors.emplace_back([&, t] {
            for (int i = 0; i < 80; ++i) {
                const char* kind = (t + i) % 2 ? "shop" : "tasks";
                json v = *apply_op(*c, kind, {{"op", "add_shop"}, {"name", "п" + std::to_string(t) + "-" + std::to_string(i)}});
                if (i % 5 == 0 && !v[kind].empty())
                    (void)apply_op(*c, kind, {{"op", "toggle"}, {"id", v[kind][0]["id"]}});
            }
        });
    std::thread task([&] {
        CollectedSnapshot other;
        other.kind = "shop";
        other.dev = "ffffffff";
        other.ts = now_ms();
        other.doc.items.push_back(json::parse(R"({"id":"zz000000","u":5,"c":5,"name":"с телефона"})"));
        while (!done.load()) {
            merge_snapshots(*c, {other}, "@me:x");
            for (const auto& [kind, content] : build_snapshots(*c, "@me:x")) mark_need(*c, kind, true);
            (void)view(*c);
            (void)room_id(*c);
            set_room(*c, std::string("!r:x"), true);
        }
    });
    for (auto& e : editors) e.join();
    done = true;
    task.join();
    const json v = view(*c);
    EXPECT_EQ(v["shop"].size() + v["tasks"].size(), 4u * 80u + 1u);
    auto& l = c->lists();
    std::lock_guard lk(l.m);
    EXPECT_EQ(test::read_file(file()), file_text(l.state));
}

}  // namespace
}  // namespace drelt::core::lists
