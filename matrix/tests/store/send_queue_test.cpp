// The persisted send queue: call order per room, statuses, edits before sending, restarts.
#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

using SendQueueTest = StoreTest;

// Fills the send queue, changes entries and reads them back, sometimes across a reopen, to check
// order, identity and status. An entry is addressed by room and transaction id together. txns
// reduces a listing to its ids joined by spaces, such as "t1 t3", so one comparison covers both
// content and order; a failed listing is recorded and gives an empty string.
std::string txns(const StoreResult<std::vector<QueuedEvent>>& r) {
    EXPECT_TRUE(r.ok());
    std::string out;
    if (!r.ok()) return out;
    for (const auto& e : *r) out += (out.empty() ? "" : " ") + e.txn_id;
    return out;
}

TEST_F(SendQueueTest, EntriesKeepCallOrderPerRoomAndAcrossRooms) {
    auto& q = store_->send_queue();
    ASSERT_OK(q.enqueue("!a:x", "t1", "m.room.message", "{\"body\":\"1\"}"));
    ASSERT_OK(q.enqueue("!b:x", "t2", "m.reaction", "{}"));
    ASSERT_OK(q.enqueue("!a:x", "t3", "m.room.message", "{\"body\":\"3\"}"));
    reopen();
    // q belongs to the store that was open before reopen(), so the queue has to be fetched again.
    auto& r = store_->send_queue();
    EXPECT_EQ(txns(r.pending("!a:x")), "t1 t3");
    EXPECT_EQ(txns(r.pending("!b:x")), "t2");
    // The entries of both rooms interleave as they were enqueued; grouping by room would give "t1
    // t3 t2".
    EXPECT_EQ(txns(r.all()), "t1 t2 t3");
    auto a = r.pending("!a:x");
    ASSERT_OK(a);
    EXPECT_EQ((*a)[0].room_id, "!a:x");
    EXPECT_EQ((*a)[0].event_type, "m.room.message");
    EXPECT_EQ((*a)[0].content, "{\"body\":\"1\"}");
    EXPECT_EQ((*a)[0].status, SendStatus::queued);
}

TEST_F(SendQueueTest, AReusedTransactionIdIsRefused) {
    auto& q = store_->send_queue();
    ASSERT_OK(q.enqueue("!a:x", "t1", "m.room.message", "{}"));
    auto again = q.enqueue("!a:x", "t1", "m.room.message", "{}");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, StoreErrorKind::duplicate);
    ASSERT_OK(q.enqueue("!b:x", "t1", "m.room.message", "{}"));  // another room's id space
    EXPECT_EQ(txns(q.all()), "t1 t1");
}

TEST_F(SendQueueTest, EditsStatusesAndRemovalOnlyTouchTheirEntry) {
    auto& q = store_->send_queue();
    ASSERT_OK(q.enqueue("!a:x", "t1", "m.room.message", "{\"body\":\"typo\"}"));
    ASSERT_OK(q.enqueue("!a:x", "t2", "m.room.message", "{}"));
    auto edited = q.replace_content("!a:x", "t1", "{\"body\":\"fixed\"}");
    ASSERT_OK(edited);
    // Two layers are checked: the result says the store worked, the bool inside says an entry
    // matched.
    EXPECT_TRUE(*edited);
    auto status = q.set_status("!a:x", "t2", SendStatus::failed);
    ASSERT_OK(status);
    EXPECT_TRUE(*status);
    auto entries = q.pending("!a:x");
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].content, "{\"body\":\"fixed\"}");
    EXPECT_EQ((*entries)[0].event_type, "m.room.message");
    EXPECT_EQ((*entries)[0].status, SendStatus::queued);
    EXPECT_EQ((*entries)[1].status, SendStatus::failed);

    auto removed = q.remove("!a:x", "t1");
    ASSERT_OK(removed);
    EXPECT_TRUE(*removed);
    // With t1 gone, all three calls still succeed but report false: a missing entry is an answer,
    // not an error.
    for (auto r : {q.replace_content("!a:x", "t1", "{}"), q.set_status("!a:x", "t1", SendStatus::sending),
                   q.remove("!a:x", "t1")}) {
        ASSERT_OK(r);
        EXPECT_FALSE(*r);
    }
    EXPECT_EQ(txns(q.pending("!a:x")), "t2");
}

TEST_F(SendQueueTest, SendsCutOffByARestartAreQueuedAgain) {
    auto& q = store_->send_queue();
    ASSERT_OK(q.enqueue("!a:x", "t1", "m.room.message", "{}"));
    ASSERT_OK(q.enqueue("!a:x", "t2", "m.room.message", "{}"));
    ASSERT_OK(q.set_status("!a:x", "t1", SendStatus::sending));
    ASSERT_OK(q.set_status("!a:x", "t2", SendStatus::failed));
    reopen();
    auto n = store_->send_queue().requeue_sending();
    ASSERT_OK(n);
    // Only t1 was marked as sending. t2 had failed, and requeueing must not turn a failed send
    // into a new attempt.
    EXPECT_EQ(*n, 1);
    auto entries = store_->send_queue().pending("!a:x");
    ASSERT_OK(entries);
    EXPECT_EQ((*entries)[0].status, SendStatus::queued);
    EXPECT_EQ((*entries)[1].status, SendStatus::failed);
}

}  // namespace
}  // namespace drelt::matrix::store::test
