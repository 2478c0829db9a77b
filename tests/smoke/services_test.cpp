// The other services of the test environment: the fake HTTPS service and the rate-limited homeserver.
#include <gtest/gtest.h>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"

using namespace drelt::testsupport;

TEST(FakeService, AnswersOverTlsTrustedThroughTheTestCaOnly) {
    struct Case {
        std::string host;
        std::string path;
        long status;
        std::string key;
    };
    const std::string port = fake_service().substr(fake_service().rfind(':'));
    // The same listener is reached by address and by name, as the certificate has to match both.
    // The unknown path shows that errors are JSON too.
    for (const Case& c : {Case{"127.0.0.1", "/health", 200, "ok"}, Case{"localhost", "/health", 200, "ok"},
                          Case{"127.0.0.1", "/no/such/path", 404, "error"}}) {
        auto answer = http("https://" + c.host + port + c.path, {.ca_file = test_ca()});
        EXPECT_EQ(answer.status, c.status) << c.host << c.path << ": " << answer.error << answer.body;
        EXPECT_TRUE(answer.json().contains(c.key)) << answer.body;
        // The key is lower-case because http() folds header names before storing them.
        EXPECT_EQ(answer.headers["content-type"], "application/json");
    }
    // Without a ca_file only the system roots count, so the TLS handshake fails and no status
    // arrives.
    auto system_only = http(fake_service() + "/health", {.system_roots = true});
    EXPECT_EQ(system_only.status, 0) << "a certificate of the test CA must not pass the system roots";
    // The same request with the test CA succeeds, which shows that the refusal above was about
    // trust and not a service that was down.
    EXPECT_EQ(http(fake_service() + "/health", {.ca_file = test_ca()}).json()["ok"], true);
}

TEST(FakeService, TheAiServerAndTheSecondAuthoritysListenerAnswerOverTls) {
    EXPECT_EQ(http(fake_ai() + "/health", {.ca_file = test_ca()}).json()["ok"], true);
    EXPECT_EQ(http(fake_other_ca() + "/health", {.ca_file = other_ca()}).json()["ok"], true);
    // The line above reached this listener with its own CA, so status 0 here comes from the wrong
    // CA.
    EXPECT_EQ(http(fake_other_ca() + "/health", {.ca_file = test_ca()}).status, 0)
        << "the second authority's certificate must not pass the test CA";
    // The AI server is not the helper service: it has no "/me".
    EXPECT_EQ(http(fake_ai() + "/me", {.ca_file = test_ca()}).status, 404);
}

TEST(LimitedHomeserver, AnswersLimitExceededToABurstOfMessages) {
    auto server = limited_homeserver();
    auto user = register_user_at(server, "burst");
    auto room = http(server.url + "/_matrix/client/v3/createRoom", {.method = "POST", .body = "{}", .token = user.access_token});
    ASSERT_EQ(room.status, 200) << room.body;
    const std::string send = server.url + "/_matrix/client/v3/rooms/" + url_escape(room.json()["room_id"]) +
                             "/send/m.room.message/";
    // Starts with status 0 and is filled only by a 429, so it still holds 0 if the limit was not
    // hit within ten messages, and the assertion below then fails.
    HttpAnswer limited;
    for (int i = 0; i < 10 && limited.status != 429; ++i) {
        // A fresh transaction id each time makes every request a new message instead of a resend
        // of the first.
        auto answer = http(send + unique_name("t"), {.method = "PUT", .body = R"({"msgtype":"m.text","body":"x"})",
                                                     .token = user.access_token});
        if (answer.status == 429) limited = answer;
    }
    ASSERT_EQ(limited.status, 429) << "ten messages in a row were all accepted";
    EXPECT_EQ(limited.json()["errcode"], "M_LIMIT_EXCEEDED");
    // A missing retry_after_ms reads as 0 and fails as well.
    EXPECT_GT(limited.json().value("retry_after_ms", 0), 0);

    // The main homeserver has no such limit.
    auto main_user = register_user("nolimit");
    auto main_room = http(homeserver() + "/_matrix/client/v3/createRoom", {.method = "POST", .body = "{}", .token = main_user.access_token});
    ASSERT_EQ(main_room.status, 200);
    const std::string main_send = homeserver() + "/_matrix/client/v3/rooms/" + url_escape(main_room.json()["room_id"]) +
                                  "/send/m.room.message/";
    // Sends twice as many messages as the burst above may need, and stops at the first one that is
    // refused.
    for (int i = 0; i < 20; ++i) {
        auto answer = http(main_send + unique_name("t"), {.method = "PUT", .body = R"({"msgtype":"m.text","body":"x"})",
                                                          .token = main_user.access_token});
        ASSERT_EQ(answer.status, 200) << "message " << i << ": " << answer.body;
    }
}
