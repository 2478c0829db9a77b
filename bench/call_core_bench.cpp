// `start_call` to its `CallLaunch` in a direct chat and in a group of 50 members, beside one /members
// request of that group: medians of the rounds and their ratio. Against the test homeserver
// (scripts/bench); prints a note and stops without it.
#include <chrono>
#include <cstdio>
#include <vector>

#include "drelt/core/calls/call_widget.hpp"
#include "drelt/matrix/api/request.hpp"
#include "core_session.hpp"

namespace {

namespace asio = boost::asio;
namespace core = drelt::core;
namespace ts = drelt::testsupport;
using namespace std::chrono;
using namespace drelt::bench;

constexpr int kRounds = 15;
constexpr int kMembers = 50;

// One start, released at once; empty when it worked, else the error.
asio::awaitable<std::string> one_start(std::shared_ptr<core::Core> c, std::string room) {
    // The launch lives in this coroutine's frame and is destroyed when it returns, which is how
    // each start is released before the next one. The parameters are taken by value so that the
    // frame owns them across the wait.
    auto launch = co_await core::call::start_call(c, room, false);
    co_return launch ? std::string() : launch.error();
}

}  // namespace

int main() {
    // Missing services count as a skip, not a failure, hence the exit status 0.
    if (!services_set("call start", {"DRELT_TEST_HS_TLS", "DRELT_TEST_CA"})) return 0;
    // Set before the session starts and far longer than the run, so that a cleanup held back by
    // this wait does not fall among the timed rounds.
    core::call::call_timing().cleanup_wait = hours(1);
    CoreRun bench("call");
    if (!bench.sign_in("call start", "benchcall")) return bench.finish(1);
    const auto& c = bench.core;
    const ts::Account& me = bench.me;
    const ts::Account partner = ts::register_user("benchcallp");
    auto direct = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom",
                                  {{"preset", "private_chat"}, {"is_direct", true}, {"invite", {partner.user_id}}})
                      .value("room_id", "");
    ts::client_call(partner, "POST", "/_matrix/client/v3/join/" + drelt::matrix::api::encode_segment(direct));
    // The is_direct flag only marks the invitation. In Matrix a room counts as a direct chat
    // through the m.direct account data, which maps a user to a list of rooms and which the client
    // has to write itself.
    ts::client_call(me, "PUT",
                    "/_matrix/client/v3/user/" + drelt::matrix::api::encode_segment(me.user_id) + "/account_data/m.direct",
                    {{partner.user_id, {direct}}});
    // The public preset lets the members below join without an invitation.
    auto group = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"preset", "public_chat"}, {"name", "Пятьдесят"}})
                     .value("room_id", "");
    // Starts at 1 because the owner is already a member: 49 joins bring the group to 50.
    for (int i = 1; i < kMembers; ++i) {
        const ts::Account member = ts::register_user("benchcallm");
        ts::client_call(member, "POST", "/_matrix/client/v3/join/" + drelt::matrix::api::encode_segment(group));
    }
    // Each of the two rooms adds one to the sum, so 2 means that both have reached the core's
    // state. Starting the rounds earlier would time calls in rooms the core does not know yet.
    if (!wait_for([&] {
            std::size_t seen = 0;
            for (const auto& r : c->state().rooms) seen += r.id == direct || r.id == group;
            return seen == 2;
        })) {
        std::fprintf(stderr, "call start: the rooms did not come\n");
        return bench.finish(1);
    }
    // One failed start discards the whole series, and the caller takes an empty result as failure,
    // so a median is never built from part of the rounds.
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
    // The two series run one after the other, in the order written, so direct and group starts do
    // not compete.
    const auto dm_ms = timed(direct), group_ms = timed(group);
    if (dm_ms.empty() || group_ms.empty()) return bench.finish(1);
    std::vector<double> members_ms;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = steady_clock::now();
        // The yardstick: a plain HTTP request made outside the core, timed as often as the starts.
        ts::client_call(me, "GET", "/_matrix/client/v3/rooms/" + drelt::matrix::api::encode_segment(group) + "/members");
        members_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    // The printed ratios divide by m, so a 30 ms start beside a 10 ms request gives 3.0.
    const double d = median(dm_ms), g = median(group_ms), m = median(members_ms);
    std::printf("start_call to CallLaunch: direct chat %.1f ms, group of %d %.1f ms; one /members of the group "
                "%.1f ms (median of %d); ratios %.1f and %.1f\n",
                d, kMembers, g, m, kRounds, d / m, g / m);
    return bench.finish(0);
}
