// Endpoint records without I/O: what each sends (method, target, body) and how answers are read.
#include <gtest/gtest.h>

#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/auth.hpp"
#include "drelt/matrix/api/devices.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/keys.hpp"
#include "drelt/matrix/api/media.hpp"
#include "drelt/matrix/api/rooms.hpp"

using namespace drelt::matrix;
using namespace drelt::matrix::api;

// One row of the table below: a request built by an endpoint record, beside the method, target and
// body written out by hand. The name becomes part of the gtest name, so it must be unique and use
// only letters, digits and underscores.
struct Sent {
    std::string name;
    ApiRequest request;
    std::string method;
    std::string target;
    // An empty object is not null: a row that expects the body {} says json::object(), and a row
    // that expects no body at all says {}.
    json body;  // null: no body
};

class EndpointRequests : public ::testing::TestWithParam<Sent> {};

TEST_P(EndpointRequests, MethodTargetAndBody) {
    const auto& c = GetParam();
    EXPECT_EQ(c.request.method, c.method);
    // target() is the path together with the query string, so this one comparison covers escaping,
    // parameter order and the parameters left out.
    EXPECT_EQ(c.request.target(), c.target);
    if (c.body.is_null())
        EXPECT_FALSE(c.request.body.has_value());
    else
        EXPECT_EQ(c.request.body.value_or(json()), c.body);
}

// Both '!' and ':' are escaped in a path, so the expected targets below contain this id as
// %21r%3Alocalhost.
const std::string room = "!r:localhost";

// Some rows pin down edge cases. An empty state key still leaves its trailing slash
// (state_event_format). Join and openid have nothing to say yet send {} as their body. A list
// becomes a repeated parameter, as in via=a.org&via=b.org. A slash inside an id is escaped, so
// "$e/v+1" becomes %24e%2Fv%2B1. Unset optionals leave no trace in query or body, and default
// thumbnail options give width 96, height 96 and crop. The lambda at the end names each test after
// its row.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointRequests,
    ::testing::Values(
        Sent{"versions", GetVersions{}.request(), "GET", "/_matrix/client/versions", {}},
        Sent{"login_password",
             LoginWithPassword{
                 .user = "alice", .password = " pw ", .initial_device_display_name = "Дрелт · компьютер"}
                 .request(),
             "POST", "/_matrix/client/v3/login",
             json{{"type", "m.login.password"},
                  {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                  {"password", " pw "},
                  {"initial_device_display_name", "Дрелт · компьютер"}}},
        Sent{
            "login_token",
            LoginWithToken{.token = "t", .initial_device_display_name = "d", .refresh_token = true}.request(),
            "POST", "/_matrix/client/v3/login",
            json{{"type", "m.login.token"},
                 {"token", "t"},
                 {"initial_device_display_name", "d"},
                 {"refresh_token", true}}},
        Sent{"whoami", Whoami{}.request(), "GET", "/_matrix/client/v3/account/whoami", {}},
        Sent{"account_data",
             GetAccountData{"@a:localhost", "m.direct"}.request(),
             "GET",
             "/_matrix/client/v3/user/%40a%3Alocalhost/account_data/m.direct",
             {}},
        Sent{"room_account_data_put",
             SetRoomAccountData{"@a:localhost", room, "m.tag", json{{"x", 1}}}.request(), "PUT",
             "/_matrix/client/v3/user/%40a%3Alocalhost/rooms/%21r%3Alocalhost/account_data/m.tag",
             json{{"x", 1}}},
        Sent{"state_event_format",
             GetState{room, "m.room.name", "", GetState::Format::Event}.request(),
             "GET",
             "/_matrix/client/v3/rooms/%21r%3Alocalhost/state/m.room.name/?format=event",
             {}},
        Sent{"state_put_key",
             SendState{room, "org.matrix.msc3401.call.member", "_@a:localhost_DEV_m.call", json::object()}
                 .request(),
             "PUT",
             "/_matrix/client/v3/rooms/%21r%3Alocalhost/state/org.matrix.msc3401.call.member/"
             "_%40a%3Alocalhost_DEV_m.call",
             json::object()},
        Sent{"send", SendMessage{room, "m.room.message", "txn1", json{{"body", "hi"}}}.request(), "PUT",
             "/_matrix/client/v3/rooms/%21r%3Alocalhost/send/m.room.message/txn1", json{{"body", "hi"}}},
        Sent{"redact", Redact{room, "$e/v+1", "t2", "spam"}.request(), "PUT",
             "/_matrix/client/v3/rooms/%21r%3Alocalhost/redact/%24e%2Fv%2B1/t2", json{{"reason", "spam"}}},
        Sent{"messages",
             Messages{room, "s1", std::nullopt, 'b', 20, std::nullopt}.request(),
             "GET",
             "/_matrix/client/v3/rooms/%21r%3Alocalhost/messages?dir=b&from=s1&limit=20",
             {}},
        Sent{"join_via", Join{"#g:localhost", {"a.org", "b.org"}}.request(), "POST",
             "/_matrix/client/v3/join/%23g%3Alocalhost?via=a.org&via=b.org", json::object()},
        Sent{"kick", Kick{room, "@b:localhost", "bye"}.request(), "POST",
             "/_matrix/client/v3/rooms/%21r%3Alocalhost/kick",
             json{{"user_id", "@b:localhost"}, {"reason", "bye"}}},
        Sent{"receipt", SendReceipt{room, "m.read", "$e", "main"}.request(), "POST",
             "/_matrix/client/v3/rooms/%21r%3Alocalhost/receipt/m.read/%24e", json{{"thread_id", "main"}}},
        Sent{"read_markers", SetReadMarkers{room, "$a", "$b", std::nullopt}.request(), "POST",
             "/_matrix/client/v3/rooms/%21r%3Alocalhost/read_markers",
             json{{"m.fully_read", "$a"}, {"m.read", "$b"}}},
        Sent{"alias_delete",
             DeleteAlias{"#g:localhost"}.request(),
             "DELETE",
             "/_matrix/client/v3/directory/room/%23g%3Alocalhost",
             {}},
        Sent{"visibility", SetRoomVisibility{room, "public"}.request(), "PUT",
             "/_matrix/client/v3/directory/list/room/%21r%3Alocalhost", json{{"visibility", "public"}}},
        Sent{"presence", SetPresence{"@a:localhost", "online", std::nullopt}.request(), "PUT",
             "/_matrix/client/v3/presence/%40a%3Alocalhost/status", json{{"presence", "online"}}},
        Sent{"delete_devices", DeleteDevices{{"D1"}}.request(), "POST", "/_matrix/client/v3/delete_devices",
             json{{"devices", {"D1"}}}},
        Sent{"to_device",
             SendToDevice{"m.room_key_request", "t", json{{"@a:x", {{"*", json::object()}}}}}.request(),
             "PUT", "/_matrix/client/v3/sendToDevice/m.room_key_request/t",
             json{{"messages", {{"@a:x", {{"*", json::object()}}}}}}},
        Sent{"keys_query", KeysQuery{{{"@a:x", {}}}, std::nullopt}.request(), "POST",
             "/_matrix/client/v3/keys/query", json{{"device_keys", {{"@a:x", json::array()}}}}},
        Sent{"keys_claim", KeysClaim{{{"@a:x", {{"D", "signed_curve25519"}}}}, 10000}.request(), "POST",
             "/_matrix/client/v3/keys/claim",
             json{{"one_time_keys", {{"@a:x", {{"D", "signed_curve25519"}}}}}, {"timeout", 10000}}},
        Sent{"keys_changes",
             KeysChanges{"s1", "s2"}.request(),
             "GET",
             "/_matrix/client/v3/keys/changes?from=s1&to=s2",
             {}},
        Sent{"room_keys_session",
             GetRoomKeys{"3", room, "sess/1"}.request(),
             "GET",
             "/_matrix/client/v3/room_keys/keys/%21r%3Alocalhost/sess%2F1?version=3",
             {}},
        Sent{"backup_current",
             GetBackupVersion{}.request(),
             "GET",
             "/_matrix/client/v3/room_keys/version",
             {}},
        Sent{"openid", RequestOpenIdToken{"@a:localhost"}.request(), "POST",
             "/_matrix/client/v3/user/%40a%3Alocalhost/openid/request_token", json::object()},
        Sent{"turn", GetTurnServer{}.request(), "GET", "/_matrix/client/v3/voip/turnServer", {}},
        Sent{"media_config", GetMediaConfig{}.request(), "GET", "/_matrix/client/v1/media/config", {}},
        Sent{"download",
             download_request(MxcUri::parse("mxc://localhost/AbC").value()),
             "GET",
             "/_matrix/client/v1/media/download/localhost/AbC",
             {}},
        Sent{"thumbnail",
             thumbnail_request(MxcUri::parse("mxc://localhost/AbC").value(), {}),
             "GET",
             "/_matrix/client/v1/media/thumbnail/localhost/AbC?width=96&height=96&method=crop",
             {}},
        Sent{"upload_name",
             upload_request("my photo.jpg"),
             "POST",
             "/_matrix/media/v3/upload?filename=my%20photo.jpg",
             {}}),
    [](const auto& info) { return info.param.name; });

TEST(EndpointPaths, OutsideTextCannotChangeTheEndpoint) {
    // Values with slashes, dots, query and fragment characters stay inside their own path segment.
    auto state = GetState{"!r:x", "../../../admin", "..", GetState::Format::Content}.request();
    // Slashes become %2F, so "../../../admin" remains one segment and its dots can stay as they
    // are. A segment that is nothing but dots would be a relative step by itself, so its dots are
    // escaped too: ".." becomes %2E%2E.
    EXPECT_EQ(state.path, "/_matrix/client/v3/rooms/%21r%3Ax/state/..%2F..%2F..%2Fadmin/%2E%2E");
    auto dot = GetAccountData{"@a:x", "."}.request();
    // A single dot gets the same treatment, since a bare "/." at the end of a path means the
    // directory itself.
    EXPECT_EQ(dot.path, "/_matrix/client/v3/user/%40a%3Ax/account_data/%2E");
    auto query = SendMessage{"!r:x", "m.room.message?x=1#f", "t&u", json::object()}.request();
    // A bare '?' would end the path and a bare '#' would start a fragment, which is not sent to
    // the server. Escaped as %3F and %23 they remain part of the event type, and the '&' in the
    // transaction id becomes %26.
    EXPECT_EQ(query.path, "/_matrix/client/v3/rooms/%21r%3Ax/send/m.room.message%3Fx%3D1%23f/t%26u");
    auto messages =
        Messages{"!r:x", "a&b=c", std::nullopt, 'b', std::nullopt, json{{"types", {"m.room.message"}}}}
            .request();
    // Query values are escaped as well: "a&b=c" remains the one value of from and does not add a
    // parameter named b. The filter is written as compact JSON first and then escaped whole. The
    // end token and the limit are unset, so neither appears.
    EXPECT_EQ(messages.target(),
              "/_matrix/client/v3/rooms/%21r%3Ax/"
              "messages?dir=b&from=a%26b%3Dc&filter=%7B%22types%22%3A%5B%22m.room."
              "message%22%5D%7D");
}

// Sets the options together and compares the whole body, so a key that is missing, misnamed or
// extra fails the test. The second half checks the opposite case, where nothing is set.
TEST(CreateRoomRecord, EveryOptionReachesTheBody) {
    CreateRoom create{
        .name = "Family",
        .topic = "Our chat",
        .preset = "private_chat",
        .visibility = "private",
        .invite = {"@b:localhost"},
        .is_direct = true,
        .initial_state = {{"m.room.encryption", "", json{{"algorithm", "m.megolm.v1.aes-sha2"}}}},
        .power_level_content_override = json{{"events_default", 0}}};
    auto r = create.request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/_matrix/client/v3/createRoom");
    // In these nested braces a list of pairs that start with a string becomes an object, and other
    // lists become arrays. The extra pair of braces around the initial_state entry is what makes
    // it an array holding one object.
    json want = {{"name", "Family"},
                 {"topic", "Our chat"},
                 {"preset", "private_chat"},
                 {"visibility", "private"},
                 {"invite", {"@b:localhost"}},
                 {"is_direct", true},
                 {"initial_state",
                  {{{"type", "m.room.encryption"},
                    {"state_key", ""},
                    {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}},
                 {"power_level_content_override", {{"events_default", 0}}}};
    EXPECT_EQ(*r.body, want);
    // With no option set the body is still present, as an empty object, and unset fields are not
    // written as null.
    EXPECT_EQ(*CreateRoom{}.request().body, json::object());
}

// Separates required fields from optional ones: an absent refresh_token is read as unset, while an
// absent device_id fails the whole answer.
TEST(Answers, LoginNeedsItsThreeFields) {
    auto ok = read_answer<LoginResponse>(
        json{{"user_id", "@a:x"}, {"access_token", "t"}, {"device_id", "D"}, {"expires_in_ms", 60000}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->device_id, "D");
    EXPECT_EQ(ok->expires_in_ms, 60000);
    EXPECT_FALSE(ok->refresh_token);
    auto missing = read_answer<LoginResponse>(json{{"user_id", "@a:x"}, {"access_token", "t"}});
    ASSERT_FALSE(missing);
    // The JSON itself is well formed, so the kind shows that a missing required field counts as a
    // decoding error.
    EXPECT_EQ(missing.error().kind, ErrorKind::Decode);
}

// opt_int accepts a value only if it is stored as a JSON integer and fits in int64_t. Everything
// else reads as absent, without conversion or an error.
TEST(Answers, IntegersStayIntegers) {
    json j = {{"neg", -5},
              {"float", 50.0},
              {"text", "50"},
              {"bool", true},
              {"huge", 18446744073709551615ull},
              {"max", 9223372036854775807ll}};
    EXPECT_EQ(opt_int(j, "neg"), -5);
    // 50.0 is a whole number but is stored as floating point, so it is not taken.
    EXPECT_EQ(opt_int(j, "float"), std::nullopt);
    EXPECT_EQ(opt_int(j, "text"), std::nullopt);
    EXPECT_EQ(opt_int(j, "bool"), std::nullopt);
    // This is 2^64 - 1, which would turn into -1 if it were cast to int64_t. The "max" entry, 2^63
    // - 1, is the largest value that passes.
    EXPECT_EQ(opt_int(j, "huge"), std::nullopt);
    EXPECT_EQ(opt_int(j, "max"), INT64_MAX);
    EXPECT_EQ(opt_int(j, "absent"), std::nullopt);

    auto devices = read_answer<DevicesResponse>(json::parse(
        R"({"devices":[{"device_id":"A","display_name":"Laptop","last_seen_ts":1700000000000},{"device_id":"B","last_seen_ts":1.5}]})"));
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->devices.size(), 2u);
    EXPECT_EQ(devices->devices[0].last_seen_ts, 1700000000000);
    // A timestamp of 1.5 is read as unset and the device stays in the list, so one odd optional
    // field does not cost the caller the whole answer.
    EXPECT_EQ(devices->devices[1].last_seen_ts, std::nullopt);
    EXPECT_EQ(devices->devices[1].display_name, std::nullopt);
}

TEST(Answers, MessagesKeepRawEventsAndTellTheEnd) {
    auto page = read_answer<MessagesResponse>(json::parse(
        R"({"start":"s","end":"e","chunk":[{"type":"m.room.message","event_id":"$1"},5],"state":[]})"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->end, "e");
    // Two entries go in and one comes out: the bare 5 is not an object and is dropped without
    // failing the page. The size is asserted first because the next line indexes into the chunk.
    ASSERT_EQ(page->chunk.size(), 1u);
    EXPECT_EQ(page->chunk[0]["event_id"], "$1");
    auto last = read_answer<MessagesResponse>(json::parse(R"({"start":"s","chunk":[]})"));
    ASSERT_TRUE(last);
    // A page without "end" is the last one. Callers that page through history stop on the unset
    // value, so it must not turn into an empty string.
    EXPECT_FALSE(last->end);
}

TEST(Answers, VersionsAndTurn) {
    auto v = read_answer<Versions>(json::parse(
        R"({"versions":["v1.11","v1.12"],"unstable_features":{"org.matrix.simplified_msc3575":true,"odd":"yes"}})"));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->supports("v1.12"));
    EXPECT_FALSE(v->supports("v1.13"));
    // The feature whose value is "yes" is not a boolean and is left out, so just the first of the
    // two remains.
    EXPECT_EQ(v->unstable_features.size(), 1u);
    // The same empty object is an error for one record and a valid answer for the other: versions
    // are required, but a server may offer no TURN, which reads as an empty list of uris.
    EXPECT_FALSE(read_answer<Versions>(json::object()));
    auto none = read_answer<TurnServer>(json::object());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->uris.empty());
}

// error_from_answer turns a status and a raw body into an error, and uia_challenge then looks in
// that error for a user-interactive authentication challenge. The challenge arrives as a 401, so
// it travels the error path although the caller is expected to answer it and try again.
TEST(Uia, ChallengeIsReadFromA401) {
    auto e = error_from_answer(
        401,
        R"({"session":"S1","flows":[{"stages":["m.login.password"]},{"stages":["m.login.sso"]}],"params":{},"completed":[]})");
    auto c = uia_challenge(e);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->session, "S1");
    ASSERT_EQ(c->flows.size(), 2u);
    // Each flow is reduced to its list of stage names. The flows are alternatives, and completing
    // one of them is enough.
    EXPECT_EQ(c->flows[0], std::vector<std::string>{"m.login.password"});

    // A wrong password answers the challenge again, with M_FORBIDDEN.
    auto wrong = error_from_answer(
        401, R"({"errcode":"M_FORBIDDEN","error":"Invalid password","session":"S1","flows":[]})");
    // Both readings must hold at once: the challenge gives the session for another try, and the
    // error code tells the caller that the last try was refused.
    EXPECT_TRUE(uia_challenge(wrong));
    EXPECT_TRUE(wrong.is("M_FORBIDDEN"));

    EXPECT_FALSE(uia_challenge(error_from_answer(401, R"({"flows":[]})")));  // no session
    EXPECT_FALSE(uia_challenge(error_from_answer(403, R"({"session":"S","flows":[]})")));
    // An ordinary 401 for an unknown token has neither session nor flows, so it must not be taken
    // for a request to authenticate again. The line before shows that the status counts too: the
    // same fields under 403 are no challenge.
    EXPECT_FALSE(uia_challenge(error_from_answer(401, R"({"errcode":"M_UNKNOWN_TOKEN"})")));
}

TEST(Uia, PasswordStage) {
    // The session ties this stage to the challenge it answers. The parentheses around the expected
    // value are needed because the macro would otherwise split its arguments at the commas inside
    // the braces.
    EXPECT_EQ(password_auth("alice", "pw", "S1"),
              (json{{"type", "m.login.password"},
                    {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                    {"password", "pw"},
                    {"session", "S1"}}));
}

TEST(TxnIds, AreUnique) {
    std::set<std::string> seen;
    // insert() returns false in second for an id already seen, so a repeat fails at once.
    // Uniqueness matters because a homeserver takes a repeated transaction id from the same device
    // as a retry and does not send a second event.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(make_txn_id()).second);
}

// Converts records to JSON and back. Whole objects are compared on the way out, so an unset field
// written as null would fail just as a misnamed key would.
TEST(JsonForms, RecordsRoundTripAndLeaveAbsentFieldsOut) {
    TurnServer turn{"u", "p", {"turn:127.0.0.1:3478?transport=udp"}, 86400};
    EXPECT_EQ(json(turn), (json{{"username", "u"},
                                {"password", "p"},
                                {"uris", {"turn:127.0.0.1:3478?transport=udp"}},
                                {"ttl", 86400}}));
    auto turn_back = json(turn).get<TurnServer>();
    EXPECT_EQ(turn_back.uris, turn.uris);
    EXPECT_EQ(turn_back.ttl, 86400);

    // An unset limit gives an empty object, which keeps "the server named no limit" apart from a
    // limit of zero.
    EXPECT_EQ(json(MediaConfig{}), json::object());
    EXPECT_EQ(json(MediaConfig{52428800}), (json{{"m.upload.size", 52428800}}));
    // The JSON library compares numbers by value, so 52428800.0 would pass the check above. This
    // one makes sure that the number is stored as an integer, which opt_int insists on when
    // reading.
    EXPECT_TRUE(json(MediaConfig{52428800})["m.upload.size"].is_number_integer());

    // The third member is unset and must leave no key behind, so three keys are expected from four
    // members.
    Device device{"DEV", "Laptop", std::nullopt, 1700000000000};
    EXPECT_EQ(json(device),
              (json{{"device_id", "DEV"}, {"display_name", "Laptop"}, {"last_seen_ts", 1700000000000}}));
    auto device_back = json(device).get<Device>();
    EXPECT_EQ(device_back.display_name, "Laptop");
    EXPECT_EQ(device_back.last_seen_ts, 1700000000000);

    // The unset second member adds no key, and the Cyrillic name goes through unchanged as UTF-8.
    EXPECT_EQ(json(Profile{"Иван", std::nullopt}), (json{{"displayname", "Иван"}}));
    OpenIdToken token{"tok", "Bearer", "localhost", 3600};
    auto token_back = json(token).get<OpenIdToken>();
    EXPECT_EQ(token_back.matrix_server_name, "localhost");
    EXPECT_EQ(token_back.expires_in, 3600);
}

// The test programs check the JSON library's preconditions whatever NDEBUG says: a key read with [] on a
// const json that lacks it stops the program with a message instead of reading past the object.
TEST(JsonChecks, AMissingKeyOfAConstJsonStopsTheTestProgram) {
    // In this style gtest starts the test program anew for the death check instead of only
    // forking, so threads already running in this process can't upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The const matters: on a json that is not const, [] with an absent key inserts a null and
    // carries on.
    const json answer = {{"chunk", json::array()}};
    // Reading a key that exists works, so the stop below comes from the missing key and not from
    // [] itself.
    EXPECT_EQ(answer["chunk"], json::array());
    // The statement runs in a child process, whose error output must match the text. The cast
    // discards the result, which is of no interest here.
    EXPECT_DEATH(static_cast<void>(answer["next_batch"].is_string()), "JSON check failed");
}
