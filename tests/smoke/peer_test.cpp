// The second Matrix client works against the test homeserver, in plain and end-to-end encrypted rooms.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

using namespace drelt::testsupport;
using nlohmann::json;

namespace {

const std::string kClient = "/_matrix/client/v3";

// Incremental /sync of a user until `found` holds for one event of a room's section ("timeline" or
// "ephemeral"), or 30 s pass.
json sync_until(const Account& who, const std::string& room, const std::function<bool(const json&)>& found,
                const std::string& section = "timeline") {
    // Empty on the first round, which leaves out the since parameter and asks for a full snapshot.
    // An event that was sent before this call can therefore still be found. Later rounds pass the
    // last next_batch and get only what is newer.
    std::string since;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline is checked only between requests, and each request may be held by the server
    // for up to 2000 ms, so the whole wait can run slightly past 30 s.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string url = homeserver() + kClient + "/sync?timeout=2000";
        if (!since.empty()) url += "&since=" + url_escape(since);
        auto answer = http(url, {.token = who.access_token});
        // A bad status is recorded as a test failure here, while running out of time just returns
        // null. Callers must check the result with is_object() to notice a timeout.
        if (answer.status != 200) {
            ADD_FAILURE() << "sync answered " << answer.status << ": " << answer.body << answer.error;
            return nullptr;
        }
        auto body = answer.json();
        since = body.value("next_batch", "");
        // The non-const operator[] inserts null for a missing key, so a round with no news for
        // this room ends in a null value instead of an exception, and the is_array() test skips
        // it. This is why body is not const.
        auto events = body["rooms"]["join"][room][section]["events"];
        if (events.is_array())
            for (auto& e : events)
                if (found(e)) return e;
    }
    return nullptr;
}

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string and no error, so callers have to compare the result with content or a size they know.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Logs in by localpart and password; base picks the listener, plain or TLS. The answer is returned
// because some tests take user_id or access_token from it.
json login(Peer& peer, const Account& who, const std::string& base) {
    return peer.must({{"cmd", "login"}, {"homeserver", base}, {"user", who.localpart}, {"password", who.password}});
}

}  // namespace

TEST(Peer, MessageInAPlainRoomReachesTheInvitedUser) {
    auto alice = register_user("alice");
    auto bob = register_user("bob");
    Peer peer("alice");
    auto me = login(peer, alice, homeserver());
    EXPECT_EQ(me["user_id"], alice.user_id);

    auto room = peer.must({{"cmd", "create_room"}, {"name", "plain"}, {"invite", {bob.user_id}}})["room_id"].get<std::string>();
    auto joined = http(homeserver() + kClient + "/join/" + url_escape(room), {.method = "POST", .body = "{}", .token = bob.access_token});
    ASSERT_EQ(joined.status, 200) << joined.body;
    // Bob joined over plain HTTP, outside the peer, so the peer can learn of it only from the
    // server. The state_key picks out bob's membership event from alice's own.
    peer.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"}, {"state_key", bob.user_id},
               {"content", {{"membership", "join"}}}});

    auto sent = peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "hello from the peer"}});
    // Bob has not synced before, so the first snapshot may already hold the message. Matching on
    // the event id ties the result to this very send and not to an equal text.
    auto seen = sync_until(bob, room, [&](const json& e) { return e.value("event_id", "") == sent["event_id"]; });
    ASSERT_TRUE(seen.is_object()) << "bob's sync never showed the peer's message";
    EXPECT_EQ(seen["type"], "m.room.message");
    EXPECT_EQ(seen["sender"], alice.user_id);
    EXPECT_EQ(seen["content"]["body"], "hello from the peer");

    // Receipts reach the peer too (they carry no event id of their own).
    const std::string id = sent["event_id"];
    auto receipt = http(homeserver() + kClient + "/rooms/" + url_escape(room) + "/receipt/m.read/" + url_escape(id),
                        {.method = "POST", .body = "{}", .token = bob.access_token});
    ASSERT_EQ(receipt.status, 200) << receipt.body;
    // The expected content is nested by event id, then receipt type, then user id, which is how a
    // receipt names its event. The innermost object stays empty because the server picks the
    // timestamp.
    peer.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.receipt"},
               {"content", {{id, {{"m.read", {{bob.user_id, json::object()}}}}}}}});
}

TEST(Peer, EncryptedMessagesAndFilesTravelBothWaysAndAreOpaqueOnTheWire) {
    auto alice = register_user("alice");
    auto bob = register_user("bob");
    Peer a("alice"), b("bob");
    login(a, alice, homeserver_tls());  // over TLS, trusting the test CA
    login(b, bob, homeserver());

    auto room = a.must({{"cmd", "create_room"}, {"invite", {bob.user_id}}, {"encrypted", true}})["room_id"].get<std::string>();
    // The order matters: bob joins only after his client has seen the invite, and alice sends only
    // after her client has seen the join. A message encrypted earlier might not have its room key
    // shared with bob's device.
    b.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"}, {"state_key", bob.user_id},
            {"content", {{"membership", "invite"}}}});
    b.must({{"cmd", "join"}, {"room", room}});
    a.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"}, {"state_key", bob.user_id},
            {"content", {{"membership", "join"}}}});

    auto sent = a.must({{"cmd", "send_text"}, {"room", room}, {"body", "only for bob"}});
    // On the server this event id has the type m.room.encrypted, so asking for m.room.message
    // under the same id waits for the decrypted form.
    auto got = b.must({{"cmd", "wait_event"}, {"room", room}, {"event_id", sent["event_id"]}, {"type", "m.room.message"}});
    EXPECT_EQ(got["event"]["content"]["body"], "only for bob");
    EXPECT_EQ(got["event"]["encrypted"], true);

    // What the server stores is ciphertext.
    auto raw = http(homeserver() + kClient + "/rooms/" + url_escape(room) + "/event/" + url_escape(sent["event_id"]),
                    {.token = bob.access_token});
    ASSERT_EQ(raw.status, 200) << raw.body;
    EXPECT_EQ(raw.json()["type"], "m.room.encrypted");
    // Searches the whole raw answer and not just the content, so plaintext left in any other field
    // would fail too.
    EXPECT_EQ(raw.body.find("only for bob"), std::string::npos);

    // A file the other way: encrypted before upload, decrypted after download.
    const std::string path = state_dir() + "/" + unique_name("upload") + ".bin";
    // The text is 10 bytes and the loop adds each byte value once, 266 bytes in all. With zero
    // bytes, line ends and values above 127 present, any handling as text would change the file.
    std::string bytes = "file body\n";
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before b is told to read it.
    std::ofstream(path, std::ios::binary) << bytes;
    auto file = b.must({{"cmd", "send_file"}, {"room", room}, {"path", path}, {"mimetype", "application/octet-stream"}});
    ASSERT_TRUE(file["content"].contains("file")) << "a file in an encrypted room must be sent as an EncryptedFile";
    auto msg = a.must({{"cmd", "wait_event"}, {"room", room}, {"event_id", file["event_id"]}, {"type", "m.room.message"}});
    // The file description comes from the event alice decrypted, not from b's answer, so the key
    // and address needed for the download have really travelled through the room.
    auto encrypted_file = msg["event"]["content"]["file"];
    ASSERT_TRUE(encrypted_file.is_object()) << msg.dump();

    const std::string out = path + ".out";
    a.must({{"cmd", "download"}, {"file", encrypted_file}, {"path", out}});
    EXPECT_EQ(read_file(out), bytes);
    const std::string cipher = path + ".cipher";
    // Given only the mxc address and no key, this download fetches the stored bytes as they are.
    // Attachments use AES in counter mode, which keeps the length, so 266 bytes are expected
    // again. The size check also keeps an empty file from passing the inequality below.
    a.must({{"cmd", "download"}, {"mxc", encrypted_file["url"]}, {"path", cipher}});
    EXPECT_EQ(read_file(cipher).size(), bytes.size());
    EXPECT_NE(read_file(cipher), bytes) << "the upload must be ciphertext";
}

// As an account's first device: secret storage and a key backup under a recovery key, which then holds the
// room keys the device gets from others, a new one after each discard.
TEST(Peer, FirstDeviceBacksUpTheRoomKeysItReceives) {
    auto alice = register_user("alice");
    auto bob = register_user("bob");
    Peer a("alice"), b("bob");
    login(a, alice, homeserver());
    login(b, bob, homeserver());
    // Recovery is set up before the room exists, so the backup is already in place when the first
    // room key arrives.
    auto set_up = a.must({{"cmd", "bootstrap_recovery"}, {"password", alice.password}});
    EXPECT_FALSE(set_up["recovery_key"].get<std::string>().empty());
    EXPECT_FALSE(set_up["backup_version"].get<std::string>().empty());
    EXPECT_TRUE(http(homeserver() + kClient + "/user/" + url_escape(alice.user_id) + "/account_data/m.megolm_backup.v1",
                     {.token = alice.access_token})
                    .status == 200)
        << "the backup key is not in secret storage";

    // Bob creates the room and does the sending, so the keys alice backs up are ones she received
    // and not ones she made.
    auto room = b.must({{"cmd", "create_room"}, {"invite", {alice.user_id}}, {"encrypted", true}})["room_id"].get<std::string>();
    a.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"}, {"state_key", alice.user_id},
            {"content", {{"membership", "invite"}}}});
    a.must({{"cmd", "join"}, {"room", room}});
    b.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"}, {"state_key", alice.user_id},
            {"content", {{"membership", "join"}}}});
    std::set<std::string> sessions;
    for (const char* body : {"under the first key", "under the second key"}) {
        auto sent = b.must({{"cmd", "send_text"}, {"room", room}, {"body", body}});
        auto raw = http(homeserver() + kClient + "/rooms/" + url_escape(room) + "/event/" + url_escape(sent["event_id"]),
                        {.token = alice.access_token});
        ASSERT_EQ(raw.status, 200) << raw.body;
        // The set counts distinct room keys: the first message adds one id, the discard forces a
        // new key, and the second message adds another, giving 2. Without a working discard both
        // inserts would carry the same id and the size would stay 1.
        sessions.insert(raw.json()["content"].value("session_id", ""));
        b.must({{"cmd", "discard_session"}, {"room", room}});
    }
    ASSERT_EQ(sessions.size(), 2u) << "a discard must start a new room key";

    // The peer gets 60 s to reach the count and the caller waits 70 s, so the peer's own timeout
    // can be reported before the caller gives up.
    EXPECT_GE(a.must({{"cmd", "backup_wait"}, {"count", 2}, {"timeout_ms", 60000}}, std::chrono::seconds(70))["count"], 2);
    auto held = http(homeserver() + kClient + "/room_keys/keys/" + url_escape(room) + "?version=" +
                         url_escape(set_up["backup_version"].get<std::string>()),
                     {.token = alice.access_token});
    ASSERT_EQ(held.status, 200) << held.body;
    // The count alone does not say which keys were stored, so each session id seen on the wire is
    // looked up in the server's backup.
    for (const auto& s : sessions) EXPECT_TRUE(held.json()["sessions"].contains(s)) << "not backed up: " << s;
}

TEST(Peer, ReportsServerErrorsWithTheirCode) {
    auto alice = register_user("alice");
    Peer peer("alice");
    login(peer, alice, homeserver());
    // Uses call and not must because a refusal is the expected result here.
    auto answer = peer.call({{"cmd", "join"}, {"room", "!nosuchroom:" + server_name()}});
    // The defaults are chosen so that a missing field fails the test: ok falls back to true where
    // an error is expected, and to false for the mark command at the end.
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_FALSE(answer.value("errcode", "").empty()) << answer.dump();
    auto unknown = peer.call({{"cmd", "no_such_command"}});
    EXPECT_FALSE(unknown.value("ok", true));
    EXPECT_NE(unknown.value("error", "").find("no_such_command"), std::string::npos);
    // The peer still answers after errors.
    EXPECT_TRUE(peer.call({{"cmd", "mark"}}).value("ok", false));
}

// The commands later tests build on, each checked against what the server then holds.
TEST(Peer, RoomCommandsReachTheServer) {
    auto alice = register_user("alice");
    auto bob = register_user("bob");
    auto carol = register_user("carol");
    Peer peer("alice");
    login(peer, alice, homeserver());
    auto room = peer.must({{"cmd", "create_room"}, {"name", "before"}, {"invite", {bob.user_id}}})["room_id"].get<std::string>();
    const std::string base = homeserver() + kClient + "/rooms/" + url_escape(room);
    ASSERT_EQ(http(homeserver() + kClient + "/join/" + url_escape(room), {.method = "POST", .body = "{}", .token = bob.access_token}).status, 200);

    // Both helpers read with bob's token, so they show what another member gets from the server.
    // They work only while bob is in the room.
    auto event = [&](const json& id) { return http(base + "/event/" + url_escape(id.get<std::string>()), {.token = bob.access_token}).json(); };
    auto state = [&](const std::string& type, const std::string& key) {
        return http(base + "/state/" + type + "/" + url_escape(key), {.token = bob.access_token}).json();
    };
    auto text = peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "first"}, {"html", "<b>first</b>"}});
    EXPECT_EQ(event(text["event_id"])["content"]["formatted_body"], "<b>first</b>");

    // The request leaves out the room, which the loop adds. The check receives the peer's answer,
    // since some cases need the new event's id from it.
    struct Case {
        const char* what;
        json request;
        std::function<void(const json& answer)> check;
    };
    // The order of the cases is part of the test. Edit, react and read_receipt all refer to the
    // first message, so redact comes after them, and kick comes last because the other checks read
    // the room as bob.
    const std::vector<Case> cases = {
        {"set_name", {{"cmd", "set_name"}, {"name", "after"}},
         [&](const json&) { EXPECT_EQ(state("m.room.name", "")["name"], "after"); }},
        {"set_topic", {{"cmd", "set_topic"}, {"topic", "a topic"}},
         [&](const json&) { EXPECT_EQ(state("m.room.topic", "")["topic"], "a topic"); }},
        {"send_event state", {{"cmd", "send_event"}, {"type", "org.example.state"}, {"state_key", "k"}, {"content", {{"n", 1}}}},
         [&](const json&) { EXPECT_EQ(state("org.example.state", "k")["n"], 1); }},
        {"send_event", {{"cmd", "send_event"}, {"type", "org.example.thing"}, {"content", {{"n", 2}}}},
         [&](const json& a) { EXPECT_EQ(event(a["event_id"])["type"], "org.example.thing"); }},
        {"edit", {{"cmd", "edit"}, {"event_id", text["event_id"]}, {"body", "second"}},
         [&](const json& a) {
             // An edit is a new event with its own id: the new text sits in m.new_content, and the
             // relation points back to the first message.
             auto c = event(a["event_id"])["content"];
             EXPECT_EQ(c["m.new_content"]["body"], "second");
             EXPECT_EQ(c["m.relates_to"]["rel_type"], "m.replace");
             EXPECT_EQ(c["m.relates_to"]["event_id"], text["event_id"]);
         }},
        {"react", {{"cmd", "react"}, {"event_id", text["event_id"]}, {"key", "👍"}},
         [&](const json& a) { EXPECT_EQ(event(a["event_id"])["content"]["m.relates_to"]["key"], "👍"); }},
        {"read_receipt", {{"cmd", "read_receipt"}, {"event_id", text["event_id"]}},
         [&](const json&) {
             auto r = sync_until(bob, room, [&](const json& e) {
                 return e["type"] == "m.receipt" && e["content"][text["event_id"].get<std::string>()]["m.read"].contains(alice.user_id);
             }, "ephemeral");
             EXPECT_TRUE(r.is_object()) << "bob's sync never showed alice's receipt";
         }},
        {"typing", {{"cmd", "typing"}, {"timeout_ms", 20000}},
         [&](const json&) {
             // Typing lapses on its own, so the 20 s asked for leave bob's sync time to see it.
             // The list must equal alice alone, as nobody else types.
             auto t = sync_until(bob, room, [&](const json& e) {
                 return e["type"] == "m.typing" && e["content"]["user_ids"] == json::array({alice.user_id});
             }, "ephemeral");
             EXPECT_TRUE(t.is_object()) << "bob's sync never showed alice typing";
         }},
        {"redact", {{"cmd", "redact"}, {"event_id", text["event_id"]}, {"reason", "gone"}},
         [&](const json&) { EXPECT_TRUE(event(text["event_id"])["content"].empty()); }},
        {"invite", {{"cmd", "invite"}, {"user", carol.user_id}},
         [&](const json&) { EXPECT_EQ(state("m.room.member", carol.user_id)["membership"], "invite"); }},
        {"kick", {{"cmd", "kick"}, {"user", bob.user_id}, {"reason", "test"}},
         [&](const json&) {
             // Bob is out of the room by now, so this reads with alice's token. The server records
             // a kick as membership "leave".
             auto m = http(base + "/state/m.room.member/" + url_escape(bob.user_id), {.token = alice.access_token}).json();
             EXPECT_EQ(m["membership"], "leave");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is const, so the room is added to a copy.
        json request = c.request;
        request["room"] = room;
        auto answer = peer.call(request);
        // A refused command ends the whole test, because later cases build on the state left by
        // earlier ones.
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
        c.check(answer);
    }

    // Leaving has to wait until after the loop, as alice's client sends every command in it. The
    // 403 below shows that the server no longer counts her as a member.
    peer.must({{"cmd", "leave"}, {"room", room}});
    auto members = http(base + "/joined_members", {.token = alice.access_token});
    EXPECT_EQ(members.status, 403) << "alice is still in the room after leave: " << members.body;
}

TEST(Peer, LogoutEndsTheSessionOnTheServer) {
    auto alice = register_user("alice");
    Peer peer("alice");
    // This is the token of the peer's own login, not the one from registration, as it is the
    // peer's session that logout must end.
    auto token = login(peer, alice, homeserver())["access_token"].get<std::string>();
    const std::string whoami = homeserver() + kClient + "/account/whoami";
    // The token must work first; otherwise the 401 below could not be put down to the logout.
    ASSERT_EQ(http(whoami, {.token = token}).status, 200);
    peer.must({{"cmd", "logout"}});
    auto after = http(whoami, {.token = token});
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.json()["errcode"], "M_UNKNOWN_TOKEN");
    // The room need not exist: after logout the command has to fail in any case, and a missing ok
    // counts as true and fails the check.
    EXPECT_FALSE(peer.call({{"cmd", "send_text"}, {"room", "!x:y"}, {"body", "x"}}).value("ok", true));
}
