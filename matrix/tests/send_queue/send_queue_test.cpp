// The send queue's rules against a scripted server and a clock that moves only when the queue waits.
#include "drelt/matrix/send_queue/send_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <fstream>

#include "fakes.hpp"

namespace drelt::matrix::send_queue {
namespace {

using namespace test;
using timeline::SendState;

const std::string room = "!r:hs";

SendError offline() {
    // The flag marks the failure as recoverable, so the queue tries again by itself. With no wait
    // given, the length of the pause comes from the retry policy.
    return {"no connection", true, std::nullopt};
}
SendError forbidden() {
    return {"M_FORBIDDEN: not allowed", false, std::nullopt};
}

json text(const std::string& body) {
    return {{"msgtype", "m.text"}, {"body", body}};
}

// Fixture with a real store on disk and a fake server and clock. Nothing asynchronous moves until
// a test calls run_until, so a test can look at the queue between any two handlers.
class SendQueueTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // Also used after a restart, so it builds everything but the folder and the io context. The
    // transport and clock are new each time: hold, a scripted answer and the recorded attempts do
    // not carry over, while the store's path stays the same.
    void open() {
        auto opened = store::Store::open(dir.path() / "store", "0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(opened.ok()) << store::describe(opened.error());
        store = std::move(*opened);
        transport = std::make_shared<FakeTransport>(io->get_executor());
        clock = std::make_shared<FakeClock>();
        queue = SendQueue::create(io->get_executor(), *store, transport, clock);
        // Listening comes before start(), so an update sent during the start would be recorded
        // too.
        token = queue->listen(room, [this](const QueueUpdate& u) { updates.push_back(u); });
        ASSERT_TRUE(queue->start().ok());
    }

    // What a restart leaves: the coroutines of the old queue go with their context.
    void restart() {
        // Suspended senders go with their context, like a process that ended mid-send.
        queue->stop();
        token.reset();
        queue.reset();
        transport.reset();
        // The new context is made first, then the assignment destroys the old one along with the
        // coroutines still suspended in it.
        io = std::make_unique<asio::io_context>();
        // Dropped only after the old context, since the queue was given a reference to this store
        // and suspended senders may still hold the queue. It must also go before open(), which
        // opens the same path before it assigns the new store.
        store.reset();
        updates.clear();
        open();
    }

    // A refused send marks the test as failed but lets it run on with an empty transaction id.
    std::string send(const std::string& body) {
        auto txn = queue->send(room, "m.room.message", text(body));
        EXPECT_TRUE(txn.ok());
        return txn.ok() ? *txn : std::string();
    }

    std::vector<std::string> delivered_bodies() {
        std::vector<std::string> out;
        // Events without a body, such as reactions, are listed by their type, so an unexpected one
        // still shows up in a comparison.
        for (const auto& e : transport->delivered) out.push_back(e.content.value("body", e.event_type));
        return out;
    }

    std::size_t queued_in_store() {
        auto pending = store->send_queue().pending(room);
        // A failed read gives 999, which no test expects, so it cannot pass for an empty queue.
        return pending.ok() ? pending->size() : 999;
    }

    // Declared first and so destroyed last: the folder is removed after the store member has been
    // closed.
    TempFolder dir;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::unique_ptr<store::Store> store;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<SendQueue> queue;
    std::shared_ptr<void> token;
    std::vector<QueueUpdate> updates;
};

TEST_F(SendQueueTest, EchoAtOnceThenSentInCallOrder) {
    // The echo reaches the listener inside the send call itself, as the io context has not been
    // polled yet.
    std::string t1 = send("one");
    ASSERT_EQ(updates.size(), 1u);  // before anything ran
    EXPECT_EQ(updates[0].kind, QueueUpdate::Kind::added);
    EXPECT_EQ(updates[0].txn_id, t1);
    send("two");
    send("three");
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 3; }));
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(transport->delivered[0].txn_id, t1);
    // run_until checks its condition between handlers, so the last entry has to leave the store in
    // the same handler that delivers it.
    EXPECT_EQ(queued_in_store(), 0u);
    // Finds the first state update of this event, so the test also fails if some other state is
    // reported before sent.
    auto sent = std::find_if(updates.begin(), updates.end(), [&](const QueueUpdate& u) {
        return u.kind == QueueUpdate::Kind::state && u.txn_id == t1;
    });
    ASSERT_NE(sent, updates.end());
    EXPECT_EQ(sent->state.kind, SendState::Kind::sent);
    EXPECT_EQ(sent->state.event_id, "$" + t1);
}

TEST_F(SendQueueTest, RecoverableFailuresRetryWithDoublingWaitsAndKeepOrder) {
    // Attempts one to four fail and the fifth succeeds. The second event then goes out on the
    // sixth attempt.
    int failures_left = 4;
    transport->answer = [&](const SentEvent& e) -> Result<std::string, SendError> {
        if (failures_left-- > 0) return fail(offline());
        return "$" + e.txn_id;
    };
    auto failures = queue->subscribe_failures();
    std::string t1 = send("first");
    send("second");
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 2; }));
    // The fake clock records each wait and jumps ahead by it, so these 15 seconds of backoff take
    // no real time.
    EXPECT_EQ(clock->sleeps, (std::vector<Millis>{Millis(1000), Millis(2000), Millis(4000), Millis(8000)}));
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"first", "second"}));
    // Every attempt before success was of the first event, under one transaction id.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(transport->attempts[i].txn_id, t1);

    int broadcast = 0;
    while (auto d = failures.try_next()) {
        if (!d->item) break;
        EXPECT_EQ(d->item->room_id, room);
        EXPECT_TRUE(d->item->error.recoverable);
        ++broadcast;
    }
    // One broadcast for each failed attempt, not one for each event.
    EXPECT_EQ(broadcast, 4);
}

TEST_F(SendQueueTest, WaitsAreCappedAndRateLimitsHonoured) {
    RetryPolicy policy;
    EXPECT_EQ(policy.wait_after(1), Millis(1000));
    // Doubling from 1000 gives 32000 at the sixth failure, which the cap cuts to 30000.
    EXPECT_EQ(policy.wait_after(6), Millis(30000));
    // Plain doubling would reach 1000 times 2 to the 59th here, more than 64 bits hold, so the cap
    // must also work for large counts.
    EXPECT_EQ(policy.wait_after(60), Millis(30000));

    bool limited = true;
    transport->answer = [&](const SentEvent& e) -> Result<std::string, SendError> {
        // The exchange reads the flag and clears it in one step, so only the first attempt is
        // limited. The 5000 ms sent along takes the place of the policy's first wait of 1000 ms.
        if (std::exchange(limited, false)) return fail(SendError{"M_LIMIT_EXCEEDED", true, Millis(5000)});
        return "$" + e.txn_id;
    };
    send("x");
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 1; }));
    EXPECT_EQ(clock->sleeps, std::vector<Millis>{Millis(5000)});
}

TEST_F(SendQueueTest, FailedItemShowsFailedWhileRetrying) {
    bool down = true;
    transport->answer = [&](const SentEvent& e) -> Result<std::string, SendError> {
        if (down) return fail(offline());
        return "$" + e.txn_id;
    };
    std::string t1 = send("x");
    // The clock records a wait before it suspends, so the run stops with the sender inside its
    // second wait, after two failed attempts.
    ASSERT_TRUE(run_until(*io, [&] { return clock->sleeps.size() >= 2; }));
    auto echoes = queue->echoes(room);
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].state.kind, SendState::Kind::failed);
    EXPECT_TRUE(echoes[0].state.recoverable);
    // The answer captures this flag by reference, so the next attempt already succeeds.
    down = false;
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 1; }));
    EXPECT_EQ(transport->delivered.size(), 1u);
    EXPECT_TRUE(queue->echoes(room).empty());
}

TEST_F(SendQueueTest, UnrecoverableFailureSkipsAheadAndFailsWhatRefersToIt) {
    transport->answer = [&](const SentEvent& e) -> Result<std::string, SendError> {
        // The reaction has no body and would be accepted if it were tried. Its absence from the
        // delivered events therefore shows that the queue held it back.
        if (e.content.value("body", "") == "bad") return fail(forbidden());
        return "$" + e.txn_id;
    };
    std::string bad = send("bad");
    // The reaction names its target by transaction id, the only id the message has while it is
    // unsent.
    ASSERT_TRUE(
        queue
            ->send(room, "m.reaction",
                   {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", bad}, {"key", "+1"}}}})
            .ok());
    send("good");
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 1; }));
    EXPECT_EQ(delivered_bodies(), std::vector<std::string>{"good"});
    // An unrecoverable failure brings no backoff: the queue goes straight on to the next event.
    EXPECT_TRUE(clock->sleeps.empty());
    auto echoes = queue->echoes(room);
    ASSERT_EQ(echoes.size(), 2u);
    for (const auto& e : echoes) {
        EXPECT_EQ(e.state.kind, SendState::Kind::failed);
        EXPECT_FALSE(e.state.recoverable);
    }
    // The failure is kept; a retry sends it.
    auto pending = store->send_queue().pending(room);
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ((*pending)[0].status, store::SendStatus::failed);
    transport->answer = [](const SentEvent& e) { return Result<std::string, SendError>("$" + e.txn_id); };
    // The run below ends at the second delivery, so the test says nothing about what becomes of
    // the reaction after the retry.
    ASSERT_TRUE(queue->retry(room, bad).ok());
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 2; }));
    EXPECT_EQ(delivered_bodies().back(), "bad");
}

TEST_F(SendQueueTest, CancelQueuedButNotWhileSending) {
    transport->hold = true;
    std::string t1 = send("one");
    std::string t2 = send("two");
    // Stops with "one" held inside the transport and "two" still queued, the two cases that cancel
    // must tell apart.
    ASSERT_TRUE(run_until(*io, [&] { return transport->attempts.size() == 1; }));
    auto too_late = queue->cancel(room, t1);
    ASSERT_FALSE(too_late.ok());
    EXPECT_EQ(too_late.error().kind, QueueErrorKind::too_late);
    ASSERT_TRUE(queue->cancel(room, t2).ok());
    EXPECT_EQ(updates.back().kind, QueueUpdate::Kind::removed);
    EXPECT_EQ(updates.back().txn_id, t2);
    EXPECT_EQ(queue->cancel(room, t2).error().kind, QueueErrorKind::not_found);
    transport->release();
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 1; }));
    // A condition that never holds runs the loop until no handler is ready, so a late send of the
    // cancelled event would show up below.
    run_until(*io, [] { return false; });
    EXPECT_EQ(delivered_bodies(), std::vector<std::string>{"one"});
    EXPECT_EQ(queued_in_store(), 0u);
}

TEST_F(SendQueueTest, CancellingAnEchoTakesItsReactionsToo) {
    transport->hold = true;
    send("busy");
    std::string t1 = send("one");
    ASSERT_TRUE(
        queue
            ->send(room, "m.reaction",
                   {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", t1}, {"key", "+1"}}}})
            .ok());
    ASSERT_TRUE(queue->cancel(room, t1).ok());
    // The loop never ran, so three entries were queued. Cancelling "one" takes its reaction along
    // and leaves only "busy".
    EXPECT_EQ(queue->echoes(room).size(), 1u);
}

TEST_F(SendQueueTest, ReplacedContentIsWhatGoesOut) {
    transport->hold = true;
    send("busy");
    std::string t2 = send("draft");
    // The content can be swapped because nothing has been attempted yet. The listener hears of it
    // within the call.
    ASSERT_TRUE(queue->replace_content(room, t2, text("final")).ok());
    EXPECT_EQ(updates.back().kind, QueueUpdate::Kind::content);
    transport->release();
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 2; }));
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"busy", "final"}));
}

TEST_F(SendQueueTest, LaterEventsNameTheSentEventByItsId) {
    std::string t1 = send("one");
    ASSERT_TRUE(
        queue
            ->send(room, "m.reaction",
                   {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", t1}, {"key", "+1"}}}})
            .ok());
    // A redaction keeps its target in a top-level field and a reaction in a nested one. The queue
    // has to replace the transaction id in both once the real event id is known.
    ASSERT_TRUE(queue->send(room, "m.room.redaction", {{"redacts", t1}}).ok());
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 3; }));
    EXPECT_EQ(transport->delivered[1].content["m.relates_to"]["event_id"], "$" + t1);
    EXPECT_EQ(transport->delivered[2].content["redacts"], "$" + t1);
}

TEST_F(SendQueueTest, QueuedEventsSurviveARestartAndGoOutOnce) {
    transport->hold = true;
    std::string t1 = send("in flight");
    std::string t2 = send("waiting");
    ASSERT_TRUE(run_until(*io, [&] { return transport->attempts.size() == 1; }));
    restart();
    auto echoes = queue->echoes(room);
    // The new queue knows these events only from the store, so the one that was mid-send must
    // still have been there.
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0].echo.txn_id, t1);
    // The fresh transport does not hold, so both events can go out now.
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 2; }));
    // The run above stops at two deliveries. Draining the loop gives a third, repeated one the
    // chance to appear.
    run_until(*io, [] { return false; });
    ASSERT_EQ(transport->delivered.size(), 2u);
    EXPECT_EQ(transport->delivered[0].txn_id, t1);  // the same id: the server drops a repeat
    EXPECT_EQ(transport->delivered[1].txn_id, t2);
    EXPECT_EQ(queued_in_store(), 0u);
}

// The queue's owner stops it as it goes. A session task still pending when its loop is torn down can hold
// the last reference to that owner, or the owner can outlive the loop: either way the senders' wake-ups
// are gone or going by the time of the stop, and nothing of the loop may be touched.
TEST_F(SendQueueTest, StoppedByAnOwnerLetGoAtOrAfterTheLoopsTeardown) {
    struct Owner {
        std::shared_ptr<SendQueue> queue;
        ~Owner() { queue->stop(); }
    };
    // Each pass ends in open(), so the next starts with a fresh transport, whose count of
    // deliveries is zero again.
    for (bool after_loop : {false, true}) {
        SCOPED_TRACE(after_loop ? "owner let go after the loop" : "owner let go by the loop's teardown");
        send("one");
        ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 1; }));
        run_until(*io, [] { return false; });  // the sender waits on its wake-up now
        // The fixture gives up its own reference, so it does not keep the queue alive beyond the
        // owner.
        auto owner = std::make_shared<Owner>(Owner{std::exchange(queue, nullptr)});
        token.reset();
        // Pending work of both kinds the teardown destroys: a timer's wait and a posted handler.
        {
            auto timer = std::make_shared<asio::steady_timer>(*io, std::chrono::hours(1));
            // The handler owns its timer and the owner. The wait of an hour never ends here, so
            // both are let go only when the context destroys the handler.
            timer->async_wait([timer, owner](boost::system::error_code) {});
        }
        asio::post(*io, [owner] {});
        // In the first pass this leaves the two pending handlers with the last references, so
        // io.reset() destroys the owner. In the second pass the local reference keeps it until
        // after the loop is gone.
        if (!after_loop) owner.reset();
        io.reset();
        owner.reset();
        transport.reset();
        store.reset();
        io = std::make_unique<asio::io_context>();
        updates.clear();
        open();
    }
}

TEST_F(SendQueueTest, NotAnObjectIsRefused) {
    auto r = queue->send(room, "m.room.message", json::array());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, QueueErrorKind::invalid);
    // The refusal comes before any echo is made, so a timeline never shows the event.
    EXPECT_TRUE(updates.empty());
}

class AttachmentTest : public SendQueueTest {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto path = dir.path() / name;
        // The temporary stream closes at the end of this statement, so the file is complete when
        // its path is returned. Binary mode keeps the bytes and their count exact.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(AttachmentTest, GalleryReadAtQueueTimeUploadedWithProgressAndSentOnce) {
    // Unequal sizes, 3000 and 1000 bytes, make a mix-up of the files or of their share in the
    // progress visible.
    const std::string a(3000, 'a'), b(1000, 'b');
    auto pa = write("a.webp", a), pb = write("b.pdf", b);
    auto txn = queue->send_attachments(room, {{pa, "image/webp", 64, 48, "a.jpg"}, {pb, "application/pdf"}},
                                       {"look", std::string("<b>look</b>")});
    ASSERT_TRUE(txn.ok());
    std::filesystem::remove(pa);  // the caller deletes its files right away
    std::filesystem::remove(pb);

    json echo = updates.at(0).content;
    EXPECT_EQ(echo["msgtype"], "dm.diviridu.gallery");
    EXPECT_EQ(echo["body"], "look");
    EXPECT_EQ(echo["formatted_body"], "<b>look</b>");
    std::string placeholder = echo["itemtypes"][0]["url"];
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(placeholder.rfind(placeholder_prefix, 0), 0u);
    EXPECT_EQ(queue->placeholder_bytes(placeholder), a);  // the own echo shows its picture

    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 1; }));
    // The files are already deleted, so these bytes can only come from what the queue kept when
    // the attachments were queued.
    EXPECT_EQ(transport->uploads, (std::vector<std::string>{a, b}));
    json sent = transport->delivered[0].content;
    EXPECT_EQ(sent["itemtypes"][0]["itemtype"], "m.image");
    EXPECT_EQ(sent["itemtypes"][0]["url"], "mxc://hs/m1");
    EXPECT_EQ(sent["itemtypes"][0]["info"]["w"], 64);
    EXPECT_EQ(sent["itemtypes"][1]["itemtype"], "m.file");
    // The second attachment was given no size, so the field is left out instead of being sent as
    // zero.
    EXPECT_FALSE(sent["itemtypes"][1]["info"].contains("w"));
    EXPECT_EQ(sent["itemtypes"][1]["url"], "mxc://hs/m2");

    // Progress over both files' bytes: rising, ending at the whole.
    std::uint64_t last = 0;
    int reports = 0;
    for (const auto& u : updates) {
        if (u.kind != QueueUpdate::Kind::progress) continue;
        // The fake reports half and then all of each upload. Counted over both files that makes
        // 1500, 3000, 3500 and 4000, always out of 4000.
        EXPECT_EQ(u.state.upload_total, 4000u);
        EXPECT_GE(u.state.upload_done, last);
        last = u.state.upload_done;
        ++reports;
    }
    EXPECT_EQ(last, 4000u);
    EXPECT_GE(reports, 3);
    // The placeholder is gone; the sent copy is at hand under its real address.
    EXPECT_FALSE(queue->placeholder_bytes(placeholder).has_value());
    auto cached = store->media().get("mxc://hs/m1", clock->now);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(*cached, a);
}

TEST_F(AttachmentTest, EncryptedRoomGetsFileObjectsNotUrls) {
    // Makes the fake upload answer with a file object that has the address inside it, in place of
    // a plain url.
    transport->encrypted = true;
    auto p = write("doc.pdf", "pdf");
    ASSERT_TRUE(
        queue->send_attachments(room, {{p, "application/pdf"}}, {"  \n", std::string("<i>x</i>")}).ok());
    ASSERT_TRUE(run_until(*io, [&] { return transport->delivered.size() == 1; }));
    json sent = transport->delivered[0].content;
    // A single attachment goes out as a plain file message, not as a gallery with one item.
    EXPECT_EQ(sent["msgtype"], "m.file");
    EXPECT_EQ(sent["body"], "doc.pdf");  // a blank caption is none
    EXPECT_FALSE(sent.contains("filename"));
    // The formatted caption is dropped together with the blank plain one, although it has text of
    // its own.
    EXPECT_FALSE(sent.contains("formatted_body"));
    EXPECT_FALSE(sent.contains("url"));
    EXPECT_EQ(sent["file"]["url"], "mxc://hs/m1");
}

TEST_F(AttachmentTest, UnreadableFileIsRefusedAndNothingQueued) {
    auto r = queue->send_attachments(room, {{dir.path() / "missing.png", "image/png"}}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, QueueErrorKind::invalid);
    // The message names the file, so a caller who passed several can tell which one could not be
    // read.
    EXPECT_NE(r.error().message.find("missing.png"), std::string::npos);
    EXPECT_EQ(queued_in_store(), 0u);
}

}  // namespace
}  // namespace drelt::matrix::send_queue
