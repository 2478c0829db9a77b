// The send queue while the homeserver is away: these stop the shared homeserver, so ctest runs them
// alone (RUN_SERIAL).
#include "server_fixture.hpp"

namespace drelt::matrix::testing {
namespace {

using timeline::SendState;

json text(const std::string& body) {
    return {{"msgtype", "m.text"}, {"body", body}};
}

// Starts the homeserver again whatever the test does.
struct ServerBack {
    // A failed ASSERT returns from the test at once; without this the shared homeserver would stay
    // down for whatever runs next.
    ~ServerBack() {
        if (stopped) ts::control_homeserver("start");
    }
    void stop() {
        ts::control_homeserver("stop");
        stopped = true;
    }
    void start() {
        ts::control_homeserver("start");
        // Cleared so that the destructor does not start the server a second time.
        stopped = false;
    }
    bool stopped = false;
};

// Replaces the default retry policy with times of a second or less, so that failure and recovery
// show up well within the waits below.
const send_queue::RetryPolicy quick{std::chrono::milliseconds(200), std::chrono::milliseconds(1000)};

TEST_F(TimelineServerTest, WithTheServerStoppedTheItemFailsThenGoesOutOnce) {
    auto alice = new_user("tls");
    auto room = create_room(*alice);
    open_store();
    start_queue(std::make_shared<send_queue::ClientTransport>(alice), quick);
    auto tl = open_timeline(alice, room);
    // Subscribed before the server stops, so the failure cannot be reported before anyone listens.
    auto failures = queue->subscribe_failures();

    ServerBack server;
    server.stop();
    ASSERT_TRUE(tl->send(text("sent while away")));
    // The echo is the last item right after send(). The same id is followed from failed to sent,
    // so the retry has to reuse the item.
    const std::string id = tl->items().back().id;
    ASSERT_TRUE(eventually([&] {
        auto e = tl->item(id);
        return e && e->send_state && e->send_state->kind == SendState::Kind::failed;
    }));
    EXPECT_TRUE(tl->item(id)->send_state->recoverable);
    auto failure = failures.try_next();
    ASSERT_TRUE(failure && failure->item);
    EXPECT_EQ(failure->item->room_id, room);
    EXPECT_TRUE(failure->item->error.recoverable);

    // Nothing is sent again by hand after this: a recoverable failure has to leave the queue by
    // its own retry.
    server.start();
    ASSERT_TRUE(eventually(
        [&] {
            auto e = tl->item(id);
            return e && e->send_state && e->send_state->kind == SendState::Kind::sent;
        },
        std::chrono::seconds(60)));
    // Comparing the full list also rules out a second copy from the repeated attempts.
    EXPECT_EQ(server_bodies(*alice, room), std::vector<std::string>{"sent while away"});
}

TEST_F(TimelineServerTest, QueuedItemsSurviveARestartAndGoOutOnceInOrder) {
    auto alice = new_user("tlq");
    auto room = create_room(*alice);
    open_store();
    ServerBack server;
    server.stop();
    {
        start_queue(std::make_shared<send_queue::ClientTransport>(alice), quick);
        ASSERT_TRUE(queue->send(room, "m.room.message", text("first")));
        ASSERT_TRUE(queue->send(room, "m.room.message", text("second")));
        // Waits until the first event has been tried and has failed, so the restart meets a queue
        // that is already retrying.
        ASSERT_TRUE(eventually([&] {
            auto echoes = queue->echoes(room);
            return !echoes.empty() && echoes[0].state.kind == SendState::Kind::failed;
        }));
        // The process ends: the queue and the store go, the queued events stay on disk.
        queue->stop();
        // The queue is released before its store. The pause that follows is longer than the 1000
        // ms in quick.
        queue.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let a sleeping sender see the stop
        store.reset();
    }
    server.start();
    open_store();
    start_queue(std::make_shared<send_queue::ClientTransport>(alice), quick);
    auto tl = open_timeline(alice, room);
    // This queue object never had send() called, so both echoes can only come from the store.
    ASSERT_EQ(queue->echoes(room).size(), 2u);
    ASSERT_TRUE(eventually([&] { return queue->echoes(room).empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(server_bodies(*alice, room), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace drelt::matrix::testing
