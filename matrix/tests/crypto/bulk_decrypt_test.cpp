// Bulk decryption spread over threads answers exactly what one thread answers, in the same order: for a
// page of events, for events that wait for their keys, and through the sync answer's timelines.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <set>
#include <tuple>

#include "drelt/matrix/crypto/spread.hpp"
#include "drelt/matrix/crypto/sync_hooks.hpp"
#include "drelt/matrix/sync/process.hpp"
#include "../sync/temp_store.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

constexpr int kRooms = 5;
constexpr int kEvents = 2000;  // 400 a room: four sessions each at the default rotation of 100

std::string room_of(int i) { return "!bulk" + std::to_string(i % kRooms) + ":x"; }

struct Outcome {
    bool ok = false;
    ErrorCode code{};
    json event;
    std::string session_id;
    std::uint32_t index = 0;
    SenderTrust trust{};
    bool operator==(const Outcome&) const = default;
};

Outcome outcome(const CryptoResult<DecryptedRoomEvent>& d) {
    if (!d) return {false, d.error().code, {}, {}, 0, {}};
    return {true, {}, d->event, d->info.session_id, d->info.message_index, d->info.trust};
}

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.ok ? o.event.dump() : std::string("error ") + to_string(o.code));
}

// Alice writes 2,000 messages into five rooms in turn; Bob reads them on two devices, one decrypting on
// its own thread and one on eight.
struct BulkWorld {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client serial{server, "@bob:x", "BOB1"};
    Client parallel{server, "@bob:x", "BOB2"};
    boost::asio::thread_pool pool{7};
    std::vector<std::string> rooms;
    std::vector<json> events;

    BulkWorld() {
        parallel.machine->set_spread(spread_over(pool.get_executor(), 7));
        auto members = joined({"@alice:x", "@bob:x"});
        for (int i = 0; i < kEvents; ++i) {
            rooms.push_back(room_of(i));
            events.push_back(alice.send(rooms.back(), members, "m.room.message",
                                        {{"msgtype", "m.text"}, {"body", "message " + std::to_string(i)}}));
        }
        // Besides the good ones: an event of a session nobody shared, one whose index another event used
        // already, and one that is not Megolm at all.
        json unknown = events[7];
        unknown["event_id"] = "$unknown";
        unknown["content"]["session_id"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        json replay = events[11];
        replay["event_id"] = "$replay";
        json plain = {{"type", "m.room.encrypted"}, {"sender", "@alice:x"}, {"event_id", "$plain"},
                      {"content", {{"algorithm", "m.olm.v1.curve25519-aes-sha2"}}}};
        const std::tuple<int, json, int> extra[] = {{500, unknown, 7}, {1000, plain, 7}, {1500, replay, 11}};
        for (const auto& [at, e, like] : extra) {
            events.insert(events.begin() + at, e);
            rooms.insert(rooms.begin() + at, room_of(like));
        }
    }
    ~BulkWorld() { pool.join(); }

    std::vector<RoomEventRef> refs() const {
        std::vector<RoomEventRef> out;
        for (std::size_t i = 0; i < events.size(); ++i) out.push_back({rooms[i], events[i]});
        return out;
    }
    static std::vector<Outcome> outcomes(const std::vector<CryptoResult<DecryptedRoomEvent>>& results) {
        std::vector<Outcome> out;
        for (const auto& r : results) out.push_back(outcome(r));
        return out;
    }
    static std::vector<Outcome> outcomes(const std::vector<DecryptedRoomEvent>& events) {
        std::vector<Outcome> out;
        for (const auto& e : events) out.push_back(outcome(e));
        return out;
    }
};

// Every message once, in the order sent, readable with its own body.
void expect_all_messages(const std::vector<Outcome>& got) {
    std::vector<std::string> bodies;
    for (const auto& o : got)
        if (o.ok) bodies.push_back(o.event["content"].value("body", ""));
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(bodies[i], "message " + std::to_string(i)) << "at " << i;
}

TEST(BulkDecryption, EightThreadsAnswerWhatOneThreadAnswersBeforeAndAfterTheKeysCome) {
    BulkWorld w;
    std::set<std::string> sessions;
    for (const auto& e : w.events)
        if (e["content"].contains("session_id")) sessions.insert(e["content"]["session_id"].get<std::string>());
    ASSERT_EQ(sessions.size(), 21u) << "20 sessions of Alice's and the unknown one";

    // No keys yet: every event waits, in both machines alike.
    auto before_serial = BulkWorld::outcomes(w.serial.machine->decrypt_room_events(w.refs()));
    auto before_parallel = BulkWorld::outcomes(w.parallel.machine->decrypt_room_events(w.refs()));
    EXPECT_EQ(before_parallel, before_serial);
    for (const auto& o : before_serial) EXPECT_FALSE(o.ok);

    // The 20 keys arrive in one sync: the waiting events come back, in the same order.
    auto late_serial = BulkWorld::outcomes(w.serial.sync().redecrypted);
    auto late_parallel = BulkWorld::outcomes(w.parallel.sync().redecrypted);
    EXPECT_EQ(late_parallel, late_serial);
    // The replay was refused and the others decrypted; waiting lists are kept per session in arrival
    // order, so this checks the bodies only as a set here.
    std::set<std::string> late_bodies;
    for (const auto& o : late_parallel) late_bodies.insert(o.event["content"].value("body", ""));
    EXPECT_EQ(late_bodies.size(), static_cast<std::size_t>(kEvents));

    // With the keys at hand, a page of them: the same items in the same order, errors in their places.
    auto serial = BulkWorld::outcomes(w.serial.machine->decrypt_room_events(w.refs()));
    auto parallel = BulkWorld::outcomes(w.parallel.machine->decrypt_room_events(w.refs()));
    ASSERT_EQ(parallel.size(), w.events.size());
    EXPECT_EQ(parallel, serial);
    expect_all_messages(parallel);
    EXPECT_EQ(parallel[500].code, ErrorCode::MissingSession);
    EXPECT_EQ(parallel[1000].code, ErrorCode::BadFormat);
    EXPECT_EQ(parallel[1500].code, ErrorCode::Replay);
    // One at a time answers the same as the bulk call, which cut each session's 100 events into runs
    // decrypted side by side by copies of the session.
    for (std::size_t i = 0; i < w.events.size(); ++i)
        ASSERT_EQ(outcome(w.parallel.machine->decrypt_room_event(w.rooms[i], w.events[i])), parallel[i]) << i;
}

TEST(BulkDecryption, TheSyncAnswersTimelinesComeOutInOrderWhenSpread) {
    BulkWorld w;
    (void)w.serial.sync();
    (void)w.parallel.sync();
    // One answer with the five rooms' timelines.
    json join = json::object();
    for (std::size_t i = 0; i < w.events.size(); ++i) join[w.rooms[i]]["timeline"]["events"].push_back(w.events[i]);
    const json answer{{"next_batch", "s1"}, {"rooms", {{"join", join}}}};

    auto timeline = [&](OlmMachine& machine) {
        sync::test::TempStore store;
        room::Rooms rooms;
        auto hooks = make_sync_hooks(machine, nullptr);
        sync::ProcessContext ctx{"@bob:x", 0, &hooks};
        auto out = sync::process_sync_response(*store, rooms, answer, ctx);
        EXPECT_TRUE(out.ok());
        std::vector<std::pair<std::string, json>> events;
        if (out)
            for (const auto& e : out->timeline) events.emplace_back(e.room_id, e.event);
        return events;
    };
    auto serial = timeline(*w.serial.machine);
    auto parallel = timeline(*w.parallel.machine);
    ASSERT_EQ(parallel.size(), w.events.size());
    EXPECT_EQ(parallel, serial);
    // Each room's messages in the order they were written, every one of them readable.
    std::map<std::string, int> last;
    std::size_t readable = 0;
    for (const auto& [room, e] : parallel) {
        if (e.value("type", "") != "m.room.message") continue;
        ++readable;
        const int n = std::stoi(e["content"].value("body", "message -1").substr(8));
        EXPECT_EQ(room_of(n), room);
        auto [it, first] = last.try_emplace(room, n);
        if (!first) {
            EXPECT_EQ(n, it->second + kRooms) << room;
        }
        it->second = n;
    }
    EXPECT_EQ(readable, static_cast<std::size_t>(kEvents));
}

TEST(Spread, RunsEveryJobOnceAndReturnsAfterTheLast) {
    boost::asio::thread_pool pool{4};
    auto spread = spread_over(pool.get_executor(), 4);
    for (std::size_t count : {0u, 1u, 2u, 3u, 1000u}) {
        std::vector<std::atomic<int>> runs(count);
        std::atomic<std::size_t> finished{0};
        spread(count, [&](std::size_t i) {
            runs[i].fetch_add(1);
            finished.fetch_add(1);
        });
        EXPECT_EQ(finished.load(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i << " of " << count;
    }
    pool.join();
}

TEST(Spread, FinishesOnTheCallersThreadWhenThePoolIsBusy) {
    boost::asio::thread_pool pool{2};
    std::promise<void> release;
    auto released = release.get_future().share();
    // Both pool threads wait for the end of the test.
    for (int i = 0; i < 2; ++i) boost::asio::post(pool, [released] { released.wait(); });
    auto spread = spread_over(pool.get_executor(), 2);
    std::vector<int> runs(50);
    spread(runs.size(), [&](std::size_t i) { ++runs[i]; });
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 50);
    release.set_value();
    pool.join();  // the late helpers find nothing left to do
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
