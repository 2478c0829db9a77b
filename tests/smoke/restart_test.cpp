// Tests simulate the server going away with the run's control command; the data must survive it.
#include <gtest/gtest.h>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

using namespace drelt::testsupport;

// Stops the shared homeserver: ctest runs it alone (RUN_SERIAL).
TEST(HomeserverControl, StopAndStartKeepTheDatabase) {
    auto user = register_user("survivor");
    const std::string whoami = homeserver() + "/_matrix/client/v3/account/whoami";
    control_homeserver("stop");
    // Status 0 stands for no HTTP answer at all; an error page from a server still running would
    // have a non-zero status and fail the check.
    auto down = http(whoami, {.token = user.access_token, .timeout_ms = 5000});
    EXPECT_EQ(down.status, 0) << "the homeserver still answers after stop";
    control_homeserver("start");
    // The token was issued before the stop, so a 200 shows that both the account and its login
    // were read back from the database.
    auto up = http(whoami, {.token = user.access_token});
    ASSERT_EQ(up.status, 200) << up.body << up.error;
    EXPECT_EQ(up.json()["user_id"], user.user_id);
}

// A peer rides out the homeserver going away and picks up what happened once it is back.
TEST(HomeserverControl, PeerResumesAfterTheServerComesBack) {
    auto alice = register_user("alice");
    auto bob = register_user("bob");
    Peer peer("alice");
    peer.must({{"cmd", "login"}, {"homeserver", homeserver()}, {"user", alice.localpart}, {"password", alice.password}});
    auto room = peer.must({{"cmd", "create_room"}, {"invite", {bob.user_id}}})["room_id"].get<std::string>();
    const std::string client = homeserver() + "/_matrix/client/v3";
    // The invitation alone does not let bob send, and he has to post the message after the
    // restart. The room id is escaped because it goes into a path segment.
    ASSERT_EQ(http(client + "/join/" + url_escape(room), {.method = "POST", .body = "{}", .token = bob.access_token}).status, 200);

    control_homeserver("stop");
    // Uses call, not must, because a refusal is the expected outcome here; a peer that gives no
    // answer within 60 s still throws.
    auto failed = peer.call({{"cmd", "set_topic"}, {"room", room}, {"topic", "while down"}}, std::chrono::seconds(60));
    // The default of true makes an answer without "ok" fail the test too.
    EXPECT_FALSE(failed.value("ok", true)) << "a request to a stopped server succeeded";
    control_homeserver("start");

    // The last path segment is the transaction id. It has to be new for each message, since the
    // server treats a repeated one as a resend.
    auto sent = http(client + "/rooms/" + url_escape(room) + "/send/m.room.message/" + unique_name("t"),
                     {.method = "PUT", .body = R"({"msgtype":"m.text","body":"after the restart"})", .token = bob.access_token});
    ASSERT_EQ(sent.status, 200) << sent.body;
    // Bob's message went straight to the server, so alice's peer can learn of it only by syncing
    // again.
    auto got = peer.must({{"cmd", "wait_event"}, {"room", room}, {"body", "after the restart"}, {"timeout_ms", 60000}});
    EXPECT_EQ(got["event"]["sender"], bob.user_id);
    EXPECT_TRUE(peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "and back"}})["event_id"].is_string());
}
