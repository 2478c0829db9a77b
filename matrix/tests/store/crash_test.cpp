// A writer killed with SIGKILL at random points: the store reopens with every committed batch exactly
// once and no part of an uncommitted one.
#include <signal.h>

#include <random>
#include <thread>

#include "child.hpp"
#include "crash_batch.hpp"
#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

// The last batch in the store, checked whole; -1 for an empty store.
int verify_batches(Store& store) {
    auto token = store.state().sync_token();
    EXPECT_TRUE(token.ok());
    if (!token.ok()) return -2;
    const int last = token->has_value() ? std::stoi(**token) : -1;
    const auto batches = static_cast<std::size_t>(last + 1);

    auto items = store.events().items(kCrashRoom, std::nullopt, 1'000'000);
    EXPECT_TRUE(items.ok());
    if (!items.ok()) return -2;
    EXPECT_EQ(items->size(), batches * kEventsPerBatch);
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto* e = std::get_if<CachedEvent>(&(*items)[i].entry);
        EXPECT_NE(e, nullptr);
        if (!e) continue;
        const int b = static_cast<int>(i / kEventsPerBatch), k = static_cast<int>(i % kEventsPerBatch);
        EXPECT_EQ(e->event_id, crash_event_id(b, k));
        if (i > 0) {
            EXPECT_LT((*items)[i - 1].position, (*items)[i].position);
        }
    }

    auto rooms = store.state().rooms();
    EXPECT_TRUE(rooms.ok());
    if (rooms.ok()) {
        EXPECT_EQ(rooms->size(), batches);
        for (std::size_t i = 0; i < rooms->size(); ++i)
            EXPECT_EQ((*rooms)[i].room_id, crash_room(static_cast<int>(i)));
    }
    auto queued = store.send_queue().all();
    EXPECT_TRUE(queued.ok());
    if (queued.ok()) {
        EXPECT_EQ(queued->size(), batches);
        for (std::size_t i = 0; i < queued->size(); ++i)
            EXPECT_EQ((*queued)[i].txn_id, "txn" + std::to_string(i));
    }
    auto sessions = store.crypto().list("session");
    EXPECT_TRUE(sessions.ok());
    if (sessions.ok()) {
        EXPECT_EQ(sessions->size(), batches);
    }
    auto media = store.media().usage();
    EXPECT_TRUE(media.ok());
    if (media.ok()) {
        EXPECT_EQ(media->entries, static_cast<std::int64_t>(batches));
    }
    return last;
}

TEST(StoreCrash, KilledWriterLeavesWholeBatchesOnly) {
    TempDir dir;
    const auto pass = new_passphrase();
    std::mt19937 rng(std::random_device{}());
    int last = -1;
    for (int round = 0; round < 10; ++round) {
        int reported = last;
        {
            Child writer(probe_path(), {"write-loop", dir.path().string()});
            writer.write(pass + "\n");
            // Let it commit a few batches, then kill it at a random moment in the middle of more.
            const int wanted = reported + 3 + static_cast<int>(rng() % 5);
            while (reported < wanted) {
                auto line = writer.read_line();
                ASSERT_TRUE(line.has_value()) << "the writer stopped answering";
                ASSERT_EQ(line->rfind("committed ", 0), 0u) << *line;
                reported = std::stoi(line->substr(10));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            writer.kill(SIGKILL);
            EXPECT_EQ(writer.wait(), -SIGKILL);
            // Batches it reported before the kill (read what is still in the pipe).
            while (auto line = writer.read_line(std::chrono::milliseconds(100))) {
                if (line->rfind("committed ", 0) == 0) reported = std::stoi(line->substr(10));
            }
        }
        auto store = open_store(dir.path(), pass);
        ASSERT_NE(store, nullptr) << "round " << round;
        const int found = verify_batches(*store);
        // Every reported commit is there; at most the one being reported when it died is extra.
        EXPECT_GE(found, reported) << "round " << round;
        EXPECT_LE(found, reported + 1) << "round " << round;
        last = found;
    }
    EXPECT_GE(last, 10 * 3);
}

TEST(StoreCrash, KilledWhileCreatingTheStoreLeavesAStoreThatOpens) {
    // Early kills land in folder and file creation, the schema step or the key's creation.
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 15; ++round) {
        TempDir dir;
        const auto pass = new_passphrase();
        {
            Child writer(probe_path(), {"write-loop", dir.path().string()});
            writer.write(pass + "\n");
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
            writer.kill(SIGKILL);
            writer.wait();
        }
        auto store = open_store(dir.path(), pass);
        ASSERT_NE(store, nullptr) << "round " << round;
        EXPECT_GE(verify_batches(*store), -1) << "round " << round;
        // And it keeps working after that.
        auto token = store->state().sync_token();
        ASSERT_OK(token);
        const int next = token->has_value() ? std::stoi(**token) + 1 : 0;
        ASSERT_OK(write_crash_batch(*store, next));
    }
}

TEST(StoreCrash, BatchesWrittenInProcessSurviveReopen) {
    // The same check without a kill, so a failure above is told apart from a fault in the check itself.
    TempDir dir;
    const auto pass = new_passphrase();
    {
        auto store = open_store(dir.path(), pass);
        ASSERT_NE(store, nullptr);
        for (int b = 0; b < 4; ++b) ASSERT_OK(write_crash_batch(*store, b));
    }
    auto store = open_store(dir.path(), pass);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(verify_batches(*store), 3);
}

}  // namespace
}  // namespace drelt::matrix::store::test
