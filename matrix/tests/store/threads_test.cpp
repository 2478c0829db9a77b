// One store used from several threads, as the client's worker pool does: batches stay whole.
#include <thread>

#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

using StoreThreads = StoreTest;

TEST_F(StoreThreads, ConcurrentWritersAndBatchesDoNotInterleave) {
    constexpr int kRounds = 200;
    std::thread batches([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto s = store_->batch([&]() -> StoreStatus {
                const CachedEvent e{"$batch" + std::to_string(i), "{}"};
                auto added = store_->events().append("!batch:x", std::span(&e, 1));
                if (!added) return fail(added.error());
                return store_->state().set_sync_token(std::to_string(i));
            });
            EXPECT_TRUE(s.ok());
        }
    });
    std::thread singles([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(store_->send_queue()
                            .enqueue("!single:x", "t" + std::to_string(i), "m.room.message", "{}")
                            .ok());
            // Reading while the other thread writes sees a whole batch: the token matches the newest event.
            // Both reads in one batch, so no commit of the other thread falls between them.
            StoreResult<std::optional<std::string>> token = std::optional<std::string>();
            StoreResult<std::vector<TimelineItem>> items = std::vector<TimelineItem>();
            ASSERT_OK(store_->batch([&]() -> StoreStatus {
                token = store_->state().sync_token();
                items = store_->events().items("!batch:x", std::nullopt, 1);
                return {};
            }));
            ASSERT_TRUE(token.ok() && items.ok());
            if (token->has_value()) {
                ASSERT_EQ(items->size(), 1u);
                EXPECT_EQ(std::get<CachedEvent>(items->front().entry).event_id, "$batch" + **token);
            }
        }
    });
    batches.join();
    singles.join();
    auto all = store_->events().items("!batch:x", std::nullopt, 1000);
    ASSERT_OK(all);
    EXPECT_EQ(all->size(), static_cast<std::size_t>(kRounds));
    auto queued = store_->send_queue().all();
    ASSERT_OK(queued);
    EXPECT_EQ(queued->size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace drelt::matrix::store::test
