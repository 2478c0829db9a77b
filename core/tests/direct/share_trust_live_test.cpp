// Sharing a text into an encrypted chat while no sync service runs (it did not come together, or the
// session run has not built it yet): the peer gets it encrypted, or the command refuses; never in clear.
#include <gtest/gtest.h>

#include <thread>

#include "../live_core.hpp"
#include "drelt/core/chats/direct.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace drelt::core::lib {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

class ShareTrust : public test::LiveCoreTest {};

TEST_F(ShareTrust, IntoAnEncryptedChatWithoutSyncNothingArrivesInClear) {
    auto core = new_core();
    auto mine = ts::register_user("sh");
    ts::Peer peer("share-peer");
    auto bob = peer_login(peer, "shb");
    ASSERT_TRUE(sign_in_as(core, mine));
    auto made = run([](std::shared_ptr<Core> c, std::string u) -> asio::awaitable<std::string> {
        auto r = co_await start_dm(std::move(c), std::move(u));
        co_return r ? *r : "!" + r.error();
    }(core, bob.user_id));
    ASSERT_EQ(made.rfind('!', 0), 0u) << made;
    const std::string room = made;
    peer.must({{"cmd", "join"}, {"room", room}});
    // The store knows the room is encrypted before the sync service goes.
    ASSERT_TRUE(eventually([&] {
        const auto s = core->state();
        const RoomRow* r = row_of(s, room);
        return r && r->peer == bob.user_id;
    }));
    std::this_thread::sleep_for(1s);
    auto stop = [](std::shared_ptr<Core> c) -> asio::awaitable<bool> {
        if (auto s = co_await c->take_sync()) co_await s->stop();
        co_return true;
    };
    run(stop(core));

    const long since = peer.must({{"cmd", "mark"}})["seq"];
    const auto refused = run_error(share_text(core, room, "тайна без синхронизации"));
    // Whatever arrives of it must be encrypted; wait for it a while when the command says it went.
    if (!refused) {
        peer.must({{"cmd", "wait_event"},
                   {"room", room},
                   {"since", since},
                   {"body", "тайна без синхронизации"},
                   {"timeout_ms", 60000}});
    } else {
        std::this_thread::sleep_for(3s);
    }
    const json seen =
        peer.must({{"cmd", "events"}, {"room", room}, {"since", since}, {"type", "m.room.message"}});
    for (const auto& e : seen["events"]) EXPECT_TRUE(e["event"].value("encrypted", false)) << e;
    const json plain = ts::client_call(
        mine, "GET",
        "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/messages?dir=b&limit=20");
    for (const auto& e : plain.value("chunk", json::array()))
        EXPECT_NE(e.value("type", ""), "m.room.message") << "sent in clear: " << e;
    if (refused) {
        EXPECT_EQ(*refused, "Не отправилось");
    }
}

}  // namespace
}  // namespace drelt::core::lib
