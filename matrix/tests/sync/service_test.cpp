// The sync loop against a scripted local server: what it asks, how its state moves, what it hands on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "../api/local_server.hpp"
#include "../api/run_sync.hpp"
#include "answers.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "temp_store.hpp"

namespace drelt::matrix::sync::test {
namespace {

using namespace std::chrono_literals;
using matrix::testing::LocalServer;
using matrix::testing::Reply;
using matrix::testing::Runtime;
using matrix::testing::SeenRequest;
using Kind = SyncState::Kind;

std::string query_value(const std::string& target, const std::string& key) {
    auto pos = target.find(key + "=");
    if (pos == std::string::npos) return "<none>";
    pos += key.size() + 1;
    auto end = target.find('&', pos);
    std::string raw = target.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The bound makes sure both hex digits are there: "%7B" has size 3, so at i = 0 the test 2
        // < 3 holds and '{' is added. A '%' too near the end is copied as it is. The extra i += 2
        // skips the digits, and the loop's own ++i skips the '%'.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// Each test gets its own fixture from gtest, and so a fresh store and run time. The service runs
// on the threads of rt_ while the test body waits and polls on its own thread.
class ServiceTest : public ::testing::Test {
protected:
    // Builds a service over the fixture's store, not yet started, so that a test can add handlers
    // and subscriptions first. The short waits keep retries within milliseconds; the 200 ms long
    // poll is also the "timeout" value that the server sees.
    std::shared_ptr<SyncService> service(const std::string& url) {
        auto client =
            Client::restore(rt_.executor(), {.homeserver = url}, Session{me, "DEV", "secret-token", {}});
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function with a
        // result cannot do.
        EXPECT_TRUE(client.ok());
        SyncConfig config;
        config.long_poll = 200ms;
        config.backoff_first = 20ms;
        config.backoff_max = 80ms;
        auto created = SyncService::create(rt_.executor(), *client, shared_store(), config);
        EXPECT_TRUE(created.ok());
        return *created;
    }
    // The service wants shared ownership, but TempStore keeps owning the store, so the deleter
    // does nothing. The pointer is good only until store_ is reopened or destroyed; a service made
    // from it must be gone or idle by then.
    std::shared_ptr<store::Store> shared_store() {
        return std::shared_ptr<store::Store>(&*store_, [](store::Store*) {});
    }
    // States until `last` arrives (or 10 s pass).
    std::vector<Kind> states_until(Broadcast<SyncState>::Receiver& rx, Kind last) {
        // Takes states off the receiver, so a second call with the same receiver goes on after the
        // last state of the first call. The result includes `last`; if the deadline passes or the
        // channel closes first, it holds what had come so far, and the caller's comparison fails.
        std::vector<Kind> seen;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto n = rx.try_next();
            if (!n) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (n->closed()) break;
            // A notice can be neither closed nor carry a state; it is passed over without ending
            // the wait.
            if (!n->item) continue;
            seen.push_back(n->item->kind);
            if (n->item->kind == last) break;
        }
        return seen;
    }

    // Blocks the test thread until the service's stop() has finished on the run time. The service
    // goes in as a parameter and not as a capture, because a coroutine keeps its parameters in its
    // own frame while captures stay in the lambda object.
    void stop(SyncService& svc) {
        rt_.run([](SyncService& s) -> boost::asio::awaitable<bool> {
            co_await s.stop();
            co_return true;
        }(svc));
    }

    // Members are destroyed in reverse order, so the run time goes first, while the store its
    // tasks may use is still open. Swapping these two lines would close the store under it.
    TempStore store_;
    Runtime rt_;
};

// A 200 answer whose next token is `next`. With a body it also carries one message in "!r:hs", and
// the event id comes from the token, so ok_answer("s1", "hello") holds event "$s1" and answers
// with different tokens never share an id. Without a body it only moves the token on.
Reply ok_answer(const std::string& next, const std::string& body = "") {
    Answer a(next);
    if (!body.empty()) a.timeline("!r:hs", message("$" + next, "@alice:hs", body, 1000));
    return Reply{200, {{"Content-Type", "application/json"}}, a.json_value().dump()};
}

// The first two answers carry a message each and the later ones none. Once the third request is
// there, the loop has taken the second answer's token, so both messages can be checked after the
// stop.
TEST_F(ServiceTest, AsksWithFilterTokenAndLongPollAndHandsEventsOn) {
    // Counted in the server's handler and read by the waiting test thread, hence atomic.
    std::atomic<int> n{0};
    LocalServer server([&](const SeenRequest&) {
        const int i = n++;
        if (i == 0) return ok_answer("s1", "hello");
        if (i == 1) return ok_answer("s2", "again");
        // The third request has i = 2 and gets "s3", so the tokens keep counting up from the two
        // fixed ones.
        return ok_answer("s" + std::to_string(i + 1));
    });
    auto svc = service(server.url());
    std::vector<std::string> bodies;
    std::mutex m;
    // The handler runs on the run time's side, so it shares `bodies` with the test thread under
    // the mutex.
    svc->add_timeline_handler([&](const std::string& room, const json& e) {
        std::lock_guard g(m);
        bodies.push_back(room + " " + e["content"]["body"].get<std::string>());
    });
    // Subscribed before start(), so that the first answer's update, the one that marks the room as
    // new, is still waiting here after the stop.
    auto updates = svc->subscribe_room_updates();
    svc->start();
    while (n < 3) std::this_thread::sleep_for(5ms);
    // The handler refers to `bodies` and `m`, which are declared after svc and so destroyed before
    // it. The loop has to be stopped before they go.
    stop(*svc);

    auto seen = server.seen();
    // At least three, not exactly three: the loop may send another request between the wait above
    // and the stop.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(query_value(seen[0].target, "since"), "<none>");
    // With no token yet there is nothing to wait for, so the first request asks for an answer at
    // once. The second one sends the configured 200 ms.
    EXPECT_EQ(query_value(seen[0].target, "timeout"), "0");
    EXPECT_EQ(query_value(seen[0].target, "set_presence"), "offline");
    // The store's first answer asks for a short window per room; the answers after it for the usual one.
    for (std::size_t i : {0u, 1u, 2u}) {
        auto filter = json::parse(query_value(seen[i].target, "filter"));
        EXPECT_TRUE(filter["room"]["state"]["lazy_load_members"].get<bool>()) << i;
        EXPECT_TRUE(filter["room"]["timeline"]["lazy_load_members"].get<bool>()) << i;
        EXPECT_EQ(filter["room"]["timeline"]["limit"].get<int>(), i == 0 ? 5 : 20) << i;
    }
    // Each answer's token is the next request's "since": "s1" came with the answer to request 0
    // and goes out with request 1.
    EXPECT_EQ(query_value(seen[1].target, "since"), "s1");
    EXPECT_EQ(query_value(seen[1].target, "timeout"), "200");
    EXPECT_EQ(query_value(seen[2].target, "since"), "s2");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer secret-token");

    std::lock_guard g(m);
    EXPECT_EQ(bodies, (std::vector<std::string>{"!r:hs hello", "!r:hs again"}));
    auto first = updates.try_next();
    ASSERT_TRUE(first && first->item);
    EXPECT_TRUE(first->item->at(0).is_new);
    EXPECT_EQ(svc->state().kind, Kind::Terminated);
}

// Room "!a:hs" has two events in one answer and must get them in a single call, in timeline order.
// "!b:hs" has one event and a receipt, which goes to its own kind of handler and not into the
// batch.
TEST_F(ServiceTest, BatchHandlersGetEachRoomsEventsOfAnAnswerTogetherAndItsReceipts) {
    std::atomic<int> n{0};
    LocalServer server([&](const SeenRequest&) {
        const int i = n++;
        // The later answers are empty, so the lists below can hold only what the first answer
        // brought.
        if (i > 0) return ok_answer("s" + std::to_string(i + 1));
        Answer a("s1");
        a.timeline("!a:hs", message("$a1", "@alice:hs", "a1", 1000));
        a.timeline("!a:hs", message("$a2", "@alice:hs", "a2", 1001));
        a.timeline("!b:hs", message("$b1", "@bob:hs", "b1", 1002));
        a.ephemeral("!b:hs", receipt("$b1", "@bob:hs"));
        return Reply{200, {{"Content-Type", "application/json"}}, a.json_value().dump()};
    });
    auto svc = service(server.url());
    std::vector<std::string> batches;
    std::mutex m;
    svc->add_timeline_batch_handler([&](const std::string& room, std::span<const ReceivedEvent> events) {
        std::string line = room;
        for (const auto& e : events) line += " " + e.event["content"]["body"].get<std::string>();
        std::lock_guard g(m);
        batches.push_back(line);
    });
    std::vector<std::string> receipts;
    svc->add_receipt_handler([&](const std::string& room, const json& content) {
        std::lock_guard g(m);
        // A receipt's content is an object keyed by event id, so its first key names the event
        // that was read: "$b1".
        receipts.push_back(room + " " + content.begin().key());
    });
    svc->start();
    while (n < 2) std::this_thread::sleep_for(5ms);
    stop(*svc);
    std::lock_guard g(m);
    // Batches are compared without regard to the order of the rooms; the order of the events
    // within a room still counts, since it is part of each line.
    std::sort(batches.begin(), batches.end());
    EXPECT_EQ(batches, (std::vector<std::string>{"!a:hs a1 a2", "!b:hs b1"}));
    EXPECT_EQ(receipts, (std::vector<std::string>{"!b:hs $b1"}));
}

// The first answer leaves an encrypted event as the room's latest. late_decryption() then hands in
// the readable form under the same event id, "$e1", which must take its place in the room list and
// be announced as a room update.
TEST_F(ServiceTest, LateDecryptionMakesTheRoomsLatestEventReadableAndAnnouncesTheRoom) {
    std::atomic<int> n{0};
    LocalServer server([&](const SeenRequest&) {
        const int i = n++;
        if (i > 0) return ok_answer("s" + std::to_string(i + 1));
        Answer a("s1");
        a.timeline("!r:hs", json{{"type", "m.room.encrypted"},
                                 {"event_id", "$e1"},
                                 {"sender", "@alice:hs"},
                                 {"origin_server_ts", 1000},
                                 {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}}}});
        return Reply{200, {{"Content-Type", "application/json"}}, a.json_value().dump()};
    });
    auto svc = service(server.url());
    svc->start();
    while (n < 2) std::this_thread::sleep_for(5ms);
    auto before = svc->rooms().get("!r:hs");
    ASSERT_TRUE(before && before->latest);
    EXPECT_TRUE(before->latest->encrypted);

    // The first answer's own update would name the same room, so the subscription is made only
    // after that answer.
    auto updates = svc->subscribe_room_updates();
    svc->late_decryption("!r:hs", message("$e1", "@alice:hs", "наконец", 1000));
    // Another room's event, not in the cache, changes nothing.
    svc->late_decryption("!other:hs", message("$x", "@alice:hs", "мимо", 1000));
    std::optional<std::string> announced;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!announced && std::chrono::steady_clock::now() < deadline) {
        auto next = updates.try_next();
        // An empty try_next() means that nothing has come yet. The loop polls until a change names
        // a room or the deadline ends the wait, in which case `announced` stays empty and the
        // comparison below fails.
        if (next && next->item)
            for (const auto& change : *next->item) announced = change.room_id;
        else
            std::this_thread::sleep_for(5ms);
    }
    stop(*svc);
    EXPECT_EQ(announced, "!r:hs");
    auto after = svc->rooms().get("!r:hs");
    ASSERT_TRUE(after && after->latest);
    EXPECT_FALSE(after->latest->encrypted);
    // value() with a default gives "" when the content has no body, so content that is still
    // encrypted fails the comparison instead of throwing.
    EXPECT_EQ(after->latest->content.value("body", ""), "наконец");
}

// A backup's import hands over hundreds at once: written together, none is lost, whichever came while
// the others were being written.
TEST_F(ServiceTest, ARunOfLateDecryptionsReachesEveryEventAndEachRoomsLatest) {
    // Two rooms with 60 events each make 120 late decryptions in one run.
    constexpr int kPerRoom = 60;
    const std::vector<std::string> rooms{"!a:hs", "!b:hs"};
    auto encrypted = [](const std::string& id, std::int64_t ts) {
        return json{{"type", "m.room.encrypted"}, {"event_id", id}, {"sender", "@alice:hs"}, {"origin_server_ts", ts},
                    {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}}}};
    };
    std::atomic<int> n{0};
    LocalServer server([&](const SeenRequest&) {
        const int i = n++;
        if (i > 0) return ok_answer("s" + std::to_string(i + 1));
        Answer a("s1");
        // Ids and times both follow k: "!a:hs-0" at 1000 up to "!a:hs-59" at 1059. The event with
        // k = 59 is thus each room's latest.
        for (const auto& r : rooms)
            for (int k = 0; k < kPerRoom; ++k) a.timeline(r, encrypted(r + "-" + std::to_string(k), 1000 + k));
        return Reply{200, {{"Content-Type", "application/json"}}, a.json_value().dump()};
    });
    auto svc = service(server.url());
    svc->start();
    while (n < 2) std::this_thread::sleep_for(5ms);

    auto updates = svc->subscribe_room_updates();
    // The room loop is the inner one, so calls alternate between the rooms: "!a:hs-0", "!b:hs-0",
    // "!a:hs-1" and so on. Events of both rooms are therefore mixed in whatever is written
    // together.
    for (int k = 0; k < kPerRoom; ++k)
        for (const auto& r : rooms) {
            const std::string id = r + "-" + std::to_string(k);
            svc->late_decryption(r, message(id, "@alice:hs", "clear " + id, 1000 + k));
        }
    std::set<std::string> announced;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // True once both rooms show a readable latest event. A room that is missing or has no latest
    // event counts as not yet done.
    auto last_open = [&] {
        for (const auto& r : rooms) {
            auto info = svc->rooms().get(r);
            if (!info || !info->latest || info->latest->encrypted) return false;
        }
        return true;
    };
    // An announcement alone is not enough to go on: a room may be announced for an early event
    // while its last one is still waiting. The loop needs both rooms named and both latest events
    // open, or the deadline.
    while ((announced.size() < rooms.size() || !last_open()) && std::chrono::steady_clock::now() < deadline) {
        auto next = updates.try_next();
        if (next && next->item)
            for (const auto& change : *next->item) announced.insert(change.room_id);
        else
            std::this_thread::sleep_for(5ms);
    }
    stop(*svc);
    EXPECT_EQ(announced, std::set<std::string>(rooms.begin(), rooms.end()));
    for (const auto& r : rooms) {
        auto info = svc->rooms().get(r);
        ASSERT_TRUE(info && info->latest);
        EXPECT_EQ(info->latest->content.value("body", ""), "clear " + r + "-" + std::to_string(kPerRoom - 1));
        // Beyond the latest event, each of the 120 must have its readable form in the store's
        // cache, so one dropped in the middle of the run shows up here by its id.
        for (int k = 0; k < kPerRoom; ++k) {
            const std::string id = r + "-" + std::to_string(k);
            // Two levels to check: the outer result tells whether the read worked, the inner one
            // whether the event is there. std::get then throws if the entry is not a cached event.
            auto found = store_->events().find(r, id);
            ASSERT_TRUE(found && *found) << id;
            const auto& cached = std::get<store::CachedEvent>((*found)->entry);
            EXPECT_EQ(json::parse(cached.json)["content"].value("body", ""), "clear " + id);
        }
    }
}

// Request 0 succeeds, 1 to 3 get a bare 503 and count as Offline, 4 succeeds, 5 and 6 get a 500
// with a Matrix error body and count as Error, and from 7 on the server is well again. Repeated
// failures of one kind must give one state, not one per retry.
TEST_F(ServiceTest, OfflineAndErrorAreReportedOnceEachAndRecoverByThemselves) {
    std::atomic<int> n{0};
    LocalServer server([&](const SeenRequest&) {
        const int i = n++;
        if (i == 0) return ok_answer("s1");
        if (i <= 3) return Reply{503, {}, "down"};  // three failed retries, one Offline
        if (i == 4) return ok_answer("s2");
        if (i <= 6) return matrix::testing::matrix_error(500, "M_UNKNOWN", "broken");
        return ok_answer("s" + std::to_string(i));
    });
    auto svc = service(server.url());
    // Subscribed before start(), so the list of states begins with Idle.
    auto rx = svc->subscribe_state();
    svc->start();
    auto states = states_until(rx, Kind::Error);
    EXPECT_EQ(states,
              (std::vector<Kind>{Kind::Idle, Kind::Running, Kind::Offline, Kind::Running, Kind::Error}));
    EXPECT_NE(svc->state().cause.find("M_UNKNOWN"), std::string::npos);
    // The cause may be shown or logged, so it names the server's error code but must not hold the
    // access token.
    EXPECT_EQ(svc->state().cause.find("secret-token"), std::string::npos);
    // Reads on from the first Error. The second 500, request 6, adds no state of its own, so the
    // next one is Running, with nobody having called start() again.
    states = states_until(rx, Kind::Running);
    EXPECT_EQ(states, std::vector<Kind>{Kind::Running});
    stop(*svc);
    EXPECT_EQ(states_until(rx, Kind::Terminated), std::vector<Kind>{Kind::Terminated});
}

// The session starts the loop from a task on the run time; that must not wait on the service's own lock.
TEST_F(ServiceTest, StartFromATaskOnTheRunTimeRuns) {
    LocalServer server([](const SeenRequest&) { return ok_answer("s1"); });
    auto svc = service(server.url());
    auto rx = svc->subscribe_state();
    // start() is called from inside a coroutine here. run() comes back only after the task has
    // ended, so a start() that blocked the task would hang the test at this point.
    rt_.run([](SyncService& s) -> boost::asio::awaitable<bool> {
        s.start();
        co_return true;
    }(*svc));
    EXPECT_EQ(states_until(rx, Kind::Running), (std::vector<Kind>{Kind::Idle, Kind::Running}));
    stop(*svc);
}

TEST_F(ServiceTest, UnreachableServerIsOfflineAndStopEndsTheWait) {
    std::string url;
    {
        // Started just to get an address of this machine, then destroyed at the end of the block,
        // so nothing listens at the url when the service tries it.
        LocalServer gone([](const SeenRequest&) { return Reply{}; });
        url = gone.url();
    }
    auto svc = service(url);
    auto rx = svc->subscribe_state();
    svc->start();
    // Running comes before Offline although no request ever succeeded: the state tells that the
    // loop is at work, not that an answer has come.
    EXPECT_EQ(states_until(rx, Kind::Offline), (std::vector<Kind>{Kind::Idle, Kind::Running, Kind::Offline}));
    stop(*svc);
    EXPECT_EQ(svc->state().kind, Kind::Terminated);
}

// The first request is answered and the second is left hanging, so the stop meets a request in
// flight. It cannot count on a reply to end it.
TEST_F(ServiceTest, StopCancelsAnOpenLongPoll) {
    std::atomic<int> n{0};
    LocalServer server([&](const SeenRequest&) {
        if (n++ == 0) return ok_answer("s1");
        Reply r;
        r.hang = true;
        return r;
    });
    auto svc = service(server.url());
    // The second request has reached the server once n is 2, so the long poll is open when stop()
    // is called.
    svc->start();
    while (n < 2) std::this_thread::sleep_for(5ms);
    const auto t0 = std::chrono::steady_clock::now();
    stop(*svc);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(svc->state().kind, Kind::Terminated);
    // The token of the committed answer is kept for the next start.
    EXPECT_EQ(store_->state().sync_token()->value_or(""), "s1");
}

// A 401 with M_UNKNOWN_TOKEN has two effects: the loop reports Error rather than Offline, and the
// client tells its session subscribers. The client is made here and not by service(), because the
// test needs it for that second subscription.
TEST_F(ServiceTest, RefusedTokenFeedsTheSessionChangesAndIsAnError) {
    LocalServer server([&](const SeenRequest&) {
        // The last argument is a raw JSON member added to the error body; its value must come back
        // as change->soft_logout.
        return matrix::testing::matrix_error(401, "M_UNKNOWN_TOKEN", "gone", R"("soft_logout": true)");
    });
    auto client =
        Client::restore(rt_.executor(), {.homeserver = server.url()}, Session{me, "DEV", "secret-token", {}});
    ASSERT_TRUE(client.ok());
    auto changes = (*client)->subscribe_session_changes();
    SyncConfig config;
    config.backoff_first = 20ms;
    auto svc = SyncService::create(rt_.executor(), *client, shared_store(), config);
    ASSERT_TRUE(svc.ok());
    auto rx = (*svc)->subscribe_state();
    (*svc)->start();
    EXPECT_EQ(states_until(rx, Kind::Error), (std::vector<Kind>{Kind::Idle, Kind::Running, Kind::Error}));
    EXPECT_NE((*svc)->state().cause.find("M_UNKNOWN_TOKEN"), std::string::npos);
    EXPECT_EQ((*svc)->state().cause.find("secret-token"), std::string::npos);
    auto change = changes.try_next();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->kind, SessionChange::Kind::UnknownToken);
    EXPECT_TRUE(change->soft_logout);
    stop(**svc);
}

// An invite brings only part of a room's state, so whether the room is encrypted is unknown until
// the server is asked. The answer, yes or no, is then stored, and the count of reads shows that no
// second request is made.
TEST_F(ServiceTest, UnknownEncryptionStateIsAskedOnceAndKept) {
    std::atomic<int> state_reads{0};
    LocalServer server([&](const SeenRequest& r) {
        // Any request other than the encryption read gets a 500 and is not counted, so state_reads
        // holds just the reads under test.
        if (r.target.find("/state/m.room.encryption") == std::string::npos) return Reply{500, {}, ""};
        ++state_reads;
        // The server tells the rooms apart by the room id in the path. A 404 with M_NOT_FOUND
        // means that the room has no encryption event, which is a plain "no" and not a failure.
        if (r.target.find("plain") != std::string::npos)
            return matrix::testing::matrix_error(404, "M_NOT_FOUND", "Event not found.");
        return Reply{200, {{"Content-Type", "application/json"}}, R"({"algorithm":"m.megolm.v1.aes-sha2"})"};
    });
    {
        // Fills the store by processing an answer directly. `rooms` ends with the block, so the
        // service made afterwards knows these rooms from the store alone.
        room::Rooms rooms;
        ProcessContext ctx{me, 1, nullptr};
        Answer a("s1");
        a.invited("!plain:hs", json::array({member(me, "invite", "", "@alice:hs")}));
        a.invited("!secret:hs", json::array({member(me, "invite", "", "@alice:hs")}));
        a.state("!joined:hs", state_event("m.room.name", "", {{"name", "J"}}));
        ASSERT_TRUE(process_sync_response(*store_, rooms, a.json_value(), ctx).ok());
    }
    auto svc = service(server.url());
    auto plain = rt_.run(svc->is_encrypted("!plain:hs"));
    ASSERT_TRUE(plain.ok()) << plain.error().describe();
    EXPECT_FALSE(*plain);
    auto secret = rt_.run(svc->is_encrypted("!secret:hs"));
    ASSERT_TRUE(secret.ok());
    EXPECT_TRUE(*secret);
    // One read for "!plain:hs" and one for "!secret:hs". The further calls below must leave the
    // count at 2.
    EXPECT_EQ(state_reads, 2);
    // Known from then on, also after a restart; a joined room's full state told already.
    EXPECT_TRUE(*rt_.run(svc->is_encrypted("!secret:hs")));
    EXPECT_FALSE(*rt_.run(svc->is_encrypted("!joined:hs")));
    EXPECT_EQ(state_reads, 2);
    // A second room list loaded from the same store stands for a restart: it can know the
    // encryption only if the service wrote it down and did not just remember it.
    room::Rooms reloaded;
    ASSERT_TRUE(reloaded.load(store_->state()).ok());
    EXPECT_TRUE(reloaded.get("!secret:hs")->encryption_known);
    EXPECT_TRUE(reloaded.get("!secret:hs")->is_encrypted());
}

// Nearly each field has the wrong type: a string for a flag, a number and a string among the
// events, an object where a list belongs, a text as a time. The one usable event, "$ok", must
// still come through.
TEST_F(ServiceTest, OddlyShapedAnswerIsReadLenientlyAndTheLoopGoesOn) {
    std::atomic<int> n{0};
    LocalServer server([&](const SeenRequest&) {
        if (n++ == 0)
            return Reply{
                200,
                {{"Content-Type", "application/json"}},
                R"({"next_batch":"s1","rooms":{"join":{"!r:hs":{"timeline":{"limited":"yes","events":[5,"x",
                            {"type":"m.room.message","event_id":"$ok","sender":"@a:hs","origin_server_ts":"late",
                             "content":{"body":"fine"}}]},"state":{"events":{}},"summary":[]}},"leave":[]},
                            "account_data":{"events":[{"type":7}]},"device_lists":{"changed":"@a:hs"}})"};
        // n has already been raised by the test above, so the second request gets "s2" and the
        // token moves on from "s1".
        return ok_answer("s" + std::to_string(n.load()));
    });
    auto svc = service(server.url());
    auto rx = svc->subscribe_state();
    svc->start();
    while (n < 3) std::this_thread::sleep_for(5ms);
    stop(*svc);
    // Reads the states gathered during the run until none is left or the channel is closed. An
    // Error anywhere among them fails the test, even if the loop recovered afterwards.
    for (auto next = rx.try_next(); next && !next->closed(); next = rx.try_next())
        if (next->item) {
            EXPECT_NE(next->item->kind, Kind::Error) << next->item->cause;
        }
    auto r = svc->rooms().get("!r:hs");
    ASSERT_TRUE(r);
    // "$ok" is kept as the latest event even though its time is the text "late".
    EXPECT_EQ(r->latest->content["body"], "fine");
}

// A member's event that makes a handler throw (a relation type that is a number, read as text) is reported
// under the handler's name with the room and event, and neither the other handlers nor the loop stop.
TEST_F(ServiceTest, HostileEventThatMakesAHandlerThrowIsReportedAndTheLoopGoesOn) {
    std::atomic<int> n{0};
    LocalServer server([&](const SeenRequest&) {
        const int i = n++;
        Answer a("s" + std::to_string(i + 1));
        // The event that makes a handler throw comes first, a plain one follows in the same
        // answer, and another in the next answer. This shows both that the rest of the answer is
        // handled and that later answers are.
        if (i == 0) {
            json bad = message("$bad", "@mallory:hs", "hostile", 1000);
            bad["content"]["m.relates_to"] = {{"rel_type", 7}, {"event_id", "$x"}};
            a.timeline("!r:hs", bad);
            a.timeline("!r:hs", message("$good", "@alice:hs", "plain", 1001));
        } else if (i == 1) {
            a.timeline("!r:hs", message("$later", "@alice:hs", "later", 1002));
        }
        return Reply{200, {{"Content-Type", "application/json"}}, a.json_value().dump()};
    });
    auto client = Client::restore(rt_.executor(), {.homeserver = server.url()}, Session{me, "DEV", "t", {}});
    ASSERT_TRUE(client.ok());
    std::mutex m;
    std::vector<HandlerFault> faults;
    SyncConfig config;
    config.long_poll = 200ms;
    // Called while the loop runs, so it shares the lock with the second handler; the test reads
    // both lists after the stop.
    config.on_fault = [&](const HandlerFault& f) {
        std::lock_guard g(m);
        faults.push_back(f);
    };
    auto svc = *SyncService::create(rt_.executor(), *client, shared_store(), config);
    // value() gives its default for a missing key but throws when the key is there with another
    // type, here the number 7. The second argument of add_timeline_handler, "pins", is the name a
    // fault is reported under.
    svc->add_timeline_handler(
        [](const std::string&, const json& e) {
            // The unchecked read a handler must never do: it throws on the number.
            if (e["content"].contains("m.relates_to"))
                (void)e["content"]["m.relates_to"].value("rel_type", std::string());
        },
        "pins");
    std::vector<std::string> seen;
    svc->add_timeline_handler([&](const std::string&, const json& e) {
        std::lock_guard g(m);
        seen.push_back(e["event_id"].get<std::string>());
    });
    svc->start();
    while (n < 3) std::this_thread::sleep_for(5ms);
    stop(*svc);
    std::lock_guard g(m);
    // "$bad" is in the list too: the throw in the first handler does not keep the same event from
    // the second.
    EXPECT_EQ(seen, (std::vector<std::string>{"$bad", "$good", "$later"}));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].handler, "pins");
    EXPECT_EQ(faults[0].room_id, "!r:hs");
    EXPECT_EQ(faults[0].event_id, "$bad");
    // The cause is the kind and number of the exception and not its whole message.
    EXPECT_EQ(faults[0].cause, "json.type_error.302");
    EXPECT_EQ(svc->state().kind, Kind::Terminated);
}

// The room comes from the store when the service is created. start() is never called, so no answer
// can have supplied it.
TEST_F(ServiceTest, StoredRoomsAreThereBeforeAnyAnswer) {
    {
        room::Rooms rooms;
        ProcessContext ctx{me, 1, nullptr};
        Answer a("s1");
        a.state("!r:hs", state_event("m.room.name", "", {{"name", "Kept"}}));
        ASSERT_TRUE(process_sync_response(*store_, rooms, a.json_value(), ctx).ok());
    }
    auto svc = service("http://127.0.0.1:1");
    auto r = svc->rooms().get("!r:hs");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->display_name, "Kept");
}

}  // namespace
}  // namespace drelt::matrix::sync::test
