// The second Matrix client works against the test homeserver, in plain and end-to-end encrypted rooms.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

using namespace drelt::testsupport;
using nlohmann::json;

namespace {

const std::string kClient = "/_matrix/client/v3";

// Incremental /sync of a user until `found` holds for one room timeline event, or 30 s pass.
json sync_until(const Account& who, const std::string& room, const std::function<bool(const json&)>& found) {
    std::string since;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string url = homeserver() + kClient + "/sync?timeout=2000";
        if (!since.empty()) url += "&since=" + url_escape(since);
        auto answer = http(url, {.token = who.access_token});
        if (answer.status != 200) {
            ADD_FAILURE() << "sync answered " << answer.status << ": " << answer.body << answer.error;
            return nullptr;
        }
        auto body = answer.json();
        since = body.value("next_batch", "");
        auto events = body["rooms"]["join"][room]["timeline"]["events"];
        if (events.is_array())
            for (auto& e : events)
                if (found(e)) return e;
    }
    return nullptr;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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
    peer.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"}, {"state_key", bob.user_id},
               {"content", {{"membership", "join"}}}});

    auto sent = peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "hello from the peer"}});
    auto seen = sync_until(bob, room, [&](const json& e) { return e.value("event_id", "") == sent["event_id"]; });
    ASSERT_TRUE(seen.is_object()) << "bob's sync never showed the peer's message";
    EXPECT_EQ(seen["type"], "m.room.message");
    EXPECT_EQ(seen["sender"], alice.user_id);
    EXPECT_EQ(seen["content"]["body"], "hello from the peer");
}

TEST(Peer, EncryptedMessagesAndFilesTravelBothWaysAndAreOpaqueOnTheWire) {
    auto alice = register_user("alice");
    auto bob = register_user("bob");
    Peer a("alice"), b("bob");
    login(a, alice, homeserver_tls());  // over TLS, trusting the test CA
    login(b, bob, homeserver());

    auto room = a.must({{"cmd", "create_room"}, {"invite", {bob.user_id}}, {"encrypted", true}})["room_id"].get<std::string>();
    b.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"}, {"state_key", bob.user_id},
            {"content", {{"membership", "invite"}}}});
    b.must({{"cmd", "join"}, {"room", room}});
    a.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"}, {"state_key", bob.user_id},
            {"content", {{"membership", "join"}}}});

    auto sent = a.must({{"cmd", "send_text"}, {"room", room}, {"body", "only for bob"}});
    auto got = b.must({{"cmd", "wait_event"}, {"room", room}, {"event_id", sent["event_id"]}, {"type", "m.room.message"}});
    EXPECT_EQ(got["event"]["content"]["body"], "only for bob");
    EXPECT_EQ(got["event"]["encrypted"], true);

    // What the server stores is ciphertext.
    auto raw = http(homeserver() + kClient + "/rooms/" + url_escape(room) + "/event/" + url_escape(sent["event_id"]),
                    {.token = bob.access_token});
    ASSERT_EQ(raw.status, 200) << raw.body;
    EXPECT_EQ(raw.json()["type"], "m.room.encrypted");
    EXPECT_EQ(raw.body.find("only for bob"), std::string::npos);

    // A file the other way: encrypted before upload, decrypted after download.
    const std::string path = state_dir() + "/" + unique_name("upload") + ".bin";
    std::string bytes = "file body\n";
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    std::ofstream(path, std::ios::binary) << bytes;
    auto file = b.must({{"cmd", "send_file"}, {"room", room}, {"path", path}, {"mimetype", "application/octet-stream"}});
    ASSERT_TRUE(file["content"].contains("file")) << "a file in an encrypted room must be sent as an EncryptedFile";
    auto msg = a.must({{"cmd", "wait_event"}, {"room", room}, {"event_id", file["event_id"]}, {"type", "m.room.message"}});
    auto encrypted_file = msg["event"]["content"]["file"];
    ASSERT_TRUE(encrypted_file.is_object()) << msg.dump();

    const std::string out = path + ".out";
    a.must({{"cmd", "download"}, {"file", encrypted_file}, {"path", out}});
    EXPECT_EQ(read_file(out), bytes);
    const std::string cipher = path + ".cipher";
    a.must({{"cmd", "download"}, {"mxc", encrypted_file["url"]}, {"path", cipher}});
    EXPECT_EQ(read_file(cipher).size(), bytes.size());
    EXPECT_NE(read_file(cipher), bytes) << "the upload must be ciphertext";
}

TEST(Peer, ReportsServerErrorsWithTheirCode) {
    auto alice = register_user("alice");
    Peer peer("alice");
    login(peer, alice, homeserver());
    auto answer = peer.call({{"cmd", "join"}, {"room", "!nosuchroom:" + server_name()}});
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_FALSE(answer.value("errcode", "").empty()) << answer.dump();
    auto unknown = peer.call({{"cmd", "no_such_command"}});
    EXPECT_FALSE(unknown.value("ok", true));
    EXPECT_NE(unknown.value("error", "").find("no_such_command"), std::string::npos);
    // The peer still answers after errors.
    EXPECT_TRUE(peer.call({{"cmd", "mark"}}).value("ok", false));
}
