// The typed calls against the real test homeserver: success shapes, error shapes, sessions, devices.
#include <atomic>

#include "drelt/matrix/api/keys.hpp"
#include "drelt/matrix/api/media.hpp"
#include "drelt/testsupport/http.hpp"
#include "local_server.hpp"
#include "synapse_fixture.hpp"

using namespace drelt::matrix;
using namespace drelt::matrix::testing;
using api::json;

namespace {

// One row of the error table. The call is kept as a function, so it runs inside the loop under the
// row's own trace.
struct ErrorShape {
    std::string name;
    std::function<MxResult<json>()> run;
    ErrorKind kind;
    std::string errcode;
    long status;
};

// Brings calls with different result types to one type for the table. A success loses its value
// and becomes an empty object, which is enough because the rows expect errors.
template <typename T>
MxResult<json> as_json(MxResult<T> r) {
    if (!r) return drelt::fail(r.error());
    return json::object();
}

}  // namespace

class MatrixApi : public SynapseTest {};

// Runs a table of failing calls and checks how each failure is reported: kind, error code, HTTP
// status and text.
TEST_F(MatrixApi, ErrorShapes) {
    // Registered apart from the sign-in because the account's password is needed later, for the
    // wrong-password row and for the leak check.
    auto owner_account = ts::register_user("owner");
    auto owner = signed_in(owner_account);
    auto guest = new_user("guest");
    auto room = create_room(*owner, {.preset = "private_chat", .invite = {own_id(*guest)}});
    // The guest has to be a member, so that the refusals below come from missing power and not
    // from being outside the room.
    ASSERT_TRUE(call(*guest, api::Join{room}));
    int closed_port;
    {
        // The server lives only in this block. Once it is destroyed its port has no listener,
        // which the last row relies on.
        LocalServer gone([](const SeenRequest&) { return Reply{}; });
        // The last colon is taken because the scheme has one too.
        closed_port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    auto nowhere = fresh_client("http://127.0.0.1:" + std::to_string(closed_port));

    // The functions capture by reference, so the table must not outlive the accounts, the room and
    // the clients above.
    std::vector<ErrorShape> table = {
        {"wrong password",
         [&] {
             return as_json(rt.run(fresh_client()->login_password(owner_account.localpart, "wrong", "x")));
         },
         ErrorKind::Matrix, "M_FORBIDDEN", 403},
        {"unknown user",
         [&] { return as_json(rt.run(fresh_client()->login_password("nobody-here", "pw", "x"))); },
         ErrorKind::Matrix, "M_FORBIDDEN", 403},
        {"bad login token", [&] { return as_json(rt.run(fresh_client()->login_token("not-a-token", "x"))); },
         ErrorKind::Matrix, "M_FORBIDDEN", 403},
        {"missing power for state",
         [&] {
             return as_json(call(*guest, api::SendState{room, "m.room.topic", "", {{"topic", "mine"}}}));
         },
         ErrorKind::Matrix, "M_FORBIDDEN", 403},
        {"absent state",
         [&] {
             return call(*owner, api::GetState{room, "m.room.topic", ""});
         },
         ErrorKind::Matrix, "M_NOT_FOUND", 404},
        {"absent account data",
         [&] {
             return call(*owner, api::GetAccountData{own_id(*owner), "ru.dastrin.drelt.absent"});
         },
         ErrorKind::Matrix, "M_NOT_FOUND", 404},
        {"absent room account data",
         [&] {
             return call(*owner, api::GetRoomAccountData{own_id(*owner), room, "ru.dastrin.drelt.absent"});
         },
         ErrorKind::Matrix, "M_NOT_FOUND", 404},
        // Synapse says M_UNKNOWN here; not_found() still tells it apart.
        {"unknown profile",
         [&] { return as_json(call(*owner, api::GetProfile{"@nobody-at-all:localhost"})); },
         ErrorKind::Matrix, "M_UNKNOWN", 404},
        // The test server lets groups into its directory, but only a moderator may put a room there.
        {"directory publication by a plain member",
         [&] {
             return as_json(call(*guest, api::SetRoomVisibility{room, "public"}));
         },
         ErrorKind::Matrix, "M_FORBIDDEN", 403},
        {"absent alias", [&] { return as_json(call(*owner, api::GetAlias{"#absent-alias-xyz:localhost"})); },
         ErrorKind::Matrix, "M_NOT_FOUND", 404},
        {"absent event",
         [&] {
             return call(*owner, api::GetEvent{room, "$doesnotexist"});
         },
         ErrorKind::Matrix, "M_NOT_FOUND", 404},
        {"no key backup", [&] { return as_json(call(*owner, api::GetBackupVersion{})); }, ErrorKind::Matrix,
         "M_NOT_FOUND", 404},
        {"nothing listening", [&] { return as_json(rt.run(nowhere->send(api::GetVersions{}))); },
         ErrorKind::Transport, "", 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        // A call that succeeds has no error to look at, so the test stops here.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().describe();
        EXPECT_EQ(r.error().errcode, c.errcode);
        // The transport row expects status 0 and an empty code, since no HTTP answer ever came.
        EXPECT_EQ(r.error().status, c.status);
        if (c.kind == ErrorKind::Matrix) {
            EXPECT_FALSE(r.error().message.empty()) << "the server's error text is kept";
        }
        // Checked both ways: the 404 rows must answer true, the 403 rows and the one without a
        // connection false.
        EXPECT_EQ(r.error().not_found(), c.status == 404);
        // No error text carries a password or token of the accounts in play.
        EXPECT_EQ(r.error().describe().find(owner_account.password), std::string::npos);
        EXPECT_EQ(r.error().describe().find(owner->session()->access_token), std::string::npos);
    }
}

// Follows one session from a request without login through to the end of its token.
TEST_F(MatrixApi, VersionsLoginWhoamiLogout) {
    auto account = ts::register_user("login");
    auto client = fresh_client();
    auto versions = rt.run(client->send(api::GetVersions{}));
    ASSERT_TRUE(versions);
    EXPECT_TRUE(versions->supports("v1.11"));

    // A full id with the server part is accepted as the m.id.user identifier too.
    auto login = rt.run(client->login_password(account.user_id, account.password, "Дрелт · компьютер"));
    ASSERT_TRUE(login) << login.error().describe();
    EXPECT_EQ(login->user_id, account.user_id);
    EXPECT_FALSE(login->device_id.empty());
    EXPECT_FALSE(login->refresh_token);
    // The client stores the session by itself; the caller does not have to pass the login result
    // back.
    EXPECT_EQ(client->session()->device_id, login->device_id);
    EXPECT_EQ(client->server_name(), "localhost");

    auto who = call(*client, api::Whoami{});
    ASSERT_TRUE(who);
    EXPECT_EQ(who->user_id, account.user_id);
    // The server must name the same device that the login returned, so the token is tied to that
    // device.
    EXPECT_EQ(who->device_id, login->device_id);

    auto device = call(*client, api::GetDevice{login->device_id});
    ASSERT_TRUE(device);
    EXPECT_EQ(device->display_name, "Дрелт · компьютер");

    // Copied before the logout, which clears the client's session.
    auto token = client->session()->access_token;
    ASSERT_TRUE(rt.run(client->logout()));
    EXPECT_FALSE(client->session());
    // The old token is dead on the server.
    auto old = Client::restore(rt.executor(), {.homeserver = ts::homeserver()},
                               Session{account.user_id, login->device_id, token});
    // Restoring with the dead token is taken to succeed; the refusal is expected from the first
    // call to the server.
    auto refused = call(*old.value(), api::Whoami{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is("M_UNKNOWN_TOKEN"));
}

// A session written to JSON and read back has to be good enough for a second client to act as the
// same user.
TEST_F(MatrixApi, RestoredSessionWorksAndRoundTripsThroughItsJson) {
    auto client = new_user("restore");
    auto stored = session_to_json(*client->session());
    auto session = session_from_json(stored);
    ASSERT_TRUE(session);
    auto restored = Client::restore(rt.executor(), {.homeserver = ts::homeserver()}, *session);
    ASSERT_TRUE(restored);
    auto who = call(*restored.value(), api::Whoami{});
    ASSERT_TRUE(who) << who.error().describe();
    EXPECT_EQ(who->user_id, session->user_id);
}

TEST_F(MatrixApi, AccountDataGlobalAndPerRoom) {
    auto client = new_user("ad");
    auto me = own_id(*client);
    auto room = create_room(*client);
    // Mixes a list, a negative integer and a fraction, to see that each comes back from the server
    // as it was sent.
    json content = {{"rooms", {room}}, {"n", -5}, {"f", 1.5}};
    ASSERT_TRUE(call(*client, api::SetAccountData{me, "ru.dastrin.drelt.muted", content}));
    auto back = call(*client, api::GetAccountData{me, "ru.dastrin.drelt.muted"});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, content);
    // Needed beside the comparison above, because the JSON library holds -5 and -5.0 equal; only
    // the type checks show that an integer stayed an integer.
    EXPECT_TRUE((*back)["n"].is_number_integer());
    EXPECT_TRUE((*back)["f"].is_number_float());

    ASSERT_TRUE(call(*client, api::SetRoomAccountData{me, room, "m.tag.test", {{"x", true}}}));
    auto room_back = call(*client, api::GetRoomAccountData{me, room, "m.tag.test"});
    ASSERT_TRUE(room_back);
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*room_back, (json{{"x", true}}));
}

TEST_F(MatrixApi, ProfileNameAndAvatar) {
    auto client = new_user("prof");
    auto me = own_id(*client);
    ASSERT_TRUE(call(*client, api::SetDisplayName{me, "Иван Петров"}));
    // No such file is uploaded in this test: the server stores the address without looking for the
    // media.
    ASSERT_TRUE(call(*client, api::SetAvatarUrl{me, "mxc://localhost/abcdef"}));
    auto profile = call(*client, api::GetProfile{me});
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->displayname, "Иван Петров");
    EXPECT_EQ(profile->avatar_url, "mxc://localhost/abcdef");
}

// Takes one room from creation to being forgotten. The steps build on each other: the membership,
// the sent event ids and the power levels of earlier steps are used by later ones.
TEST_F(MatrixApi, RoomLifecycleStateSendRedactHistory) {
    auto owner = new_user("room");
    auto member = new_user("member");
    auto owner_id = own_id(*owner);
    auto member_id = own_id(*member);
    // Each option set here is read back below, apart from the preset and the visibility.
    api::CreateRoom options{
        .name = "Семья",
        .topic = "Наш чат",
        .preset = "private_chat",
        .visibility = "private",
        .invite = {member_id},
        .is_direct = true,
        .initial_state = {{"m.room.guest_access", "", {{"guest_access", "forbidden"}}}},
        .power_level_content_override = json{{"events", {{"org.matrix.msc3401.call.member", 0}}}}};
    auto room = create_room(*owner, options);
    ASSERT_TRUE(RoomId::parse(room));

    auto name = call(*owner, api::GetState{room, "m.room.name", ""});
    ASSERT_TRUE(name);
    EXPECT_EQ((*name)["name"], "Семья");
    // With the Event format the answer is the whole event, so the sender is there and the content
    // sits one level down. The calls without it return the content alone.
    auto topic_event = call(*owner, api::GetState{room, "m.room.topic", "", api::GetState::Format::Event});
    ASSERT_TRUE(topic_event) << topic_event.error().describe();
    EXPECT_EQ((*topic_event)["content"]["topic"], "Наш чат");
    EXPECT_EQ((*topic_event)["sender"], owner_id);
    auto levels = call(*owner, api::GetState{room, "m.room.power_levels", ""});
    ASSERT_TRUE(levels);
    // This level lets the plain member send the call state further down. Without the override a
    // state event would need the room's default for state, normally 50, and an ordinary member has
    // 0.
    EXPECT_EQ((*levels)["events"]["org.matrix.msc3401.call.member"], 0);
    auto guest = call(*owner, api::GetState{room, "m.room.guest_access", ""});
    ASSERT_TRUE(guest);
    EXPECT_EQ((*guest)["guest_access"], "forbidden");
    auto invite = call(*owner, api::GetState{room, "m.room.member", member_id});
    ASSERT_TRUE(invite);
    EXPECT_EQ((*invite)["membership"], "invite");
    // The flag given at creation ends up in the invite itself, where the invited client can see
    // that the chat is direct.
    EXPECT_EQ((*invite)["is_direct"], true);

    auto joined = call(*member, api::Join{room});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->room_id, room);

    // State with any state key, here one naming the member's device.
    std::string key = "_" + member_id + "_DEVICE_m.call";
    auto state = call(
        *member, api::SendState{room, "org.matrix.msc3401.call.member", key, {{"application", "m.call"}}});
    ASSERT_TRUE(state) << state.error().describe();
    EXPECT_EQ(state->event_id.front(), '$');
    auto all_state = call(*owner, api::GetAllState{room});
    ASSERT_TRUE(all_state);
    // The whole room state is searched by key, since the list has no order to count on.
    EXPECT_TRUE(std::any_of(all_state->begin(), all_state->end(),
                            [&](const json& e) { return e.value("state_key", "") == key; }));

    // The ids are used by position below: sent[1] is read and marked as read, sent[2] is redacted.
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        auto msg =
            call(*owner, api::SendMessage{room,
                                          "m.room.message",
                                          api::make_txn_id(),
                                          {{"msgtype", "m.text"}, {"body", "привет " + std::to_string(i)}}});
        ASSERT_TRUE(msg) << msg.error().describe();
        sent.push_back(msg->event_id);
    }
    // The same transaction id sends once.
    auto txn = api::make_txn_id();
    auto first = call(
        *owner, api::SendMessage{room, "m.room.message", txn, {{"msgtype", "m.text"}, {"body", "once"}}});
    auto again = call(
        *owner, api::SendMessage{room, "m.room.message", txn, {{"msgtype", "m.text"}, {"body", "once"}}});
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->event_id, again->event_id);

    auto event = call(*member, api::GetEvent{room, sent[1]});
    ASSERT_TRUE(event);
    // The loop counts from zero, so the second message has the text ending in 1.
    EXPECT_EQ((*event)["content"]["body"], "привет 1");

    auto redaction = call(*owner, api::Redact{room, sent[2], api::make_txn_id(), "ошибка"});
    ASSERT_TRUE(redaction) << redaction.error().describe();
    // A redacted event can still be fetched by its id; it has only lost its body.
    auto redacted = call(*owner, api::GetEvent{room, sent[2]});
    ASSERT_TRUE(redacted);
    EXPECT_FALSE((*redacted)["content"].contains("body"));

    // Without a start token and going backwards, the page begins at the newest event. Five events
    // were sent since the call state, counting the redaction, so three of them leave older ones
    // behind and an end token must come.
    auto page = call(*member, api::Messages{room, std::nullopt, std::nullopt, 'b', 3, std::nullopt});
    ASSERT_TRUE(page) << page.error().describe();
    ASSERT_EQ(page->chunk.size(), 3u);
    EXPECT_TRUE(page->end.has_value());
    // Goes on from where the first page ended. The limit of 100 is well above what this room
    // holds, so the page reaches the beginning.
    auto older = call(*member, api::Messages{room, page->end, std::nullopt, 'b', 100, std::nullopt});
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->chunk.empty());
    // Backwards order puts the oldest event last, and the first event of a room is its creation.
    EXPECT_EQ(older->chunk.back()["type"], "m.room.create");

    auto members = call(*owner, api::Members{room});
    ASSERT_TRUE(members);
    // The owner and the invited member, both joined by now.
    EXPECT_EQ(members->chunk.size(), 2u);
    auto joined_members = call(*owner, api::JoinedMembers{room});
    ASSERT_TRUE(joined_members);
    EXPECT_EQ(joined_members->joined.count(member_id), 1u);
    auto rooms = call(*member, api::JoinedRooms{});
    ASSERT_TRUE(rooms);
    EXPECT_NE(std::find(rooms->joined_rooms.begin(), rooms->joined_rooms.end(), room),
              rooms->joined_rooms.end());

    EXPECT_TRUE(call(*member, api::SendReceipt{room, "m.read", sent[1], "main"}));
    EXPECT_TRUE(call(*member, api::SendReceipt{room, "m.read.private", sent[1]}));
    EXPECT_TRUE(call(*member, api::SetReadMarkers{room, sent[1], sent[1], std::nullopt}));
    // The fully-read marker is kept as the user's account data for the room, so it is read from
    // there and not from the receipts.
    auto marker = call(*member, api::GetRoomAccountData{member_id, room, "m.fully_read"});
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["event_id"], sent[1]);

    ASSERT_TRUE(call(*owner, api::Kick{room, member_id, "пока"}));
    auto kicked = call(*owner, api::GetState{room, "m.room.member", member_id});
    ASSERT_TRUE(kicked);
    // Matrix has no membership of its own for a kick: it is a "leave" set by someone else.
    EXPECT_EQ((*kicked)["membership"], "leave");
    // The room is private, so the kicked member needs a new invite before joining again.
    ASSERT_TRUE(call(*owner, api::Invite{room, member_id}));
    ASSERT_TRUE(call(*member, api::Join{room}));
    // Leaving has to come before forgetting, because a room cannot be forgotten while the user is
    // still in it.
    ASSERT_TRUE(call(*member, api::Leave{room}));
    ASSERT_TRUE(call(*member, api::Forget{room}));
}

// Gives a room an alias, looks it up in both directions, tries to take it for another room and
// removes it.
TEST_F(MatrixApi, DirectoryAliasAndVisibility) {
    auto client = new_user("dir");
    auto room = create_room(*client, {.preset = "public_chat"});
    // A fresh name for each run, so an alias left on the server by an earlier run cannot get in
    // the way.
    std::string alias = "#" + ts::unique_name("grp") + ":localhost";
    ASSERT_TRUE(call(*client, api::SetAlias{alias, room}));
    auto found = call(*client, api::GetAlias{alias});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->room_id, room);
    EXPECT_EQ(found->servers, std::vector<std::string>{"localhost"});
    auto aliases = call(*client, api::GetRoomAliases{room});
    ASSERT_TRUE(aliases);
    // Compared as a whole list, so an extra alias on the new room would fail the test too.
    EXPECT_EQ(aliases->aliases, std::vector<std::string>{alias});
    // Taking an alias that is in use is refused.
    auto other = create_room(*client);
    // It has to be a second room, so that the refusal is about two rooms wanting one alias.
    auto taken = call(*client, api::SetAlias{alias, other});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().status, 409);
    ASSERT_TRUE(call(*client, api::DeleteAlias{alias}));
    // After the delete the lookup must fail; the room itself still exists and is used below.
    auto gone = call(*client, api::GetAlias{alias});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is("M_NOT_FOUND"));

    // This server's publication rules refuse "public" (see the error shapes); "private" is always allowed.
    ASSERT_TRUE(call(*client, api::SetRoomVisibility{room, "private"}));
    auto visibility = call(*client, api::GetRoomVisibility{room});
    ASSERT_TRUE(visibility);
    EXPECT_EQ(visibility->visibility, "private");
}

// Collects small calls that have little in common except that each needs just one signed-in user.
TEST_F(MatrixApi, PresenceOpenIdTurnMediaConfig) {
    auto client = new_user("misc");
    auto me = own_id(*client);
    ASSERT_TRUE(call(*client, api::SetPresence{me, "online", "на связи"}));
    auto presence = call(*client, api::GetPresence{me});
    ASSERT_TRUE(presence) << presence.error().describe();
    EXPECT_EQ(presence->presence, "online");
    EXPECT_EQ(presence->status_msg, "на связи");

    auto openid = call(*client, api::RequestOpenIdToken{me});
    ASSERT_TRUE(openid);
    EXPECT_EQ(openid->token_type, "Bearer");
    EXPECT_EQ(openid->matrix_server_name, "localhost");
    // Only the sign is checked, because the lifetime is the server's choice.
    EXPECT_GT(openid->expires_in, 0);

    // The test server hands out TURN credentials for its configured addresses (tests/env/synapse.sh).
    auto turn = call(*client, api::GetTurnServer{});
    ASSERT_TRUE(turn) << turn.error().describe();
    // The order of the addresses is checked too. The parentheses are there for the comma inside
    // the braces.
    EXPECT_EQ(turn->uris, (std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp",
                                                     "turn:127.0.0.1:3478?transport=tcp"}));
    EXPECT_FALSE(turn->username.empty());
    EXPECT_FALSE(turn->password.empty());
    EXPECT_GT(turn->ttl, 0);

    auto config = call(*client, api::GetMediaConfig{});
    ASSERT_TRUE(config) << config.error().describe();
    // A server that names no limit counts as 0 here and fails the check.
    EXPECT_GT(config->upload_size.value_or(0), 0);
}

// One account signs in twice and the first session deletes the device of the second, first without
// a password, then with a wrong one, then with the right one.
TEST_F(MatrixApi, DeleteDevicesAsksForThePasswordAndEndsTheOtherSession) {
    auto account = ts::register_user("dev");
    auto here = signed_in(account);
    auto there = signed_in(account);
    auto there_device = there->session()->device_id;
    // Subscribed while the session is still alive, so the change that ends it cannot be missed.
    auto there_changes = there->subscribe_session_changes();

    auto devices = call(*here, api::GetDevices{});
    ASSERT_TRUE(devices);
    // The two sign-ins give at least two devices; registering the account may have left one more.
    EXPECT_GE(devices->devices.size(), 2u);

    // The raw first step: 401 with a session and the password flow.
    auto first = call(*here, api::DeleteDevices{{there_device}});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().status, 401);
    // The 401 here is a question and not a final refusal: its body lists the ways to confirm the
    // request, and uia_challenge() reads them out of the error.
    auto challenge = api::uia_challenge(first.error());
    ASSERT_TRUE(challenge);
    EXPECT_FALSE(challenge->session.empty());
    // Looks for a flow whose only stage is the password, since a flow that needs further stages
    // could not be finished with a password alone.
    EXPECT_TRUE(std::any_of(challenge->flows.begin(), challenge->flows.end(),
                            [](const auto& f) { return f == std::vector<std::string>{"m.login.password"}; }));

    // A wrong password answers another challenge, with M_FORBIDDEN.
    auto wrong = rt.run(here->delete_devices({there_device}, "not-the-password"));
    ASSERT_FALSE(wrong);
    // Tells a failure after the password went out from one that came before it was used.
    EXPECT_TRUE(wrong.error().password_sent);
    EXPECT_EQ(wrong.error().error.status, 401);
    // The answer is a challenge again, so the caller can ask for the password once more.
    EXPECT_TRUE(api::uia_challenge(wrong.error().error));
    EXPECT_TRUE(wrong.error().error.is("M_FORBIDDEN"));
    EXPECT_EQ(wrong.error().error.describe().find("not-the-password"), std::string::npos);

    auto done = rt.run(here->delete_devices({there_device}, account.password));
    ASSERT_TRUE(done) << done.error().error.describe();
    // Shows that the password was really needed, so a caller can tell this from a deletion that
    // went through without it.
    EXPECT_TRUE(done->password_asked);

    // The deleted device's session ends for good and says so on its broadcast.
    auto refused = call(*there, api::Whoami{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is("M_UNKNOWN_TOKEN"));
    EXPECT_FALSE(refused.error().soft_logout);
    // try_next() reads what has already been announced, so the refused call above must have put
    // the change there by now.
    EXPECT_EQ(there_changes.try_next(), (SessionChange{SessionChange::Kind::UnknownToken, false}));
    // This session is untouched.
    EXPECT_TRUE(call(*here, api::Whoami{}));
}

// Renames the session's own device and reads the new name back from the server.
TEST_F(MatrixApi, DeviceDisplayNameCanBeChanged) {
    auto client = new_user("devname");
    auto id = client->session()->device_id;
    ASSERT_TRUE(call(*client, api::UpdateDevice{id, "Рабочий"}));
    auto device = call(*client, api::GetDevice{id});
    ASSERT_TRUE(device);
    EXPECT_EQ(device->display_name, "Рабочий");
    // The device has just made requests, so the server must know when it was last seen.
    EXPECT_TRUE(device->last_seen_ts.has_value());
}

// Goes through the encryption calls with two users: one publishes keys, the other finds and claims
// them and sends to the device, and then a key backup is created, filled and deleted.
TEST_F(MatrixApi, KeysToDeviceAndBackup) {
    auto alice = new_user("keys");
    auto bob = new_user("keysb");
    auto alice_id = own_id(*alice);
    // Device keys are stored under user and device, so this id is needed in the upload and in each
    // lookup below.
    auto alice_device = alice->session()->device_id;
    // The server stores keys as given; the signatures are the crypto layer's business.
    json device_keys = {{"user_id", alice_id},
                        {"device_id", alice_device},
                        {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                        {"keys",
                         {{"curve25519:" + alice_device, "3C5BFWi2Y8MaVvjM8M22DBmh24PmgR0nPvJOIArzgyI"},
                          {"ed25519:" + alice_device, "lEuiRJBit0IG6nUf5pUzWTUEsRVVe/HJkoKuEww9ULI"}}},
                        {"signatures", json::object()}};
    // The name of a one-time key is its algorithm and its own id with a colon between; the claim
    // below asks by algorithm and gets the full name back.
    json one_time = {
        {"signed_curve25519:AAAAAQ",
         {{"key", "zKbLg+NrIjpnagy+pIY6uPL4ZwEG2v+8F9lmgsnlZzs"}, {"signatures", json::object()}}}};
    auto uploaded = call(*alice, api::KeysUpload{device_keys, one_time, std::nullopt});
    ASSERT_TRUE(uploaded) << uploaded.error().describe();
    // The account is new, so the one key just sent is the whole count.
    EXPECT_EQ(uploaded->one_time_key_counts["signed_curve25519"], 1);

    auto query = call(*bob, api::KeysQuery{{{alice_id, {}}}, std::nullopt});
    ASSERT_TRUE(query) << query.error().describe();
    const json& got = query->device_keys[alice_id][alice_device];
    // Only the keys are compared, because the server adds an "unsigned" part to what was uploaded.
    EXPECT_EQ(got["keys"], device_keys["keys"]);
    // The upload had no such name: the server takes it from the device itself.
    EXPECT_EQ(got["unsigned"]["device_display_name"], "drelt test");

    auto claimed =
        call(*bob, api::KeysClaim{{{alice_id, {{alice_device, "signed_curve25519"}}}}, std::nullopt});
    ASSERT_TRUE(claimed);
    // Exactly one key was uploaded, so the claim can only return that one.
    EXPECT_TRUE(claimed->one_time_keys[alice_id][alice_device].contains("signed_curve25519:AAAAAQ"));

    // With no waiting time the server answers at once. This sync is made for its token, which
    // marks the point before the message is sent.
    auto sync = call(*alice, api::Sync{.timeout_ms = 0});
    ASSERT_TRUE(sync) << sync.error().describe();
    std::string since = (*sync)["next_batch"];
    // The same token at both ends gives an empty span, so only the success of the call is checked.
    auto changes = call(*alice, api::KeysChanges{since, since});
    ASSERT_TRUE(changes) << changes.error().describe();

    // An empty upload is valid and shows that the request and its answer have the right form.
    auto signatures = call(*alice, api::SignaturesUpload{});
    ASSERT_TRUE(signatures) << signatures.error().describe();

    // The content is addressed by user and then by device, so it reaches this one device only.
    auto to_device = call(
        *bob, api::SendToDevice{
                  "ru.dastrin.drelt.ping", api::make_txn_id(), {{alice_id, {{alice_device, {{"n", 1}}}}}}});
    ASSERT_TRUE(to_device) << to_device.error().describe();
    // Starts from the token taken before the send, so the message has to be in this answer. The
    // server may hold the request for up to five seconds if it has not arrived yet.
    auto delivered = call(*alice, api::Sync{.since = since, .timeout_ms = 5000});
    ASSERT_TRUE(delivered);
    const json& events = (*delivered)["to_device"]["events"];
    // Stops the test before the first element of an empty list is read.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["type"], "ru.dastrin.drelt.ping");

    json auth_data = {{"public_key", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo"},
                      {"signatures", json::object()}};
    auto created =
        call(*alice, api::CreateBackupVersion{"m.megolm_backup.v1.curve25519-aes-sha2", auth_data});
    ASSERT_TRUE(created) << created.error().describe();
    auto current = call(*alice, api::GetBackupVersion{});
    ASSERT_TRUE(current);
    // The server chooses the version, so it is compared with the one from the creation and not
    // with a fixed number.
    EXPECT_EQ(current->version, created->version);
    EXPECT_EQ(current->auth_data["public_key"], auth_data["public_key"]);

    // This room was never created: the backup files keys under the id it is given and does not ask
    // for membership.
    std::string room = "!backup:localhost";
    json session_data = {{"first_message_index", 0},
                         {"forwarded_count", 0},
                         {"is_verified", false},
                         {"session_data", {{"ephemeral", "e"}, {"ciphertext", "c"}, {"mac", "m"}}}};
    auto put =
        call(*alice, api::PutRoomKeys{created->version, {{room, {{"sessions", {{"sess1", session_data}}}}}}});
    ASSERT_TRUE(put) << put.error().describe();
    // The number of keys in the backup after the upload, and this is the first.
    EXPECT_EQ(put->count, 1);
    // With a session id the answer is that one key's record, not the map of rooms and sessions
    // that was uploaded.
    auto one = call(*alice, api::GetRoomKeys{created->version, room, "sess1"});
    ASSERT_TRUE(one) << one.error().describe();
    EXPECT_EQ((*one)["session_data"], session_data["session_data"]);
    ASSERT_TRUE(call(*alice, api::DeleteBackupVersion{created->version}));
}

TEST_F(MatrixApi, RateLimitFromOneProxiedRoute) {
    // One route of a small proxy answers M_LIMIT_EXCEEDED twice; everything else goes to the real server.
    std::atomic<int> limited{0};
    const std::string upstream = ts::homeserver();
    // Requests that are not limited go on to the real server with their method, body and token, so
    // the account and its login are real.
    LocalServer proxy([&](const SeenRequest& r) {
        // The counter moves only for whoami, because the path is tested first. It reads 0 and 1
        // for the two refused calls, and from 2 on calls pass.
        if (r.target == "/_matrix/client/v3/account/whoami" && limited++ < 2)
            return matrix_error(429, "M_LIMIT_EXCEEDED", "Too Many Requests", R"("retry_after_ms":100)");
        std::string token;
        // Drops the seven characters of "Bearer " in front of the token. A login has no such
        // header and is passed on with an empty token.
        if (auto it = r.headers.find("authorization"); it != r.headers.end()) token = it->second.substr(7);
        auto answer = ts::http(upstream + r.target, {.method = r.method, .body = r.body, .token = token});
        return Reply{static_cast<int>(answer.status), {{"Content-Type", "application/json"}}, answer.body};
    });
    auto account = ts::register_user("limit");
    auto client =
        Client::create(rt.executor(), {.homeserver = proxy.url(), .rate_limit = {.max_retries = 0}}).value();
    ASSERT_TRUE(rt.run(client->login_password(account.localpart, account.password, "x")));

    auto refused = call(*client, api::Whoami{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is("M_LIMIT_EXCEEDED"));
    EXPECT_EQ(refused.error().status, 429);
    // The wait comes from the extra field that the proxy put into the error body.
    EXPECT_EQ(refused.error().retry_after_ms, 100);

    // Asked to wait it out, the client retries after retry_after_ms and gets through.
    auto patient =
        rt.run(client->send(api::Whoami{}, CallOptions{.rate_limit = RetryPolicy{.max_retries = 2}}));
    ASSERT_TRUE(patient) << patient.error().describe();
    EXPECT_EQ(patient->user_id, account.user_id);
    // One refused call for the first client request, then one refused and one successful for the
    // patient one. More would mean needless retries.
    EXPECT_EQ(limited, 3);
}

TEST_F(MatrixApi, RateLimitOfALowLimitServer) {
    const char* limited = std::getenv("DRELT_TEST_HS_LIMITED");
    // An empty variable counts as unset, so a run without this server skips the test and does not
    // fail.
    if (!limited || !*limited) GTEST_SKIP() << "no low-limit homeserver in this run";
    auto up = [&] {
        return ts::http(std::string(limited) + "/_matrix/client/versions", {.timeout_ms = 2000}).status ==
               200;
    };
    // The low-limit server is started on demand through the environment's control command.
    const char* control = std::getenv("DRELT_TEST_SYNAPSE");
    // The command runs only if the server does not answer yet, so one that is already running is
    // left alone.
    if (!up() && control && *control) {
        // The quotes keep a path with spaces in one piece, and the redirection keeps the command's
        // output out of the test log.
        std::string command = "'" + std::string(control) + "' --limited start >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Asked again after the start, since a finished command does not prove that the server
    // answers.
    if (!up()) GTEST_SKIP() << "the low-limit homeserver is not started";
    auto client = fresh_client(limited);
    std::optional<Error> limit;
    // Stops at the first limit and gives up after twelve tries. The name changes each time, so the
    // limit that is hit cannot be one counted for a single account.
    for (int i = 0; i < 12 && !limit; ++i) {
        auto r = rt.run(client->login_password("nobody-" + std::to_string(i), "wrong", "x"));
        // An ordinary refusal of the login is expected until then and just leads to the next try.
        if (!r && r.error().is("M_LIMIT_EXCEEDED")) limit = r.error();
    }
    ASSERT_TRUE(limit) << "the server never limited the failed logins";
    EXPECT_EQ(limit->status, 429);
    // A limit without a waiting time counts as 0 and fails, because a retry needs to know how long
    // to wait.
    EXPECT_GT(limit->retry_after_ms.value_or(0), 0);
}
