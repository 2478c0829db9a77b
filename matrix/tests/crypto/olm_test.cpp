// Olm to-device messages between two machines, sessions over restarts, and a wedged session's repair.
#include <gtest/gtest.h>

#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

// Both machines talk through one in-process server, declared first because members are built in
// declaration order and each client needs it. Sends here are explicit: a helper asks the machine
// for a request, hands it to the server, then reports the answer back under the same id.
struct OlmPair : ::testing::Test {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};

    // Tracks the other user on both sides before either syncs, so that the sync round can act on
    // the new tracking. The tests call this before claim, which asserts that the machine finds a
    // device it has no session with.
    void know_each_other() {
        alice.machine->update_tracked_users({"@bob:x"});
        bob.machine->update_tracked_users({"@alice:x"});
        alice.sync();
        bob.sync();
    }
    // Fails if the machine sees no missing session, so it cannot be used again while the session
    // still exists. An ASSERT here leaves only this helper; the calling test goes on.
    void claim(Client& from, const std::string& user) {
        auto claim = from.machine->missing_sessions_request({user});
        ASSERT_TRUE(claim);
        ASSERT_TRUE(
            from.machine->mark_request_sent(claim->id, server.handle(from.user, from.device, *claim)));
    }
    // Returns a failed encryption to the caller, which asserts on it. The check inside must be an
    // EXPECT, because gtest's ASSERT macros return no value and need a void function.
    CryptoResult<OutgoingRequest> send_to_bob(const nlohmann::json& content) {
        auto r = alice.machine->encrypt_to_devices("org.example.ping", content, {{"@bob:x", "BOB"}});
        if (r) {
            EXPECT_TRUE(alice.machine->mark_request_sent(r->id, server.handle("@alice:x", "ALICE", *r)));
        }
        return r;
    }
};

TEST_F(OlmPair, DeliversEncryptedToDeviceMessagesBothWays) {
    know_each_other();
    claim(alice, "@bob:x");
    ASSERT_TRUE(send_to_bob({{"n", 1}}));
    auto got = bob.sync();
    ASSERT_EQ(got.to_device.size(), 1u);
    EXPECT_TRUE(got.to_device[0].encrypted);
    EXPECT_EQ(got.to_device[0].event["type"], "org.example.ping");
    EXPECT_EQ(got.to_device[0].event["sender"], "@alice:x");
    EXPECT_EQ(got.to_device[0].event["content"]["n"], 1);
    EXPECT_EQ(got.to_device[0].sender_curve_key, alice.machine->curve25519_key());
    EXPECT_EQ(got.to_device[0].sender_device, "ALICE");
    EXPECT_FALSE(got.to_device[0].sender_verified);
    // Trust is Bob's own local mark, set between two messages of the same session: n=1 came in as
    // unverified, n=3 must come in as verified.
    ASSERT_TRUE(bob.machine->set_local_trust("@alice:x", "ALICE", LocalTrust::Verified));
    ASSERT_TRUE(send_to_bob({{"n", 3}}));
    EXPECT_TRUE(bob.sync().to_device.at(0).sender_verified);

    // Bob answers over the session Alice's pre-key message made: no claim needed.
    EXPECT_FALSE(bob.machine->missing_sessions_request({"@alice:x"}));
    auto back = bob.machine->encrypt_to_devices("org.example.pong", {{"n", 2}}, {{"@alice:x", "ALICE"}});
    ASSERT_TRUE(back);
    ASSERT_TRUE(bob.machine->mark_request_sent(back->id, server.handle("@bob:x", "BOB", *back)));
    auto at_alice = alice.sync();
    ASSERT_EQ(at_alice.to_device.size(), 1u);
    EXPECT_EQ(at_alice.to_device[0].event["content"]["n"], 2);
}

TEST_F(OlmPair, UsesUpTheClaimedOneTimeKey) {
    know_each_other();
    // Counted after the first syncs, when Bob's keys are already on the server, so that the claim
    // alone explains the drop by one.
    auto before = server.users["@bob:x"]["BOB"].one_time_keys.size();
    claim(alice, "@bob:x");
    EXPECT_EQ(server.users["@bob:x"]["BOB"].one_time_keys.size(), before - 1);
    ASSERT_TRUE(send_to_bob({{"n", 1}}));
    bob.sync();
    // Bob's sync count dropped below the target, so he uploaded a replacement.
    EXPECT_EQ(server.users["@bob:x"]["BOB"].one_time_keys.size(), before);
}

TEST_F(OlmPair, SessionsSurviveARestartOfBothSides) {
    know_each_other();
    claim(alice, "@bob:x");
    ASSERT_TRUE(send_to_bob({{"n", 1}}));
    bob.sync();
    alice.reopen();
    bob.reopen();
    // No request means that Alice's reopened machine found the session in her store. The next send
    // therefore goes out without a claim.
    EXPECT_FALSE(alice.machine->missing_sessions_request({"@bob:x"}));
    ASSERT_TRUE(send_to_bob({{"n", 2}}));
    auto got = bob.sync();
    ASSERT_EQ(got.to_device.size(), 1u);
    EXPECT_EQ(got.to_device[0].event["content"]["n"], 2);
}

TEST_F(OlmPair, RepairsAWedgedSessionWithADummyMessage) {
    know_each_other();
    claim(alice, "@bob:x");
    ASSERT_TRUE(send_to_bob({{"n", 1}}));
    bob.sync();
    // Bob answers, so Alice's session turns into a normal one (no more pre-key messages).
    auto back = bob.machine->encrypt_to_devices("org.example.pong", {}, {{"@alice:x", "ALICE"}});
    ASSERT_TRUE(bob.machine->mark_request_sent(back->id, server.handle("@bob:x", "BOB", *back)));
    alice.sync();

    // Bob loses his sessions (a store restored from an old copy): Alice's next message cannot be read.
    ASSERT_TRUE(bob.store->remove("olm_sessions", alice.machine->curve25519_key()));
    bob.reopen();
    // Alice notices nothing and uses her old session. As her message is no longer a pre-key one,
    // Bob cannot build a session from it.
    ASSERT_TRUE(send_to_bob({{"n", 3}}));
    auto lost = bob.sync();
    EXPECT_TRUE(lost.to_device.empty());

    // Bob makes a new session and tells Alice through it; afterwards messages flow again.
    claim(bob, "@alice:x");
    // Sends what the machine queued once the claim gave it a session. Alice has to sync before she
    // writes again, since that is how she gets the session Bob can read.
    bob.flush();
    alice.sync();
    ASSERT_TRUE(send_to_bob({{"n", 4}}));
    auto got = bob.sync();
    ASSERT_EQ(got.to_device.size(), 1u);
    EXPECT_EQ(got.to_device[0].event["content"]["n"], 4);
}

TEST_F(OlmPair, PassesClearToDeviceEventsThroughUnchanged) {
    // Put straight into the inbox, so no Olm session or known device is involved.
    server.users["@bob:x"]["BOB"].inbox.push_back(
        {{"type", "m.key.verification.request"}, {"sender", "@alice:x"}, {"content", {{"x", 1}}}});
    auto got = bob.sync();
    ASSERT_EQ(got.to_device.size(), 1u);
    EXPECT_FALSE(got.to_device[0].encrypted);
    EXPECT_EQ(got.to_device[0].event["type"], "m.key.verification.request");
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
