// Against the test homeserver and the independent peer (matrix-js-sdk with its Rust crypto): messages in
// an encrypted room, both ways. The requests the machine asks for are sent here with plain HTTP, as the
// sync service will send them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drelt/matrix/crypto/machine.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace drelt::matrix::crypto {
namespace {

using nlohmann::json;
using namespace drelt::testsupport;

// This device: the machine plus the few calls a client makes around it.
struct Device {
    Account account;
    MemoryCryptoStore store;
    std::unique_ptr<OlmMachine> machine;
    std::string since;
    int txn = 0;

    explicit Device(Account a) : account(std::move(a)) {
        auto m = OlmMachine::open(account.user_id, account.device_id, store);
        EXPECT_TRUE(m.ok());
        machine = std::move(m.value());
        pump();
    }
    HttpAnswer call(const std::string& method, const std::string& path, const json& body = nullptr,
                    long timeout_ms = 30000) {
        HttpOptions o;
        o.method = method;
        o.token = account.access_token;
        o.timeout_ms = timeout_ms;
        if (!body.is_null()) o.body = body.dump();
        return http(homeserver() + path, o);
    }
    json send(const OutgoingRequest& r) {
        auto a = call(r.method, r.path, r.body);
        EXPECT_EQ(a.status, 200) << r.path << ": " << a.body;
        auto answer = a.status == 200 ? a.json() : json::object();
        EXPECT_TRUE(machine->mark_request_sent(r.id, answer).ok());
        return answer;
    }
    void pump() {
        for (int i = 0; i < 10; ++i) {
            auto reqs = machine->outgoing_requests();
            if (reqs.empty()) return;
            for (const auto& r : reqs) send(r);
        }
    }
    // One /sync; the encryption parts go to the machine, the answer comes back for the rooms.
    json sync(long timeout_ms = 2000) {
        std::string path = "/_matrix/client/v3/sync?timeout=" + std::to_string(timeout_ms);
        if (!since.empty()) path += "&since=" + url_escape(since);
        auto a = call("GET", path, nullptr, timeout_ms + 30000);
        EXPECT_EQ(a.status, 200) << a.body;
        auto j = a.json();
        since = j.value("next_batch", since);
        EXPECT_TRUE(machine->receive_sync_changes(SyncChanges::from_sync_response(j)).ok());
        pump();
        return j;
    }
    std::vector<std::string> members(const std::string& room) {
        auto a = call("GET", "/_matrix/client/v3/rooms/" + url_escape(room) + "/joined_members");
        EXPECT_EQ(a.status, 200) << a.body;
        std::vector<std::string> out;
        auto answer = a.json();
        for (auto& [user, _] : answer["joined"].items()) out.push_back(user);
        return out;
    }
    void send_text(const std::string& room, const std::string& body) {
        auto users = members(room);
        std::vector<RoomMember> ms;
        for (const auto& u : users) ms.push_back({u, "join"});
        machine->update_tracked_users(users);
        pump();
        for (const auto& u : users) {
            if (u != account.user_id) {
                EXPECT_FALSE(machine->devices(u).empty()) << "no checked device of " << u;
            }
        }
        if (auto claim = machine->missing_sessions_request(users)) send(*claim);
        auto shares = machine->share_room_key(room, ms, {});
        ASSERT_TRUE(shares.ok());
        EXPECT_FALSE(shares->empty()) << "the room key went to nobody";
        for (const auto& r : *shares) send(r);
        auto content =
            machine->encrypt_room_event(room, "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
        ASSERT_TRUE(content.ok());
        auto a = call("PUT",
                      "/_matrix/client/v3/rooms/" + url_escape(room) + "/send/m.room.encrypted/t" +
                          std::to_string(++txn),
                      *content);
        ASSERT_EQ(a.status, 200) << a.body;
    }
    // Syncs until a timeline event of the room decrypts to `body`, or the deadline passes.
    std::optional<DecryptedRoomEvent> wait_for(const std::string& room, const std::string& body) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<json> seen;
        while (std::chrono::steady_clock::now() < deadline) {
            auto j = sync();
            auto events = j["rooms"]["join"][room]["timeline"]["events"];
            if (events.is_array())
                for (auto& e : events)
                    if (e.value("type", "") == "m.room.encrypted") seen.push_back(e);
            for (const auto& e : seen) {
                auto d = machine->decrypt_room_event(room, e);
                if (d && d->event["content"].value("body", "") == body) return *d;
            }
        }
        return std::nullopt;
    }
};

TEST(PeerInterop, TextBothWaysInAnEncryptedRoom) {
    Peer peer;
    auto peer_account = register_user("peer");
    Device we(register_user("we"));
    peer.must({{"cmd", "login"},
               {"homeserver", homeserver()},
               {"user", peer_account.localpart},
               {"password", peer_account.password}});
    we.sync(0);
    auto room =
        peer.must({{"cmd", "create_room"}, {"encrypted", true}, {"invite", {we.account.user_id}}})["room_id"]
            .get<std::string>();
    ASSERT_EQ(we.call("POST", "/_matrix/client/v3/join/" + url_escape(room), json::object()).status, 200);
    we.sync(0);

    peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "hello from the peer"}});
    auto got = we.wait_for(room, "hello from the peer");
    ASSERT_TRUE(got) << "the peer's message never decrypted here";
    EXPECT_EQ(got->info.sender_user, peer_account.user_id);

    auto mark = peer.must({{"cmd", "mark"}})["seq"];
    we.send_text(room, "hello from drelt");
    auto seen = peer.must({{"cmd", "wait_event"},
                           {"room", room},
                           {"body", "hello from drelt"},
                           {"since", mark},
                           {"timeout_ms", 60000}});
    EXPECT_EQ(seen["event"]["sender"], we.account.user_id);
}

}  // namespace
}  // namespace drelt::matrix::crypto
