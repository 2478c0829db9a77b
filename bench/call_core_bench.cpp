// `start_call` to its `CallLaunch` in a direct chat and in a group of 50 members, beside one /members
// request of that group: medians of the rounds and their ratio. Against the test homeserver
// (scripts/bench); prints a note and stops without it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "drelt/core/call_widget.hpp"
#include "drelt/core/core.hpp"
#include "drelt/core/lib.hpp"
#include "drelt/core/room_cmds.hpp"
#include "drelt/core/session.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace {

namespace asio = boost::asio;
namespace core = drelt::core;
namespace ts = drelt::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

constexpr int kRounds = 15;
constexpr int kMembers = 50;

asio::io_context io;

template <typename T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

bool wait_for(const std::function<bool()>& cond, seconds limit = seconds(60)) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return cond();
}

asio::awaitable<std::string> status_text(asio::awaitable<drelt::Status> task) {
    auto s = co_await std::move(task);
    co_return s ? std::string() : s.error();
}

// One start, released at once; empty when it worked, else the error.
asio::awaitable<std::string> one_start(std::shared_ptr<core::Core> c, std::string room) {
    auto launch = co_await core::call::start_call(c, room, false);
    co_return launch ? std::string() : launch.error();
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

}  // namespace

int main() {
    for (const char* need : {"DRELT_TEST_HS_TLS", "DRELT_TEST_CA"})
        if (!std::getenv(need)) {
            std::printf("call start: needs the test services (scripts/bench); %s is not set\n", need);
            return 0;
        }
    std::random_device rd;
    const fs::path data = fs::temp_directory_path() / ("drelt-bench-call-" + std::to_string(rd()));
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

    const ts::Account me = ts::register_user("benchcall");
    c = core::Core::create({});
    if (auto failed = run(status_text(core::lib::login(c, me.localpart, me.password))); !failed.empty()) {
        std::fprintf(stderr, "call start: sign-in failed: %s\n", failed.c_str());
        return finish(1);
    }
    const ts::Account partner = ts::register_user("benchcallp");
    auto direct = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom",
                                  {{"preset", "private_chat"}, {"is_direct", true}, {"invite", {partner.user_id}}})
                      .value("room_id", "");
    ts::client_call(partner, "POST", "/_matrix/client/v3/join/" + drelt::matrix::api::encode_segment(direct));
    ts::client_call(me, "PUT",
                    "/_matrix/client/v3/user/" + drelt::matrix::api::encode_segment(me.user_id) + "/account_data/m.direct",
                    {{partner.user_id, {direct}}});
    auto group = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"preset", "public_chat"}, {"name", "Пятьдесят"}})
                     .value("room_id", "");
    for (int i = 1; i < kMembers; ++i) {
        const ts::Account member = ts::register_user("benchcallm");
        ts::client_call(member, "POST", "/_matrix/client/v3/join/" + drelt::matrix::api::encode_segment(group));
    }
    if (!wait_for([&] {
            std::size_t seen = 0;
            for (const auto& r : c->state().rooms) seen += r.id == direct || r.id == group;
            return seen == 2;
        })) {
        std::fprintf(stderr, "call start: the rooms did not come\n");
        return finish(1);
    }
    auto timed = [&](const std::string& room) {
        std::vector<double> ms;
        for (int i = 0; i < kRounds; ++i) {
            const auto t0 = steady_clock::now();
            if (auto failed = run(one_start(c, room)); !failed.empty()) {
                std::fprintf(stderr, "call start: %s\n", failed.c_str());
                return std::vector<double>{};
            }
            ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        }
        return ms;
    };
    const auto dm_ms = timed(direct), group_ms = timed(group);
    if (dm_ms.empty() || group_ms.empty()) return finish(1);
    std::vector<double> members_ms;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = steady_clock::now();
        ts::client_call(me, "GET", "/_matrix/client/v3/rooms/" + drelt::matrix::api::encode_segment(group) + "/members");
        members_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    const double d = median(dm_ms), g = median(group_ms), m = median(members_ms);
    std::printf("start_call to CallLaunch: direct chat %.1f ms, group of %d %.1f ms; one /members of the group "
                "%.1f ms (median of %d); ratios %.1f and %.1f\n",
                d, kMembers, g, m, kRounds, d / m, g / m);
    return finish(0);
}
