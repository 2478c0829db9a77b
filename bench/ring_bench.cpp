// A call notification from the peer to the core's "call_in", beside a message from the same peer
// reaching a second js-sdk peer in the same room: medians of the rounds and their ratio. Against the test
// homeserver (scripts/bench); prints a note and stops without it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "drelt/core/calls/call.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/peer.hpp"
#include "core_session.hpp"

namespace {

namespace core = drelt::core;
namespace ts = drelt::testsupport;
using namespace std::chrono;
using namespace drelt::bench;
using nlohmann::json;

constexpr int kRounds = 12;

// Unix time for the event's sender_ts, which other machines must understand. The measurements use
// steady_clock, which clock changes do not move.
std::int64_t wall_ms() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Guards the map below, which the core's callback fills while main waits on cv.
std::mutex m;
std::condition_variable cv;
std::map<std::string, steady_clock::time_point> reported;  // notification id → when "call_in" came

}  // namespace

int main() {
    // Missing services count as a skip, not a failure, hence exit code 0.
    if (!services_set("ring", {"DRELT_TEST_HS_TLS", "DRELT_TEST_CA", "DRELT_TEST_PEER"})) return 0;
    // Set before the core is built. An hour outlasts all rounds, even if each wait ran to its 30
    // second limit.
    core::call::call_timing().cleanup_wait = hours(1);
    CoreRun bench("ring");
    // A payload without "event" is filed under the empty string and so ends no round's wait. The
    // time is stamped here, so main's wake-up delay is not measured.
    auto call_in = [](const std::string& name, const nlohmann::ordered_json& payload) {
        if (name != "call_in") return;
        std::lock_guard g(m);
        reported[payload.value("event", "")] = steady_clock::now();
        cv.notify_all();
    };
    if (!bench.sign_in("ring", "benchring", call_in)) return bench.finish(1);
    const auto& c = bench.core;
    const ts::Account& me = bench.me;
    ts::Peer caller, watcher;
    const ts::Account a = ts::register_user("benchringa"), b = ts::register_user("benchringb");
    caller.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", a.localpart}, {"password", a.password}});
    watcher.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", b.localpart}, {"password", b.password}});
    const std::string room =
        caller.must({{"cmd", "create_room"}, {"name", "Звонки"}, {"invite", {me.user_id, b.user_id}}})["room_id"];
    // Our user joins by a plain request outside the core, so the core has to learn of the room
    // from the homeserver. The rounds start only once it lists the room.
    ts::client_call(me, "POST", "/_matrix/client/v3/join/" + drelt::matrix::api::encode_segment(room));
    watcher.must({{"cmd", "join"}, {"room", room}});
    // One snapshot per look: its begin and end must come from the same copy.
    auto listed = [&] {
        const auto state = c->state();
        return std::any_of(state.rooms.begin(), state.rooms.end(), [&](const auto& r) { return r.id == room; });
    };
    if (!wait_for(listed)) {
        std::fprintf(stderr, "ring: the room did not come\n");
        return bench.finish(1);
    }

    std::vector<double> ring_ms, message_ms;
    for (int i = 0; i < kRounds; ++i) {
        const json content = {{"notification_type", "ring"}, {"sender_ts", wall_ms()}, {"lifetime", 30000}};
        // Taken before the command goes to the peer, so the peer's own sending is part of the
        // time, as it is for the message below.
        const auto t0 = steady_clock::now();
        const std::string id = caller.must({{"cmd", "send_event"}, {"room", room},
                                            {"type", "org.matrix.msc4075.rtc.notification"}, {"content", content}})["event_id"];
        // "call_in" may come before the send returns its id. Nothing is lost then: the map keeps
        // it, and wait_for checks the condition before sleeping.
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, seconds(30), [&] { return reported.count(id) > 0; })) {
            std::fprintf(stderr, "ring: no call_in for round %d\n", i);
            return bench.finish(1);
        }
        ring_ms.push_back(duration<double, std::milli>(reported[id] - t0).count());
        // Released before the message part, so the callback is not held up while the peers work.
        lk.unlock();

        // The round number makes each text different, so the watcher cannot take an earlier
        // round's message for this one.
        const std::string body = "после звонка " + std::to_string(i);
        const auto t1 = steady_clock::now();
        caller.must({{"cmd", "send_text"}, {"room", room}, {"body", body}});
        watcher.must({{"cmd", "wait_event"}, {"room", room}, {"body", body}, {"timeout_ms", 30000}});
        message_ms.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
    }
    // A ratio below 1 means the ring reached the core faster than the message reached the second
    // peer.
    const double r = median(ring_ms), s = median(message_ms);
    std::printf("ring notification to call_in %.1f ms; the same peer's message to a second js-sdk peer %.1f ms "
                "(median of %d); ratio %.2f\n",
                r, s, kRounds, r / s);
    return bench.finish(0);
}
