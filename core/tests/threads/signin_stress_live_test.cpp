// Fresh accounts signing in one after another, each invited by the peer into an encrypted room right
// after its sign-in, on a run time of four threads like the program's: the first sync, the key upload,
// the members of the new room and the chat list all meet, and every account must come out with the
// room's row showing the peer's message decrypted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"
#include "deadlock.hpp"

namespace drelt::core::lib {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int accounts = 30;

class SignInStress : public test::LiveCoreTest {
protected:
    SignInStress() : LiveCoreTest(4) {}

    // Whether the server hands out this device's identity keys, so the peer can share its room key.
    static bool device_keys_published(const ts::Account& me, const std::string& device) {
        ts::HttpOptions o;
        o.method = "POST";
        o.token = me.access_token;
        o.body = json{{"device_keys", {{me.user_id, json::array()}}}}.dump();
        const json answer = ts::http(ts::homeserver() + "/_matrix/client/v3/keys/query", o).json();
        const json keys = answer.value("device_keys", json::object()).value(me.user_id, json::object());
        return keys.contains(device);
    }
};

TEST_F(SignInStress, FreshAccountsInvitedRightAfterSignInEachShowTheRoomWithThePeersMessage) {
    ts::Peer peer("stress");
    peer_login(peer, "stf");
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < accounts; ++i) {
        SCOPED_TRACE("account " + std::to_string(i + 1));
        const auto round_started = std::chrono::steady_clock::now();
        // A data folder of its own, as a new user's first start has.
        test::TempDir data;
        test::ScopedEnv home("XDG_DATA_HOME", data.path().string());
        const auto me = ts::register_user("st");
        auto core = Core::create([](const std::string&, const nlohmann::ordered_json&) {});

        ASSERT_FALSE(run_error(login(core, me.localpart, me.password)));
        const std::string room =
            peer.must({{"cmd", "create_room"}, {"invite", {me.user_id}}, {"encrypted", true}})["room_id"];
        auto account = account_of(core);
        ASSERT_TRUE(account);
        // Accepted through the session's own client, as the program does.
        ASSERT_TRUE(call_ok(account, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room)));
        peer.must({{"cmd", "wait_event"},
                   {"room", room},
                   {"type", "m.room.member"},
                   {"state_key", me.user_id},
                   {"content", {{"membership", "join"}}},
                   {"timeout_ms", 60000}});
        const std::string device = account->mx()->session()->device_id;
        account.reset();  // the sign-out below waits for the last holder of the session
        ASSERT_TRUE(eventually([&] { return device_keys_published(me, device); }))
            << "the new device's keys never reached the server";
        const std::string text = "сообщение " + std::to_string(i + 1);
        peer.must({{"cmd", "send_text"}, {"room", room}, {"body", text}});

        const bool shown = eventually([&] {
            const auto state = core->state();
            const RoomRow* r = row_of(state, room);
            return r && r->last == text;
        });
        const auto state = core->state();
        const RoomRow* row = row_of(state, room);
        EXPECT_TRUE(shown) << "phase " << state.phase << ", " << state.rooms.size() << " rows, the room's: "
                           << (row ? "«" + row->last + "»" : std::string("none"));
        test::without_deadlock("the session's sign-out", [&] { stop(core); });
        std::printf("account %d: %.1f s\n", i + 1,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - round_started).count());
        if (!shown) break;
    }
    std::printf("%d sign-ins: %.1f s\n", accounts,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace drelt::core::lib
