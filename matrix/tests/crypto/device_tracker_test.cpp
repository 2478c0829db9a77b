// Device lists: which query answers are believed, when users are queried again, and cross-signing keys.
#include "device_tracker.hpp"

#include <gtest/gtest.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

TEST(DeviceKeys, OnlyWellFormedSelfSignedKeysPass) {
    FakeServer server;
    RawDevice d{server, "@m:x", "DEV", false};
    auto good = d.device_keys();
    ASSERT_TRUE(DeviceTracker::check_device_keys(good, "@m:x", "DEV"));
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        // True means the changed object gets a valid new signature, so only the check of its
        // fields can refuse it. False leaves the signature stale, foreign or absent, which is
        // itself the fault under test.
        bool resign;
    };
    const Case cases[] = {
        {"another user in the object", [](json& k) { k["user_id"] = "@n:x"; }, true},
        {"another device in the object", [](json& k) { k["device_id"] = "OTHER"; }, true},
        {"no curve key", [](json& k) { k["keys"].erase("curve25519:DEV"); }, true},
        {"no signing key", [](json& k) { k["keys"].erase("ed25519:DEV"); }, true},
        {"changed after signing", [](json& k) { k["algorithms"] = {"x"}; }, false},
        {"signed by another key", [](json& k) { k["signatures"]["@m:x"]["ed25519:DEV"] = "AAAA"; }, false},
        {"no signature", [](json& k) { k.erase("signatures"); }, false},
    };
    for (const auto& c : cases) {
        auto keys = good;
        if (c.resign) keys.erase("signatures");
        c.change(keys);
        // Signing has to follow the change. Signing first would make every case fail on its
        // signature and leave the field checks untested.
        if (c.resign) keys = d.signed_object(keys);
        EXPECT_FALSE(DeviceTracker::check_device_keys(keys, "@m:x", "DEV")) << c.what;
    }
    // Unsigned extras are not part of what is signed.
    good["unsigned"] = {{"device_display_name", "Phone"}};
    auto info = DeviceTracker::check_device_keys(good, "@m:x", "DEV");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->display_name, "Phone");
}

// Bob's side of device tracking, with the server's answers under the test's control.
struct Tracking : ::testing::Test {
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};

    // Returns the users Bob asks about and also answers those queries, so tests call it just to
    // load device lists. A query that was not marked as sent would stay pending and turn up in the
    // next call.
    std::vector<std::string> queried() {
        std::vector<std::string> users;
        for (auto& r : bob.machine->outgoing_requests()) {
            // Requests of other kinds are passed over and stay unanswered.
            if (r.kind != RequestKind::KeysQuery) continue;
            for (auto& [u, _] : r.body["device_keys"].items()) users.push_back(u);
            EXPECT_TRUE(bob.machine->mark_request_sent(r.id, server.handle("@bob:x", "BOB", r)));
        }
        return users;
    }
};

TEST_F(Tracking, QueriesNewUsersOnceAndAgainOnlyWhenTheyChange) {
    RawDevice m{server, "@m:x", "DEV"};
    bob.machine->update_tracked_users({"@m:x"});
    EXPECT_EQ(queried(), std::vector<std::string>{"@m:x"});
    EXPECT_TRUE(queried().empty());
    bob.machine->update_tracked_users({"@m:x"});
    EXPECT_TRUE(queried().empty()) << "already known";
    SyncChanges c;
    // Both users are reported as changed, but Bob follows only the first.
    c.changed_users = {"@m:x", "@stranger:x"};
    ASSERT_TRUE(bob.machine->receive_sync_changes(c));
    EXPECT_EQ(queried(), std::vector<std::string>{"@m:x"}) << "untracked users are not queried";
    // The list is emptied so that the second sync reports nothing but the departure.
    c.changed_users.clear();
    c.left_users = {"@m:x"};
    ASSERT_TRUE(bob.machine->receive_sync_changes(c));
    // Marking a user as changed does not start following them again, so no query results.
    bob.machine->mark_users_changed({"@m:x"});
    EXPECT_TRUE(queried().empty()) << "no longer followed after leaving";
}

TEST_F(Tracking, LeavesOutForgedDevicesAndKeepsTheKeysADeviceIdFirstHad) {
    RawDevice m{server, "@m:x", "DEV"};
    RawDevice forged{server, "@m:x", "FORGED", false};
    auto keys = forged.device_keys();
    // The signature is filed under FORGED but was made by another device's account over other
    // text. DEV comes in the same answer and must still be accepted: one bad device does not spoil
    // the rest.
    keys["signatures"]["@m:x"]["ed25519:FORGED"] = m.account.sign("something else");
    server.users["@m:x"]["FORGED"].device_keys = keys;
    bob.machine->update_tracked_users({"@m:x"});
    queried();
    EXPECT_TRUE(bob.machine->device("@m:x", "DEV"));
    EXPECT_FALSE(bob.machine->device("@m:x", "FORGED"));
    // Taken before the second answer, as the value that must survive it.
    auto first = bob.machine->device("@m:x", "DEV")->ed25519;

    // The server now claims DEV has other (properly self-signed) keys.
    RawDevice impostor{server, "@m:x", "DEV", false};
    // These keys are signed correctly by their own signing key, so the signature check alone would
    // let them in. What stops them is the key Bob remembers for this device id.
    server.users["@m:x"]["DEV"].device_keys = impostor.device_keys();
    // Without this mark Bob would not ask again, and the old key would remain simply because he
    // never saw the new one.
    bob.machine->mark_users_changed({"@m:x"});
    queried();
    EXPECT_EQ(bob.machine->device("@m:x", "DEV")->ed25519, first);
}

TEST_F(Tracking, ForgetsDevicesTheAnswerNoLongerLists) {
    RawDevice a{server, "@m:x", "A"};
    RawDevice b{server, "@m:x", "B"};
    bob.machine->update_tracked_users({"@m:x"});
    queried();
    EXPECT_EQ(bob.machine->devices("@m:x").size(), 2u);
    // An answer is taken as the user's whole device list, so a device it leaves out is removed:
    // two devices become one.
    server.users["@m:x"].erase("B");
    bob.machine->mark_users_changed({"@m:x"});
    queried();
    EXPECT_EQ(bob.machine->devices("@m:x").size(), 1u);
}

TEST_F(Tracking, RemembersDevicesAndTrustOverARestart) {
    RawDevice m{server, "@m:x", "DEV"};
    bob.machine->update_tracked_users({"@m:x"});
    queried();
    ASSERT_TRUE(bob.machine->set_local_trust("@m:x", "DEV", LocalTrust::Verified));
    bob.reopen();
    auto d = bob.machine->device("@m:x", "DEV");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->verified());
    // The fact that the list is up to date is stored too; otherwise the restart would cause a new
    // query.
    EXPECT_TRUE(queried().empty());
}

// Cross-signing keys made by hand: a master key, and a self-signing key it signs.
struct CrossSigning : Tracking {
    Account master = Account::create().value();
    Account self_signing = Account::create().value();
    RawDevice device{server, "@m:x", "DEV"};

    // A cross-signing key has no device id, so its public key serves as the name after "ed25519:".
    json key(const Account& k, const char* usage) {
        return {{"user_id", "@m:x"},
                {"usage", {usage}},
                {"keys", {{"ed25519:" + k.ed25519_key(), k.ed25519_key()}}}};
    }
    // Under Matrix signing rules the signatures already present are not part of the signed text,
    // so several signers can sign one object in turn. The object is taken by value and the
    // caller's copy stays as it was.
    json signed_by(json object, const Account& signer) {
        object["signatures"]["@m:x"]["ed25519:" + signer.ed25519_key()] =
            signer.sign(canonical_json_for_signing(object));
        return object;
    }
    // The master key signs itself and the device is signed by self_signing in every test. Only the
    // self-signing key object varies, so a different outcome must come from it.
    void publish(json ssk) {
        server.master_keys["@m:x"] = signed_by(key(master, "master"), master);
        server.self_signing_keys["@m:x"] = ssk;
        auto keys = device.device_keys();
        keys["signatures"]["@m:x"]["ed25519:" + self_signing.ed25519_key()] =
            self_signing.sign(canonical_json_for_signing(keys));
        server.users["@m:x"]["DEV"].device_keys = keys;
        // The server's data has to be complete before this, because the query that follows reads
        // it.
        bob.machine->update_tracked_users({"@m:x"});
        queried();
    }
};

TEST_F(CrossSigning, ReadsTheKeysAndTheDevicesSignatureByTheSelfSigningKey) {
    // The full chain: the master key signs the self-signing key, which signs the device.
    publish(signed_by(key(self_signing, "self_signing"), master));
    auto id = bob.machine->identity("@m:x");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->master.public_key, master.ed25519_key());
    ASSERT_TRUE(id->self_signing);
    EXPECT_EQ(id->self_signing->public_key, self_signing.ed25519_key());
    EXPECT_TRUE(bob.machine->device("@m:x", "DEV")->cross_signed);
}

TEST_F(CrossSigning, DropsASelfSigningKeyTheMasterKeyDidNotSign) {
    Account other = Account::create().value();
    publish(signed_by(key(self_signing, "self_signing"), other));
    auto id = bob.machine->identity("@m:x");
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->self_signing);
    // The device's signature by self_signing is still correct, but it counts for nothing once the
    // link from the master key to that key is broken.
    EXPECT_FALSE(bob.machine->device("@m:x", "DEV")->cross_signed);
}

TEST_F(CrossSigning, DropsAKeyWithTheWrongUsage) {
    // The signature is the master key's own, so the usage is the only thing wrong. A key meant for
    // another role must not fill this one.
    publish(signed_by(key(self_signing, "user_signing"), master));
    EXPECT_FALSE(bob.machine->identity("@m:x")->self_signing);
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
