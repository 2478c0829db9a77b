// Forwarded room keys and key requests: only between our own verified devices, and only when asked.
#include <gtest/gtest.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

const std::string kRoom = "!room:x";

// Alice's message is readable on BOB but not on BOB2, and each test decides whether BOB2 may get
// the key from someone else. BOB2 is held by pointer because it must not exist until the message
// has been sent.
struct Forwarding : ::testing::Test {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};
    json ev;
    std::unique_ptr<Client> bob2;

    void SetUp() override {
        ev = alice.send(kRoom, joined({"@alice:x", "@bob:x"}), "m.room.message",
                        {{"msgtype", "m.text"}, {"body", "old"}});
        bob.sync();
        ASSERT_TRUE(bob.machine->decrypt_room_event(kRoom, ev));
        // A new device of Bob's, made after the message: it has no key for it.
        bob2 = std::make_unique<Client>(server, "@bob:x", "BOB2");
        // Lets BOB learn of BOB2. The two checks below make sure that each device knows the other,
        // as a test can only mark a known device as verified.
        bob.sync();
        ASSERT_TRUE(bob.machine->device("@bob:x", "BOB2"));
        ASSERT_TRUE(bob2->machine->device("@bob:x", "BOB"));
    }
    // Trust goes one way: it is set in c's own machine, and the other device knows nothing of it.
    // A full exchange therefore needs two calls, one from each side.
    void verify(Client& c, const std::string& device) {
        ASSERT_TRUE(c.machine->set_local_trust(c.user, device, LocalTrust::Verified));
    }
    // Having no missing session is fine here. The flush runs in either case and sends what the
    // machine had waiting for a session, such as the answer to a key request.
    void claim(Client& c, const std::string& user) {
        if (auto r = c.machine->missing_sessions_request({user})) {
            ASSERT_TRUE(c.machine->mark_request_sent(r->id, server.handle(c.user, c.device, *r)));
        }
        c.flush();
    }
    std::string session_id() const { return ev["content"]["session_id"]; }
    // Looks the key up instead of decrypting, because a failed decryption would itself make the
    // machine ask for the key.
    bool bob2_has_key() { return bob2->machine->room_key_first_index(kRoom, session_id()).has_value(); }
    // A forwarded key as an honest device holding the session would write it.
    json forwarded_content(Client& holder) {
        // Takes the session from the holder's store, as the machine would not hand out a key in
        // these cases. The pickle key is stored as base64 and is needed to open the session
        // record.
        auto raw = holder.store->load("pickle_key", "own");
        auto k = base64_decode((*raw)->str());
        PickleKey pk(k->begin(), k->end());
        // Inbound sessions are stored under the room ID and the session ID, joined by a bar.
        auto blob = holder.store->load("inbound_group", kRoom + "|" + session_id());
        auto rec = json::parse((*blob)->str());
        auto s = InboundGroupSession::unpickle(pk, SecretString(rec["pickle"].get<std::string>()));
        // Exports from the earliest index the holder has, so the copy can read as much as the
        // holder can. The sender fields below name Alice, who made the session, and not the device
        // that passes it on.
        auto exported = s->export_at(s->first_known_index());
        return {{"algorithm", kMegolmAlgorithm},
                {"room_id", kRoom},
                {"sender_key", alice.machine->curve25519_key()},
                {"session_id", session_id()},
                {"session_key", exported->str()},
                {"sender_claimed_ed25519_key", alice.machine->ed25519_key()},
                {"forwarding_curve25519_key_chain", json::array()}};
    }
    // Sends the content to BOB2 over a real Olm session, whatever the sender's own machine would
    // allow. A refusal then comes from BOB2's rules and not from a message it could not read.
    void send_forwarded(Client& from, const json& content) {
        from.machine->update_tracked_users({"@bob:x"});
        from.sync();
        claim(from, "@bob:x");
        auto r = from.machine->encrypt_to_devices("m.forwarded_room_key", content, {{"@bob:x", "BOB2"}});
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(from.machine->mark_request_sent(r->id, server.handle(from.user, from.device, *r)));
    }
};

TEST_F(Forwarding, AVerifiedOwnDeviceAnswersARequestAndTheEventBecomesReadable) {
    // Both directions are needed: BOB2 asks only devices it has verified, and BOB answers only
    // devices it has verified.
    verify(*bob2, "BOB");
    verify(bob, "BOB2");
    // The failed attempt queues the key request and leaves the event to be tried again once the
    // key is there.
    auto first = bob2->machine->decrypt_room_event(kRoom, ev);
    ASSERT_FALSE(first);
    bob2->flush();  // the key request
    // A reference, so the later check sees the inbox as it is after BOB has synced and BOB2 has
    // sent the cancellation.
    auto& bob_inbox = server.users["@bob:x"]["BOB"].inbox;
    ASSERT_EQ(bob_inbox.size(), 1u);
    EXPECT_EQ(bob_inbox[0]["type"], "m.room_key_request");
    EXPECT_EQ(bob_inbox[0]["content"]["body"]["session_id"], session_id());
    bob.sync();
    claim(bob, "@bob:x");  // an Olm session to BOB2 for the answer

    auto got = bob2->sync();
    ASSERT_EQ(got.redecrypted.size(), 1u);
    const auto& e = got.redecrypted[0];
    EXPECT_EQ(e.event["content"]["body"], "old");
    // The event is marked as forwarded, since the key did not come from its maker, but it is still
    // attributed to Alice.
    EXPECT_TRUE(e.info.forwarded);
    EXPECT_EQ(e.info.sender_user, "@alice:x");
    EXPECT_EQ(e.info.sender_curve_key, alice.machine->curve25519_key());
    // The request is withdrawn once answered.
    ASSERT_FALSE(bob_inbox.empty());
    EXPECT_EQ(bob_inbox.back()["content"]["action"], "request_cancellation");
}

TEST_F(Forwarding, RequestsGoOnlyToOwnVerifiedDevices) {
    Client bob3{server, "@bob:x", "BOB3"};
    // BOB2 now knows of BOB3 but has not verified it, so leaving it out is a choice and not
    // ignorance.
    bob2->sync();
    verify(*bob2, "BOB");
    ASSERT_FALSE(bob2->machine->decrypt_room_event(kRoom, ev));
    auto reqs = bob2->machine->outgoing_requests();
    std::vector<OutgoingRequest> key_requests;
    for (auto& r : reqs)
        if (r.event_type == "m.room_key_request") key_requests.push_back(r);
    ASSERT_EQ(key_requests.size(), 1u);
    // The expected value reuses the content found for BOB, so this compares just the recipients:
    // one user with one device.
    EXPECT_EQ(key_requests[0].body["messages"],
              json({{"@bob:x", {{"BOB", key_requests[0].body["messages"]["@bob:x"]["BOB"]}}}}));
}

TEST_F(Forwarding, NoRequestWithoutAVerifiedOwnDevice) {
    ASSERT_FALSE(bob2->machine->decrypt_room_event(kRoom, ev));
    for (auto& r : bob2->machine->outgoing_requests()) EXPECT_NE(r.event_type, "m.room_key_request");
}

TEST_F(Forwarding, AnUnrequestedForwardedKeyIsRefused) {
    verify(*bob2, "BOB");
    // The content and the sender would be acceptable; what is missing is a failed decryption
    // beforehand, so BOB2 has no request open.
    send_forwarded(bob, forwarded_content(bob));
    bob2->sync();
    EXPECT_FALSE(bob2_has_key());
}

TEST_F(Forwarding, AForwardedKeyFromAnUnverifiedOwnDeviceIsRefused) {
    Client bob3{server, "@bob:x", "BOB3"};
    bob2->sync();
    verify(*bob2, "BOB");
    ASSERT_FALSE(bob2->machine->decrypt_room_event(kRoom, ev));
    bob2->flush();
    // The request went to BOB, but the answer comes from BOB3. The content is built from BOB's
    // store, because BOB3 has no copy of the session.
    send_forwarded(bob3, forwarded_content(bob));
    bob2->sync();
    EXPECT_FALSE(bob2_has_key());
}

TEST_F(Forwarding, AForwardedKeyFromADeviceNoLongerVerifiedIsRefused) {
    verify(*bob2, "BOB");
    ASSERT_FALSE(bob2->machine->decrypt_room_event(kRoom, ev));
    bob2->flush();
    // Withdrawn after the request went out, so the trust that counts is the one at the time the
    // key arrives.
    ASSERT_TRUE(bob2->machine->set_local_trust("@bob:x", "BOB", LocalTrust::Unset));
    send_forwarded(bob, forwarded_content(bob));
    bob2->sync();
    EXPECT_FALSE(bob2_has_key());
}

TEST_F(Forwarding, AForwardedKeyFromAnotherUserIsRefusedEvenIfVerified) {
    verify(*bob2, "BOB");
    // Fetches Alice's device first, so that it can be marked as verified. Being verified must not
    // make up for belonging to another user.
    bob2->machine->update_tracked_users({"@alice:x"});
    bob2->flush();
    ASSERT_TRUE(bob2->machine->set_local_trust("@alice:x", "ALICE", LocalTrust::Verified));
    ASSERT_FALSE(bob2->machine->decrypt_room_event(kRoom, ev));
    bob2->flush();
    send_forwarded(alice, forwarded_content(alice));
    bob2->sync();
    EXPECT_FALSE(bob2_has_key());
}

TEST_F(Forwarding, AForwardedKeyForAnotherSenderThanRequestedIsRefused) {
    verify(*bob2, "BOB");
    ASSERT_FALSE(bob2->machine->decrypt_room_event(kRoom, ev));
    bob2->flush();
    auto content = forwarded_content(bob);
    // Changes only the claimed maker of the session; the session ID and the key itself still fit
    // the request.
    content["sender_key"] = bob.machine->curve25519_key();
    send_forwarded(bob, content);
    bob2->sync();
    EXPECT_FALSE(bob2_has_key());
}

TEST_F(Forwarding, KeysAreNotForwardedToUnverifiedOwnDevices) {
    verify(*bob2, "BOB");  // BOB2 asks, but BOB has not verified BOB2
    ASSERT_FALSE(bob2->machine->decrypt_room_event(kRoom, ev));
    bob2->flush();
    bob.sync();
    // Gives BOB a session with BOB2, so that an empty inbox shows a refusal and not an answer
    // still waiting for a session.
    claim(bob, "@bob:x");
    EXPECT_TRUE(server.users["@bob:x"]["BOB2"].inbox.empty());
}

// BOB has verified the device named in the request, so the event's sender is the one thing that
// speaks against it. Sessions are claimed with both users before the inboxes are checked, so an
// answer to either would have been able to leave.
TEST_F(Forwarding, ARequestSentByAnotherUserIsIgnored) {
    verify(bob, "BOB2");
    // A request in the name of BOB2, but sent by Alice.
    server.users["@bob:x"]["BOB"].inbox.push_back(
        {{"type", "m.room_key_request"},
         {"sender", "@alice:x"},
         {"content",
          {{"action", "request"},
           {"requesting_device_id", "BOB2"},
           {"request_id", "r1"},
           {"body", {{"algorithm", kMegolmAlgorithm}, {"room_id", kRoom}, {"session_id", session_id()}}}}}});
    bob.sync();
    claim(bob, "@bob:x");
    claim(bob, "@alice:x");
    EXPECT_TRUE(server.users["@bob:x"]["BOB2"].inbox.empty());
    EXPECT_TRUE(server.users["@alice:x"]["ALICE"].inbox.empty());
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
