// What the timeline's actions queue, against a scripted server: no homeserver needed. The client is
// never asked for anything here (nothing pages and no reply target is missing).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../send_queue/fakes.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "events.hpp"

namespace drelt::matrix::timeline {
namespace {

using send_queue::QueueErrorKind;
using send_queue::test::FakeClock;
using send_queue::test::FakeTransport;
using send_queue::test::run_until;
using send_queue::test::TempFolder;

const std::string room = "!r:hs";
const std::string me = "@me:hs";
const std::string alice = "@alice:hs";

// No thread runs `io` on its own: queued work moves only while a test runs it, in SetUp, settle()
// or run_until(). Between those calls a test can look at what is queued before anything is sent.
class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(dir.path() / "store", "00112233445566778899aabbccddeeff");
        ASSERT_TRUE(opened.ok());
        store = std::move(*opened);
        auto made = Client::restore(io.get_executor(), {.homeserver = "http://127.0.0.1:9"},
                                    Session{me, "DEV", "not-a-real-token", std::nullopt});
        ASSERT_TRUE(made);
        client = *made;
        transport = std::make_shared<FakeTransport>(io.get_executor());
        queue = send_queue::SendQueue::create(io.get_executor(), *store, transport,
                                              std::make_shared<FakeClock>());
        ASSERT_TRUE(queue->start().ok());
        auto future = boost::asio::co_spawn(
            io,
            [this]() -> boost::asio::awaitable<std::shared_ptr<Timeline>> {
                // Named first: GCC 12 destroys aggregates built inside a co_await twice.
                TimelineServices services{client, store.get(), queue, nullptr};
                TimelineSetup setup{.room_id = room};
                auto built = co_await Timeline::build(std::move(services), std::move(setup));
                co_return built ? *built : nullptr;
            },
            boost::asio::use_future);
        io.run_for(std::chrono::seconds(5));
        // A context that ran out of work counts as stopped, and later runs would return at once
        // without this.
        io.restart();
        // get() blocks, and nothing else runs `io`, so the build has to be finished by the run
        // above.
        tl = future.get();
        ASSERT_TRUE(tl);
    }
    // Stops the queue while the store, transport and context it uses are all still there.
    void TearDown() override { queue->stop(); }

    // The id of the timeline item that shows this event, or an empty string if there is none. Item
    // ids and event ids are different things, and the actions take item ids.
    std::string item_of_event(const std::string& event_id) {
        for (const auto& item : tl->items())
            if (item.event() && item.event()->event_id == event_id) return item.id;
        return {};
    }
    // Right after a send this is the new echo, which stands at the end. The timeline must not be
    // empty.
    std::string last_item() { return tl->items().back().id; }
    // The condition is never met, so run_until goes on to its own end and the queued work gets
    // done on the way.
    void settle() {
        run_until(io, [] { return false; });
    }

    // Destroyed from the bottom up: the timeline and queue go before the store and context they
    // use, and the folder goes last, after the store in it is closed.
    TempFolder dir;
    boost::asio::io_context io;
    std::unique_ptr<store::Store> store;
    std::shared_ptr<Client> client;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<send_queue::SendQueue> queue;
    std::shared_ptr<Timeline> tl;
};

// The held "busy" message blocks the queue, so the reaction behind it is still unsent at the
// second toggle. It can then be dropped without a trace: one echo is left, and one message is
// delivered.
TEST_F(ActionsTest, ReactionToggleQueuesThenCancelsAQueuedOne) {
    tl->add_live_events(std::vector{test::text("$1", alice, "hi")});
    transport->hold = true;  // nothing leaves yet
    ASSERT_TRUE(tl->send(test::text("$x", me, "busy")["content"]));
    const std::string target = item_of_event("$1");
    ASSERT_TRUE(tl->toggle_reaction(target, "+1").ok());
    ASSERT_EQ(tl->item(target)->reactions.size(), 1u);
    ASSERT_TRUE(tl->toggle_reaction(target, "+1").ok());  // still queued: taken out of the queue
    EXPECT_TRUE(tl->item(target)->reactions.empty());
    EXPECT_EQ(queue->echoes(room).size(), 1u);
    transport->release();
    settle();
    ASSERT_EQ(transport->delivered.size(), 1u);
    EXPECT_EQ(transport->delivered[0].event_type, "m.room.message");
}

TEST_F(ActionsTest, ReactionToggleRedactsASentOne) {
    tl->add_live_events(std::vector{test::text("$1", alice, "hi")});
    const std::string target = item_of_event("$1");
    ASSERT_TRUE(tl->toggle_reaction(target, "+1").ok());
    settle();
    ASSERT_EQ(transport->delivered.size(), 1u);
    // The fake transport's event ids are "$" plus the transaction id, so the reaction's id can be
    // worked out from its delivery.
    const std::string reaction_id = "$" + transport->delivered[0].txn_id;
    // Same call as before, but the reaction has now left the queue, so taking it back needs a
    // redaction of its event.
    ASSERT_TRUE(tl->toggle_reaction(target, "+1").ok());
    EXPECT_TRUE(tl->item(target)->reactions.empty());  // hidden while its redaction is queued
    settle();
    ASSERT_EQ(transport->delivered.size(), 2u);
    EXPECT_EQ(transport->delivered[1].event_type, "m.room.redaction");
    EXPECT_EQ(transport->delivered[1].content["redacts"], reaction_id);
}

// The message has no event id yet when the reaction is queued. The id is filled in once the
// message has been sent, which is why the reaction must go out second.
TEST_F(ActionsTest, ReactionOnAnEchoNamesItsEventOnceSent) {
    transport->hold = true;
    ASSERT_TRUE(tl->send({{"msgtype", "m.text"}, {"body", "mine"}}));
    const std::string echo = last_item();
    ASSERT_TRUE(tl->toggle_reaction(echo, "ok").ok());
    EXPECT_EQ(tl->item(echo)->reactions.at(0).key, "ok");
    transport->release();
    settle();
    ASSERT_EQ(transport->delivered.size(), 2u);
    EXPECT_EQ(transport->delivered[1].content["m.relates_to"]["event_id"],
              "$" + transport->delivered[0].txn_id);
}

TEST_F(ActionsTest, RedactCancelsAnEchoButNotOneBeingSent) {
    transport->hold = true;
    ASSERT_TRUE(tl->send({{"msgtype", "m.text"}, {"body", "going"}}));
    const std::string first = last_item();
    ASSERT_TRUE(tl->send({{"msgtype", "m.text"}, {"body", "stays queued"}}));
    const std::string second = last_item();
    // Until the transport has been handed the first message, both are merely queued and either
    // could be cancelled. This wait makes the first one count as being sent.
    ASSERT_TRUE(run_until(io, [&] { return transport->attempts.size() == 1; }));
    auto late = tl->redact(first);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, QueueErrorKind::too_late);
    ASSERT_TRUE(tl->redact(second).ok());
    // A cancelled echo vanishes from the timeline; it leaves no redacted item behind.
    EXPECT_FALSE(tl->item(second).has_value());
    transport->release();
    settle();
    EXPECT_EQ(transport->delivered.size(), 1u);
}

TEST_F(ActionsTest, RedactingARemoteEventQueuesARedactionWithItsReason) {
    tl->add_live_events(std::vector{test::text("$1", me, "oops")});
    ASSERT_TRUE(tl->redact(item_of_event("$1"), "typo").ok());
    // Checked before settle(): the item shows as redacted as soon as the redaction is queued.
    EXPECT_EQ(tl->item(item_of_event("$1"))->kind, ContentKind::redacted);
    settle();
    ASSERT_EQ(transport->delivered.size(), 1u);
    EXPECT_EQ(transport->delivered[0].content, (json{{"redacts", "$1"}, {"reason", "typo"}}));
}

// "busy" holds the transport, so "draft" is still queued when it is edited. The edit changes the
// queued content itself: two deliveries and not three, and the second is plain "final" with no
// relation to an older event.
TEST_F(ActionsTest, EditOfAQueuedMessageReplacesItsContent) {
    transport->hold = true;
    ASSERT_TRUE(tl->send({{"msgtype", "m.text"}, {"body", "busy"}}));
    ASSERT_TRUE(tl->send({{"msgtype", "m.text"}, {"body", "draft"}}));
    const std::string echo = last_item();
    ASSERT_TRUE(tl->edit(echo, {{"msgtype", "m.text"}, {"body", "final"}}));
    EXPECT_EQ(tl->item(echo)->content["body"], "final");
    transport->release();
    settle();
    ASSERT_EQ(transport->delivered.size(), 2u);
    EXPECT_EQ(transport->delivered[1].content, (json{{"msgtype", "m.text"}, {"body", "final"}}));
}

TEST_F(ActionsTest, EditOfASentMessageIsAReplacementWithFallback) {
    tl->add_live_events(std::vector{test::text("$1", me, "helo")});
    const std::string item = item_of_event("$1");
    ASSERT_TRUE(tl->edit(item, {{"msgtype", "m.text"},
                                {"body", "hello"},
                                {"format", "org.matrix.custom.html"},
                                {"formatted_body", "<b>hello</b>"}}));
    EXPECT_EQ(tl->item(item)->content["body"], "hello");  // shown at once
    EXPECT_TRUE(tl->item(item)->edited);
    settle();
    ASSERT_EQ(transport->delivered.size(), 1u);
    const json& sent = transport->delivered[0].content;
    // The outer body, marked with "* ", is for clients that do not know edits. Those that do read
    // the unmarked text in m.new_content and replace the event named in m.relates_to.
    EXPECT_EQ(sent["body"], "* hello");
    EXPECT_EQ(sent["formatted_body"], "* <b>hello</b>");
    EXPECT_EQ(sent["m.new_content"]["body"], "hello");
    EXPECT_EQ(sent["m.relates_to"], (json{{"rel_type", "m.replace"}, {"event_id", "$1"}}));
}

TEST_F(ActionsTest, OthersMessagesCannotBeEditedAndEchoesCannotBeRepliedTo) {
    tl->add_live_events(std::vector{test::text("$1", alice, "hers")});
    EXPECT_EQ(tl->edit(item_of_event("$1"), {{"body", "x"}}).error().kind, QueueErrorKind::invalid);
    transport->hold = true;
    ASSERT_TRUE(tl->send({{"msgtype", "m.text"}, {"body", "mine"}}));
    // last_item() is the echo just sent. It has no event id that a reply could name, so the reply
    // is refused.
    EXPECT_EQ(tl->send_reply({{"msgtype", "m.text"}, {"body", "re"}}, last_item()).error().kind,
              QueueErrorKind::invalid);
    ASSERT_TRUE(tl->send_reply({{"msgtype", "m.text"}, {"body", "re"}}, item_of_event("$1")));
    // Now last_item() is the reply's own echo, which already shows what it answers.
    EXPECT_EQ(tl->item(last_item())->reply->event_id, "$1");
    EXPECT_EQ(tl->toggle_reaction("no-such-item", "+1").error().kind, QueueErrorKind::not_found);
}

// reply_content() builds the content without queuing it. A reply to alice mentions her; a reply to
// one's own message leaves m.mentions out altogether instead of sending an empty list.
TEST_F(ActionsTest, TheReplyBuilderRelatesAndMentionsOnlySomeoneElse) {
    tl->add_live_events(std::vector{test::text("$1", alice, "hers"), test::text("$2", me, "mine")});
    const json text = {{"msgtype", "m.text"}, {"body", "re"}};
    auto to_her = tl->reply_content(text, item_of_event("$1"));
    ASSERT_TRUE(to_her);
    EXPECT_EQ((*to_her)["m.relates_to"], (json{{"m.in_reply_to", {{"event_id", "$1"}}}}));
    EXPECT_EQ((*to_her)["m.mentions"], (json{{"user_ids", {alice}}}));
    EXPECT_EQ((*to_her)["body"], "re");
    auto to_me = tl->reply_content(text, item_of_event("$2"));
    ASSERT_TRUE(to_me);
    EXPECT_FALSE(to_me->contains("m.mentions"));
    // The content has to be a JSON object, so an array is refused even though the item exists.
    EXPECT_EQ(tl->reply_content(json::array(), item_of_event("$1")).error().kind, QueueErrorKind::invalid);
    EXPECT_EQ(tl->reply_content(text, "gone").error().kind, QueueErrorKind::not_found);
    settle();
    EXPECT_TRUE(transport->delivered.empty()) << "building sends nothing";
}

}  // namespace
}  // namespace drelt::matrix::timeline

namespace drelt::matrix::timeline {
namespace {

// Pinned focus: the pinned events in pinned order, read from the cache here (no server needed).
TEST_F(ActionsTest, PinnedFocusShowsThePinnedEventsInPinnedOrder) {
    // Written straight into the store's cache in the order "$1", "$2", "$3", so that the pinned
    // order below can differ from it.
    std::vector<store::CachedEvent> cached;
    for (const char* id : {"$1", "$2", "$3"})
        cached.push_back({id, test::text(id, alice, std::string("m") + id).dump()});
    ASSERT_TRUE(store->events().append(room, cached).ok());
    // Runs one coroutine to its end on `io` and returns its result. The restart comes first
    // because an earlier run may have left the context stopped.
    auto run = [&](auto task) {
        auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        io.run_for(std::chrono::seconds(5));
        return future.get();
    };
    auto pinned = run([&]() -> boost::asio::awaitable<std::shared_ptr<Timeline>> {
        TimelineServices services{client, store.get(), nullptr, nullptr};
        TimelineSetup setup{.room_id = room, .focus = Focus::pinned_events};
        auto built = co_await Timeline::build(std::move(services), std::move(setup));
        co_return built ? *built : nullptr;
    });
    ASSERT_TRUE(pinned);
    // Building does not fill this timeline; its items come with set_pinned_events().
    EXPECT_TRUE(pinned->items().empty());
    auto order = [&] {
        std::vector<std::string> ids;
        for (const auto& item : pinned->items())
            if (item.event()) ids.push_back(*item.event()->event_id);
        return ids;
    };
    auto set = [&](std::vector<std::string> ids) {
        // `ids` is captured by value, so the coroutine has its own list and does not depend on the
        // caller's.
        return run([&, ids]() -> boost::asio::awaitable<bool> {
            auto status = co_await pinned->set_pinned_events(ids);
            co_return status.ok();
        });
    };
    // "$3" comes before "$1", against the cache order, and "$2" is cached but not pinned, so it
    // must not show.
    ASSERT_TRUE(set({"$3", "$1"}));
    EXPECT_EQ(order(), (std::vector<std::string>{"$3", "$1"}));
    // A new list replaces the old one: "$3" has to go, not just stay behind "$1".
    ASSERT_TRUE(set({"$1"}));
    EXPECT_EQ(order(), std::vector<std::string>{"$1"});
    // Nothing can be sent from it.
    EXPECT_EQ(pinned->send({{"msgtype", "m.text"}, {"body", "x"}}).error().kind, QueueErrorKind::invalid);
}

}  // namespace
}  // namespace drelt::matrix::timeline
