// Tests simulate the server going away with the run's control command; the data must survive it.
#include <gtest/gtest.h>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"

using namespace drelt::testsupport;

// Stops the shared homeserver: ctest runs it alone (RUN_SERIAL).
TEST(HomeserverControl, StopAndStartKeepTheDatabase) {
    auto user = register_user("survivor");
    const std::string whoami = homeserver() + "/_matrix/client/v3/account/whoami";
    control_homeserver("stop");
    auto down = http(whoami, {.token = user.access_token, .timeout_ms = 5000});
    EXPECT_EQ(down.status, 0) << "the homeserver still answers after stop";
    control_homeserver("start");
    auto up = http(whoami, {.token = user.access_token});
    ASSERT_EQ(up.status, 200) << up.body << up.error;
    EXPECT_EQ(up.json()["user_id"], user.user_id);
}
