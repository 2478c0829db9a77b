// The end-to-end machine between threads: the sync service's hooks and the request loop's entries meeting
// while one of them holds the store, the way sync and a key upload meet right after a sign-in.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support.hpp"
#include "deadlock.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

pid_t thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::string proc_field(pid_t tid, const char* file) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the thread sleeps in a futex wait: on a mutex another thread holds.
bool sleeps_on_lock(pid_t tid) {
    const std::string stat = proc_field(tid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
    return proc_field(tid, "wchan").find("futex") != std::string::npos;
}

// Waits until the thread has slept on a lock for a good many reads in a row; false when it never did.
bool wait_until_blocked(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int in_a_row = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        in_a_row = sleeps_on_lock(tid) ? in_a_row + 1 : 0;
        if (in_a_row >= 50) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A session's machine over its store, with the sync service's hooks.
struct MachineSession {
    MachineSession() {
        auto opened = matrix::store::Store::open(dir.path() / "store", "00112233445566778899aabbccddeeff");
        if (!opened) throw std::runtime_error("the store did not open");
        store = std::shared_ptr<matrix::store::Store>(std::move(*opened));
        matrix::ClientConfig config;
        config.homeserver = "https://127.0.0.1:1";  // nothing is sent
        auto client = matrix::Client::restore(io.get_executor(), config,
                                              matrix::Session{"@me:hs", "MEDEVICE", "syt_token", std::nullopt});
        if (!client) throw std::runtime_error("the client was not made");
        auto [opened_run, cause] = E2eeRun::open(io.get_executor(), *client, store);
        if (!opened_run) throw std::runtime_error("the machine did not open: " + cause);
        run = opened_run;
        hooks = run->hooks();
    }

    // An entry of the request loop's kind: the machine, from outside the sync service's hooks.
    void enter_like_the_request_loop() {
        (void)run->decrypt("!room:hs", json{{"type", "m.room.encrypted"},
                                            {"sender", "@other:hs"},
                                            {"event_id", "$e"},
                                            {"content",
                                             {{"algorithm", "m.megolm.v1.aes-sha2"},
                                              {"sender_key", "k"},
                                              {"session_id", "s"},
                                              {"ciphertext", "c"}}}});
    }

    // How many of the users the machine follows, as it stored them, have ids starting so.
    std::size_t stored_tracked_users(const std::string& prefix) {
        auto got = store->crypto().get("tracked_users", "all");
        if (!got || !*got) return 0;
        const json users = json::parse(**got, nullptr, false);
        std::size_t n = 0;
        if (users.is_object())
            for (const auto& [user, _] : users.items()) n += user.starts_with(prefix);
        return n;
    }

    test::TempDir dir;
    boost::asio::io_context io;  // never run: the request loop is not started
    std::shared_ptr<matrix::store::Store> store;
    std::shared_ptr<E2eeRun> run;
    matrix::sync::E2eeHooks hooks;
};

struct HookCase {
    const char* name;
    // What the hook needs in place first, on the test's thread.
    std::function<void(matrix::sync::E2eeHooks&)> before;
    // A call of the hook that writes to the store.
    std::function<void(matrix::sync::E2eeHooks&)> call;
};

std::vector<HookCase> hook_cases() {
    return {
        {"room members changed",
         [](matrix::sync::E2eeHooks&) {},
         [](matrix::sync::E2eeHooks& h) { h.room_members_changed("!room:hs", {"@newcomer:hs"}); }},
        {"sync changes",
         [](matrix::sync::E2eeHooks& h) { h.room_members_changed("!room:hs", {"@leaving:hs"}); },
         [](matrix::sync::E2eeHooks& h) {
             matrix::sync::E2eeSyncChanges changes;
             changes.devices_left = {"@leaving:hs"};
             changes.next_batch = "s2";
             (void)h.receive_sync_changes(changes);
         }},
    };
}

// Sync calls a hook while the request loop, holding the store in a batch, goes into the machine: the
// hook must wait for the store before it takes the machine, or neither ever goes on.
TEST(MachineThreads, AHookMeetingTheRequestLoopInsideAStoreBatchWaitsForTheStoreFirst) {
    for (const auto& c : hook_cases()) {
        SCOPED_TRACE(c.name);
        MachineSession fresh;
        c.before(fresh.hooks);
        bool blocked = false;
        test::without_deadlock(std::string("the ") + c.name + " hook and the request loop", [&] {
            std::atomic<pid_t> hook_thread{0};
            std::thread sync_task;
            auto status = fresh.store->batch([&]() -> matrix::store::StoreStatus {
                sync_task = std::thread([&] {
                    hook_thread = thread_id();
                    c.call(fresh.hooks);
                });
                while (hook_thread.load() == 0) std::this_thread::yield();
                // The hook now waits for the store this batch holds; it must not hold the machine meanwhile.
                blocked = wait_until_blocked(hook_thread.load());
                fresh.enter_like_the_request_loop();
                return {};
            });
            sync_task.join();
            EXPECT_TRUE(status);
        });
        EXPECT_TRUE(blocked) << "the hook never met the store, so the two did not meet";
    }
}

// Hooks, the request loop's entries, store batches and plain store reads (the chat list's) from several
// threads at once, as a session with a busy sync has them: all of them finish, and what the hooks wrote
// is in the store.
TEST(MachineThreads, HooksEntriesAndStoreReadersFromManyThreadsAllFinish) {
    constexpr int rounds = 200;
    MachineSession s;
    std::vector<std::function<void(int)>> workers{
        [&](int i) { s.hooks.room_members_changed("!room:hs", {"@member" + std::to_string(i) + ":hs"}); },
        [&](int i) {
            matrix::sync::E2eeSyncChanges changes;
            changes.devices_changed = {"@member" + std::to_string(i / 2) + ":hs"};
            changes.next_batch = "s" + std::to_string(i);
            (void)s.hooks.receive_sync_changes(changes);
        },
        [&](int) { s.enter_like_the_request_loop(); },
        [&](int i) {
            (void)s.store->batch([&]() -> matrix::store::StoreStatus {
                s.enter_like_the_request_loop();
                return s.store->state().put_account_data("", "test.kind", json{{"n", i}}.dump());
            });
        },
        [&](int) { (void)s.store->state().account_data("", "test.kind"); },
    };
    test::without_deadlock("hooks, entries and store readers from many threads", [&] {
        std::vector<std::thread> threads;
        for (const auto& w : workers)
            threads.emplace_back([&w] {
                for (int i = 0; i < rounds; ++i) w(i);
            });
        for (auto& t : threads) t.join();
    });
    EXPECT_EQ(s.stored_tracked_users("@member"), std::size_t(rounds)) << "a member the hook followed is not in the store";
}

}  // namespace
}  // namespace drelt::core
