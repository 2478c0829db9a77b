// The test homeserver is real and reachable the way the client will reach it.
#include <gtest/gtest.h>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"

using namespace drelt::testsupport;

TEST(Homeserver, TlsListenerIsTrustedThroughTheTestCaOnly) {
    const std::string url = homeserver_tls() + "/_matrix/client/versions";
    auto trusted = http(url, {.ca_file = test_ca()});
    ASSERT_EQ(trusted.status, 200) << trusted.error;
    EXPECT_TRUE(trusted.json()["versions"].is_array());

    // Only the trust source differs from the request above, so once that one has answered, a
    // failure here comes from certificate checking and not from an unreachable server. Status 0
    // stands for no HTTP answer at all.
    auto system_only = http(url, {.system_roots = true});
    EXPECT_EQ(system_only.status, 0) << "a certificate of the test CA must not pass the system roots";
    EXPECT_FALSE(system_only.error.empty());
}

TEST(Homeserver, RegisteredUserIsKnownToTheServer) {
    auto a = register_user("smoke");
    // Stop on an empty token, since the whoami request below would then prove nothing about this
    // account.
    ASSERT_FALSE(a.access_token.empty());
    auto who = http(homeserver() + "/_matrix/client/v3/account/whoami", {.token = a.access_token});
    ASSERT_EQ(who.status, 200) << who.body;
    EXPECT_EQ(who.json()["user_id"], a.user_id);
}
