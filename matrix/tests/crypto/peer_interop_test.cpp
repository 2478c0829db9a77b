// Against the test homeserver and the independent peer (matrix-js-sdk with its Rust crypto): messages in
// an encrypted room, both ways. The requests the machine asks for are sent here with plain HTTP, as the
// sync service will send them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "drelt/matrix/crypto/attachment.hpp"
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
    // Declared before the machine, so it is destroyed after it, and kept by restart(), which is
    // what lets a reopened machine find its old sessions.
    MemoryCryptoStore store;
    std::unique_ptr<OlmMachine> machine;
    // Empty until the first sync, which then runs without a token; later syncs continue from the
    // last next_batch.
    std::string since;
    // Makes each event's transaction ID new for this access token: the first send uses t1, the
    // next t2. A homeserver takes a repeated ID as a retry and would not create a second event.
    // The counter lives outside the machine, so a restart does not reset it.
    int txn = 0;

    // Opens the machine on the still empty store and sends its first requests at once, so the
    // device has done its setup before a test makes or joins a room.
    explicit Device(Account a) : account(std::move(a)) {
        auto m = OlmMachine::open(account.user_id, account.device_id, store);
        EXPECT_TRUE(m.ok());
        machine = std::move(m.value());
        pump();
    }
    // A null body means that none is sent, while an empty JSON object goes out as "{}". Joining a
    // room uses the second form.
    HttpAnswer call(const std::string& method, const std::string& path, const json& body = nullptr,
                    long timeout_ms = 30000) {
        HttpOptions o;
        o.method = method;
        o.token = account.access_token;
        o.timeout_ms = timeout_ms;
        if (!body.is_null()) o.body = body.dump();
        return http(homeserver() + path, o);
    }
    // The answer must go back under the request's id, or the machine would not learn that it was
    // sent. A status other than 200 is recorded as a test failure, and the machine gets an empty
    // object in place of the error body.
    json send(const OutgoingRequest& r) {
        auto a = call(r.method, r.path, r.body);
        EXPECT_EQ(a.status, 200) << r.path << ": " << a.body;
        auto answer = a.status == 200 ? a.json() : json::object();
        EXPECT_TRUE(machine->mark_request_sent(r.id, answer).ok());
        return answer;
    }
    // An answer can lead the machine to ask for more, so the list is fetched again after each
    // round until it is empty. Ten rounds are the limit, which keeps a machine that never stops
    // asking from hanging the test.
    void pump() {
        for (int i = 0; i < 10; ++i) {
            auto reqs = machine->outgoing_requests();
            if (reqs.empty()) return;
            for (const auto& r : reqs) send(r);
        }
    }
    // One /sync; the encryption parts go to the machine, the answer comes back for the rooms.
    json sync(long timeout_ms = 2000) { return sync_both(timeout_ms).first; }
    SyncOutcome sync_outcome(long timeout_ms = 2000) { return sync_both(timeout_ms).second; }
    // The shared body of sync() and sync_outcome(), which each keep one half of the pair. A caller
    // that needs both the rooms and the machine's outcome must call this directly, because a
    // second sync would already start from the new token.
    std::pair<json, SyncOutcome> sync_both(long timeout_ms) {
        std::string path = "/_matrix/client/v3/sync?timeout=" + std::to_string(timeout_ms);
        if (!since.empty()) path += "&since=" + url_escape(since);
        // The HTTP limit is 30 seconds longer than the server's long poll, so a quiet sync ends
        // with an answer and not a client timeout: 2000 ms of polling gets 32000 ms in total.
        auto a = call("GET", path, nullptr, timeout_ms + 30000);
        EXPECT_EQ(a.status, 200) << a.body;
        auto j = a.json();
        // Keeps the old token if the answer has no next_batch, so that a bad answer does not send
        // the device back to an initial sync.
        since = j.value("next_batch", since);
        auto out = machine->receive_sync_changes(SyncChanges::from_sync_response(j));
        EXPECT_TRUE(out.ok());
        // The changes just received can give the machine something to send, so its queue is
        // emptied before the caller goes on.
        pump();
        return {j, out.ok() ? std::move(*out) : SyncOutcome{}};
    }
    // Lists the joined users, this device's own user among them; invited users are not in this
    // answer.
    std::vector<std::string> members(const std::string& room) {
        auto a = call("GET", "/_matrix/client/v3/rooms/" + url_escape(room) + "/joined_members");
        EXPECT_EQ(a.status, 200) << a.body;
        std::vector<std::string> out;
        auto answer = a.json();
        for (auto& [user, _] : answer["joined"].items()) out.push_back(user);
        return out;
    }
    // The old machine is destroyed before the new one opens the same store, so two never work on
    // it at once. Account, sync token, transaction counter and collected events stay as they were.
    void restart() {
        machine.reset();
        auto m = OlmMachine::open(account.user_id, account.device_id, store);
        ASSERT_TRUE(m.ok());
        machine = std::move(m.value());
    }
    void send_text(const std::string& room, const std::string& body) {
        send_event(room, "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
    }
    // Does a client's whole sending path, and the order matters: members, device lists, Olm
    // sessions, room key, then the event. Each step uses the result of the one before. The member
    // list is read anew for every event, so someone who has just joined is included.
    void send_event(const std::string& room, const std::string& type, const json& plain) {
        auto users = members(room);
        std::vector<RoomMember> ms;
        for (const auto& u : users) ms.push_back({u, "join"});
        machine->update_tracked_users(users);
        pump();
        for (const auto& u : users) {
            // Our own user is skipped, as this may be its only device. For the others an empty
            // list would mean that nobody gets the key, and the check reports that here instead of
            // as a timeout at the reader.
            if (u != account.user_id) {
                EXPECT_FALSE(machine->devices(u).empty()) << "no checked device of " << u;
            }
        }
        // Room keys travel inside Olm messages, so missing sessions are claimed before sharing.
        // When there is a session with every known device, there is no request and nothing to
        // send.
        if (auto claim = machine->missing_sessions_request(users)) send(*claim);
        auto shares = machine->share_room_key(room, ms, {});
        ASSERT_TRUE(shares.ok());
        // The key shares go out before the event, so a recipient need not wait for a key that has
        // not been sent yet.
        for (const auto& r : *shares) send(r);
        auto content = machine->encrypt_room_event(room, type, plain);
        ASSERT_TRUE(content.ok());
        auto a = call("PUT",
                      "/_matrix/client/v3/rooms/" + url_escape(room) + "/send/m.room.encrypted/t" +
                          std::to_string(++txn),
                      *content);
        ASSERT_EQ(a.status, 200) << a.body;
    }
    // Syncs until a timeline event of the room decrypts to one that `match` accepts, or the deadline passes.
    std::optional<DecryptedRoomEvent> wait_until(
        const std::string& room, const std::function<bool(const DecryptedRoomEvent&)>& match) {
        // The deadline is checked between rounds, so the wait can run over it by the length of one
        // sync.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto j = sync();
            // On a non-const JSON value, operator[] adds a null for each missing key. A sync
            // without news of this room therefore gives null here, and the array check skips it.
            auto events = j["rooms"]["join"][room]["timeline"]["events"];
            if (events.is_array()) {
                for (auto& e : events) {
                    if (e.value("type", "") == "m.room.encrypted")
                        seen.push_back(e);
                    else
                        clear.push_back(e);
                }
            }
            // Goes through the whole backlog every round, not just the new events, because a key
            // may arrive in a later sync than its event. Nothing is removed from the list, so an
            // event matched by an earlier wait can match again; tests avoid that by using a
            // different body for each message.
            for (const auto& e : seen) {
                auto d = machine->decrypt_room_event(room, e);
                if (d && match(*d)) return *d;
            }
        }
        return std::nullopt;
    }
    std::optional<DecryptedRoomEvent> wait_for(const std::string& room, const std::string& body) {
        return wait_until(
            room, [&](const DecryptedRoomEvent& d) { return d.event["content"].value("body", "") == body; });
    }
    std::vector<json> seen;   // encrypted timeline events so far
    std::vector<json> clear;  // and the others
};

// The peer creates an encrypted room and this device joins it, so each test starts with both sides
// as members. The peer is driven by JSON commands, while our side runs the machine under test.
struct PeerRoom : ::testing::Test {
    Peer peer;
    Account peer_account = register_user("peer");
    std::unique_ptr<Device> we = std::make_unique<Device>(register_user("we"));
    std::string room;

    void SetUp() override {
        login(peer);
        // Takes a sync token before the room exists, so the invite and all that follows arrive as
        // increments. A timeout of 0 makes the server answer at once.
        we->sync(0);
        room = peer.must(
            {{"cmd", "create_room"}, {"encrypted", true}, {"invite", {we->account.user_id}}})["room_id"];
        ASSERT_EQ(we->call("POST", "/_matrix/client/v3/join/" + url_escape(room), json::object()).status,
                  200);
        we->sync(0);
    }
    // Takes the peer as a parameter so that a test can log a second one into the same account,
    // which gives that user another device.
    void login(Peer& p) {
        p.must({{"cmd", "login"},
                {"homeserver", homeserver()},
                {"user", peer_account.localpart},
                {"password", peer_account.password}});
    }
    // Waits for an event that the peer saw after the mark and that fits the fields in `what`. Take
    // the mark before our send: taken afterwards, it could already lie behind the event. `what` is
    // passed by value, as the command's own fields are added to it.
    json peer_sees(Peer& p, const json& mark, json what) {
        what["cmd"] = "wait_event";
        what["room"] = room;
        what["since"] = mark;
        what["timeout_ms"] = 60000;
        return p.must(what)["event"];
    }
    std::string temp_path(const std::string& name) { return state_dir() + "/" + unique_name(name); }
};

TEST_F(PeerRoom, TextBothWays) {
    peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "hello from the peer"}});
    auto got = we->wait_for(room, "hello from the peer");
    ASSERT_TRUE(got) << "the peer's message never decrypted here";
    EXPECT_EQ(got->info.sender_user, peer_account.user_id);

    auto mark = peer.must({{"cmd", "mark"}})["seq"];
    we->send_text(room, "hello from drelt");
    auto seen = peer_sees(peer, mark, {{"body", "hello from drelt"}});
    EXPECT_EQ(seen["sender"], we->account.user_id);
    EXPECT_EQ(seen["encrypted"], true);
}

TEST_F(PeerRoom, EditsAndReactionsBothWays) {
    auto id = peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "first"}})["event_id"];
    peer.must({{"cmd", "edit"}, {"room", room}, {"event_id", id}, {"body", "second"}});
    peer.must({{"cmd", "react"}, {"room", room}, {"event_id", id}, {"key", "👍"}});
    // An edit is an event of its own, whose outer body is the fallback text "* second". The new
    // text stands in m.new_content, and m.relates_to names the original.
    auto edit = we->wait_for(room, "* second");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->event["content"]["m.new_content"]["body"], "second");
    EXPECT_EQ(edit->event["content"]["m.relates_to"]["event_id"], id);
    // The peer sends reactions in the clear; the relation is what counts.
    bool found = false;
    for (const auto& e : we->clear)
        found |= e.value("type", "") == "m.reaction" && e["content"]["m.relates_to"]["event_id"] == id;
    EXPECT_TRUE(found);

    // Ours go encrypted, and the peer reads their relations.
    auto mark = peer.must({{"cmd", "mark"}})["seq"];
    we->send_event(room, "m.reaction",
                   {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", id}, {"key", "🎉"}}}});
    we->send_event(room, "m.room.message",
                   {{"msgtype", "m.text"},
                    {"body", "* third"},
                    {"m.new_content", {{"msgtype", "m.text"}, {"body", "third"}}},
                    {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", id}}}});
    auto reaction = peer_sees(peer, mark, {{"type", "m.reaction"}});
    EXPECT_EQ(reaction["encrypted"], true);
    EXPECT_EQ(reaction["content"]["m.relates_to"]["key"], "🎉");
    auto our_edit = peer_sees(peer, mark, {{"body", "* third"}});
    EXPECT_EQ(our_edit["content"]["m.new_content"]["body"], "third");
}

TEST_F(PeerRoom, EncryptedFilesArriveByteForByteBothWays) {
    std::string bytes;
    // Gives a fixed pattern that covers all byte values, zero included. Because 131 is odd, the
    // product alone would repeat every 256 bytes; the shifted term changes it every 128. For
    // example, i=1 gives 0x83, and i=128 gives 0x80 ^ 1 = 0x81.
    for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>((i * 131) ^ (i >> 7)));

    // Ours to the peer, which decrypts with its own implementation.
    auto enc = encrypt_attachment(as_bytes(bytes));
    HttpOptions up;
    up.method = "POST";
    up.token = we->account.access_token;
    up.body.assign(enc.ciphertext.begin(), enc.ciphertext.end());
    auto uploaded = http(homeserver() + "/_matrix/media/v3/upload?filename=blob", up);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    auto file = enc.file;
    // The content URI is known only after the upload, so it is added to the file description here.
    // The description then travels inside the encrypted event, while the media server holds just
    // the ciphertext.
    file["url"] = uploaded.json()["content_uri"];
    auto mark = peer.must({{"cmd", "mark"}})["seq"];
    we->send_event(
        room, "m.room.message",
        {{"msgtype", "m.file"}, {"body", "blob.bin"}, {"info", {{"size", bytes.size()}}}, {"file", file}});
    auto seen = peer_sees(peer, mark, {{"body", "blob.bin"}});
    auto out = temp_path("from-drelt");
    peer.must({{"cmd", "download"}, {"file", seen["content"]["file"]}, {"path", out}});
    std::ifstream f(out, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE so that a mismatch prints the length and not 100000 raw bytes.
    EXPECT_TRUE(back == bytes) << "the peer decrypted " << back.size() << " bytes";

    // The peer's to us.
    auto in = temp_path("from-peer");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the peer opens it.
    std::ofstream(in, std::ios::binary) << bytes;
    peer.must({{"cmd", "send_file"}, {"room", room}, {"path", in}, {"name", "peer.bin"}});
    auto got = we->wait_for(room, "peer.bin");
    ASSERT_TRUE(got);
    const auto& their = got->event["content"]["file"];
    std::string mxc = their["url"];
    auto rest = mxc.substr(6);
    auto slash = rest.find('/');
    // Goes through call() because this media endpoint wants the access token.
    auto download = we->call("GET", "/_matrix/client/v1/media/download/" + url_escape(rest.substr(0, slash)) +
                                        "/" + url_escape(rest.substr(slash + 1)));
    ASSERT_EQ(download.status, 200);
    auto plain = decrypt_attachment(as_bytes(download.body), their);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_TRUE(std::string(plain->begin(), plain->end()) == bytes);
}

TEST_F(PeerRoom, AfterOurRestartOldSessionsStillWork) {
    peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "before"}});
    ASSERT_TRUE(we->wait_for(room, "before"));
    // Sent before the restart so that our own outgoing room session already exists and has been
    // used when the machine is reopened.
    we->send_text(room, "ours before");
    we->restart();
    EXPECT_FALSE(we->machine->missing_sessions_request({peer_account.user_id}))
        << "the Olm session was restored";
    peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "after"}});
    ASSERT_TRUE(we->wait_for(room, "after"));
    auto mark = peer.must({{"cmd", "mark"}})["seq"];
    we->send_text(room, "ours after");
    peer_sees(peer, mark, {{"body", "ours after"}});
}

TEST_F(PeerRoom, ANewDeviceOfThePeerReadsWhatWeSendAfterItCame) {
    // Creates and shares a room key while the peer has one device, so the second message has to
    // reach a device that was not there for the first sharing.
    we->send_text(room, "before the new device");
    Peer second("peer2");
    login(second);
    auto mark = second.must({{"cmd", "mark"}})["seq"];
    // Without this sync the machine would have no reason to ask for the peer's devices again. Once
    // the list is marked as changed, send_event fetches it, claims a session with the new device
    // and shares the key with it.
    we->sync(0);  // device_lists.changed names the peer
    we->send_text(room, "after the new device");
    auto seen = peer_sees(second, mark, {{"body", "after the new device"}});
    EXPECT_EQ(seen["sender"], we->account.user_id);
}

TEST_F(PeerRoom, AMessageWhoseKeyArrivesLaterBecomesReadable) {
    peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "early event"}});
    // Read the room's history before the sync that carries the key.
    json page;
    // Reads the newest events first, so the peer's message is the first entry once it is there.
    // This plain HTTP call neither moves the sync token nor hands the machine anything, so the key
    // stays undelivered. Fifty tries with 100 ms between them allow about five seconds.
    for (int i = 0; i < 50; ++i) {
        page = we->call("GET", "/_matrix/client/v3/rooms/" + url_escape(room) + "/messages?dir=b&limit=5")
                   .json();
        if (!page["chunk"].empty() && page["chunk"][0].value("type", "") == "m.room.encrypted") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    json event = page["chunk"][0];
    ASSERT_EQ(event.value("type", ""), "m.room.encrypted");
    // The failed attempt matters as much as its error: it is how the machine comes to know of the
    // event, which it later hands back in `redecrypted` when the key arrives.
    auto early = we->machine->decrypt_room_event(room, event);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, ErrorCode::MissingSession);

    bool readable = false;
    // Twenty syncs of up to two seconds each give the key about 40 seconds to arrive.
    for (int i = 0; i < 20 && !readable; ++i) {
        auto j = we->sync_outcome();
        for (const auto& d : j.redecrypted)
            readable |= d.event_id == event["event_id"] && d.event["content"]["body"] == "early event";
    }
    EXPECT_TRUE(readable) << "the event never came back readable";
}

// Does not use the PeerRoom fixture, because here our side has to create the room in order to set
// the rotation rule in its first state.
TEST(PeerRotation, ThePeerFollowsOurRoomsRotationAndEveryNewKeyArrives) {
    Peer peer;
    auto peer_account = register_user("peer");
    Device we(register_user("we"));
    peer.must({{"cmd", "login"},
               {"homeserver", homeserver()},
               {"user", peer_account.localpart},
               {"password", peer_account.password}});
    // With rotation_period_msgs at 1, the peer must start a new room key for every message, so
    // each one can be read only after another key has been delivered.
    auto created =
        we.call("POST", "/_matrix/client/v3/createRoom",
                {{"preset", "private_chat"},
                 {"invite", {peer_account.user_id}},
                 {"initial_state",
                  {{{"type", "m.room.encryption"},
                    {"state_key", ""},
                    {"content", {{"algorithm", kMegolmAlgorithm}, {"rotation_period_msgs", 1}}}}}}});
    ASSERT_EQ(created.status, 200) << created.body;
    std::string room = created.json()["room_id"];
    peer.must({{"cmd", "join"}, {"room", room}});
    std::set<std::string> sessions;
    for (int i = 0; i < 3; ++i) {
        std::string body = "rotating " + std::to_string(i);
        peer.must({{"cmd", "send_text"}, {"room", room}, {"body", body}});
        auto got = we.wait_for(room, body);
        ASSERT_TRUE(got) << body;
        // The set keeps distinct session IDs, so three messages must leave three entries; a reused
        // key would leave fewer.
        sessions.insert(got->info.session_id);
    }
    EXPECT_EQ(sessions.size(), 3u) << "one message per room key";
}

}  // namespace
}  // namespace drelt::matrix::crypto
