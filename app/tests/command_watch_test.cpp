// Core commands that do not answer: named in the journal once their wait passes the limit, so a stuck
// core is told apart from an empty account.
#include "commands/command_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "drelt/core/state/core.hpp"
#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "journal_capture.hpp"

using namespace drelt::app;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A monotonic clock the test moves, readable from any thread.
struct TestClock {
    std::atomic<std::chrono::steady_clock::rep> ticks{std::chrono::steady_clock::duration(1h).count()};
    CommandWatch::Clock fn() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
    }
    void advance(std::chrono::steady_clock::duration d) { ticks += d.count(); }
};

int count_lines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l == text;
    return n;
}

TEST(CommandWatch, ACommandPastTheLimitIsNamedOnceAndOneThatAnsweredNever) {
    JournalCapture journal;
    TestClock clock;
    auto watch = std::make_shared<CommandWatch>(clock.fn(), 30s);
    const auto stuck = watch->begin("state");
    const auto quick = watch->begin("open_chat");
    clock.advance(29s);
    watch->end(quick);
    EXPECT_EQ(watch->sweep(), 0u) << "named before its 30 s were up";
    clock.advance(1s);
    EXPECT_EQ(watch->sweep(), 1u);
    clock.advance(60s);
    EXPECT_EQ(watch->sweep(), 0u) << "named a second time";
    const auto lines = journal.taken();
    EXPECT_EQ(count_lines(lines, "! команда «state» не ответила за 30 с"), 1);
    EXPECT_EQ(count_lines(lines, "! команда «open_chat» не ответила за 30 с"), 0);
    watch->end(stuck);
    EXPECT_EQ(watch->waiting(), 0u);
}

struct Answered {
    std::mutex m;
    std::condition_variable cv;
    int answers = 0;
    Responder responder() {
        return Responder([this](bool, std::string) {
            std::lock_guard lk(m);
            ++answers;
            cv.notify_all();
        });
    }
    bool wait() {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 10s, [&] { return answers > 0; });
    }
};

// Through the dispatcher: a core command waiting on a core that holds its open chat for ever is named;
// the run state, answered at once, is not; once the core lets go the waiting command answers and is
// watched no more.
TEST(CommandWatch, TheDispatcherNamesACoreCommandStuckBehindTheCore) {
    const auto data = std::filesystem::temp_directory_path() / ("drelt-watch-" + std::to_string(::getpid()));
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    JournalCapture journal;
    TestClock clock;
    auto watch = std::make_shared<CommandWatch>(clock.fn(), 30s);
    Runtime rt(2, 1);
    auto core = drelt::core::Core::create({});
    Dispatcher d(Context{core, nullptr}, rt.executor(), watch);

    // The core's open chat held, as a core stuck inside a chat command holds it.
    auto take = [](std::shared_ptr<drelt::core::Core> c) -> boost::asio::awaitable<std::optional<drelt::core::Core::ChatSlot>> {
        co_return co_await c->chat_slot();
    };
    auto held = boost::asio::co_spawn(rt.executor(), take(core), boost::asio::use_future).get();
    Answered closing, state;
    Invocation close{.name = "close_chat", .args = json::object(), .responder = closing.responder()};
    Invocation snap{.name = "state", .args = json::object(), .responder = state.responder()};
    ASSERT_TRUE(d.invoke_handler(close));
    ASSERT_TRUE(d.invoke_handler(snap));
    ASSERT_TRUE(state.wait());
    clock.advance(31s);
    EXPECT_EQ(watch->sweep(), 1u);
    EXPECT_EQ(count_lines(journal.taken(), "! команда «close_chat» не ответила за 30 с"), 1);
    EXPECT_EQ(closing.answers, 0);

    { auto released = std::move(held); }
    ASSERT_TRUE(closing.wait());
    EXPECT_EQ(watch->waiting(), 0u);
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
}

}  // namespace
