// A call notification from the peer to the core's "call_in", beside a message from the same peer
// reaching a second js-sdk peer in the same room: medians of the rounds and their ratio. Against the test
// homeserver (scripts/bench); prints a note and stops without it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "drelt/core/call.hpp"
#include "drelt/core/core.hpp"
#include "drelt/core/lib.hpp"
#include "drelt/core/session.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace {

namespace asio = boost::asio;
namespace core = drelt::core;
namespace ts = drelt::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

constexpr int kRounds = 12;

asio::io_context io;

template <typename T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

asio::awaitable<std::string> status_text(asio::awaitable<drelt::Status> task) {
    auto s = co_await std::move(task);
    co_return s ? std::string() : s.error();
}

asio::awaitable<bool> end_session(std::shared_ptr<core::Core> c) {
    c->raise_generation();
    if (auto s = co_await c->take_sync()) co_await s->stop();
    co_await c->take_client();
    co_return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::int64_t wall_ms() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::mutex m;
std::condition_variable cv;
std::map<std::string, steady_clock::time_point> reported;  // notification id → when "call_in" came

}  // namespace

int main() {
    for (const char* need : {"DRELT_TEST_HS_TLS", "DRELT_TEST_CA", "DRELT_TEST_PEER"})
        if (!std::getenv(need)) {
            std::printf("ring: needs the test services (scripts/bench); %s is not set\n", need);
            return 0;
        }
    std::random_device rd;
    const fs::path data = fs::temp_directory_path() / ("drelt-bench-ring-" + std::to_string(rd()));
    fs::create_directories(data);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("DRELT_HOMESERVER", std::getenv("DRELT_TEST_HS_TLS"), 1);
    setenv("DRELT_CA_FILE", std::getenv("DRELT_TEST_CA"), 1);
    core::call::call_timing().cleanup_wait = hours(1);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([] { io.run(); });
    std::shared_ptr<core::Core> c;
    auto finish = [&](int code) {
        std::fflush(stdout);
        if (c) {
            run(end_session(c));
            std::this_thread::sleep_for(milliseconds(500));
            c.reset();
        }
        core::lib::secret_delete(core::lib::session_entry);
        core::lib::secret_delete(core::lib::db_key_entry);
        guard.reset();
        io.stop();
        for (auto& w : workers) w.join();
        fs::remove_all(data);
        return code;
    };

    const ts::Account me = ts::register_user("benchring");
    c = core::Core::create([](const std::string& name, const nlohmann::ordered_json& payload) {
        if (name != "call_in") return;
        std::lock_guard g(m);
        reported[payload.value("event", "")] = steady_clock::now();
        cv.notify_all();
    });
    if (auto failed = run(status_text(core::lib::login(c, me.localpart, me.password))); !failed.empty()) {
        std::fprintf(stderr, "ring: sign-in failed: %s\n", failed.c_str());
        return finish(1);
    }
    ts::Peer caller, watcher;
    const ts::Account a = ts::register_user("benchringa"), b = ts::register_user("benchringb");
    caller.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", a.localpart}, {"password", a.password}});
    watcher.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", b.localpart}, {"password", b.password}});
    const std::string room =
        caller.must({{"cmd", "create_room"}, {"name", "Звонки"}, {"invite", {me.user_id, b.user_id}}})["room_id"];
    ts::client_call(me, "POST", "/_matrix/client/v3/join/" + drelt::matrix::api::encode_segment(room));
    watcher.must({{"cmd", "join"}, {"room", room}});
    const auto deadline = steady_clock::now() + seconds(60);
    // One snapshot per look: its begin and end must come from the same copy.
    auto listed = [&] {
        const auto state = c->state();
        return std::any_of(state.rooms.begin(), state.rooms.end(), [&](const auto& r) { return r.id == room; });
    };
    while (!listed()) {
        if (steady_clock::now() > deadline) {
            std::fprintf(stderr, "ring: the room did not come\n");
            return finish(1);
        }
        std::this_thread::sleep_for(milliseconds(100));
    }

    std::vector<double> ring_ms, message_ms;
    for (int i = 0; i < kRounds; ++i) {
        const json content = {{"notification_type", "ring"}, {"sender_ts", wall_ms()}, {"lifetime", 30000}};
        const auto t0 = steady_clock::now();
        const std::string id = caller.must({{"cmd", "send_event"}, {"room", room},
                                            {"type", "org.matrix.msc4075.rtc.notification"}, {"content", content}})["event_id"];
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, seconds(30), [&] { return reported.count(id) > 0; })) {
            std::fprintf(stderr, "ring: no call_in for round %d\n", i);
            return finish(1);
        }
        ring_ms.push_back(duration<double, std::milli>(reported[id] - t0).count());
        lk.unlock();

        const std::string body = "после звонка " + std::to_string(i);
        const auto t1 = steady_clock::now();
        caller.must({{"cmd", "send_text"}, {"room", room}, {"body", body}});
        watcher.must({{"cmd", "wait_event"}, {"room", room}, {"body", body}, {"timeout_ms", 30000}});
        message_ms.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
    }
    const double r = median(ring_ms), s = median(message_ms);
    std::printf("ring notification to call_in %.1f ms; the same peer's message to a second js-sdk peer %.1f ms "
                "(median of %d); ratio %.2f\n",
                r, s, kRounds, r / s);
    return finish(0);
}
