// Whatever shape a server's JSON takes, the machine neither throws nor stops working.
#include <gtest/gtest.h>

#include "drelt/matrix/crypto/attachment.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

// One value or more of each JSON type. Some fit the type of a member they replace, such as "text"
// for a sender, so a test cannot expect a refusal everywhere.
const json kOddValues[] = {nullptr, 1, -1, "text", json::array(), json::object(), true, 1.5};

// Puts 48 events, six for each of the eight values, into a single sync, so one bad event must not
// spoil the handling of the rest.
TEST(HostileInput, MisshapenToDeviceEventsAreDropped) {
    FakeServer server;
    Client bob{server, "@bob:x", "BOB"};
    SyncChanges c;
    for (const auto& v : kOddValues) {
        c.to_device_events.push_back(v);
        c.to_device_events.push_back({{"type", "m.room.encrypted"}, {"sender", "@m:x"}, {"content", v}});
        // The algorithm is valid here, so the odd values sit in the members that are read for an
        // Olm message.
        c.to_device_events.push_back(
            {{"type", "m.room.encrypted"},
             {"sender", "@m:x"},
             {"content", {{"algorithm", kOlmAlgorithm}, {"sender_key", v}, {"ciphertext", v}}}});
        // The request comes from Bob's own user, so it cannot be put aside merely for coming from
        // somebody else.
        c.to_device_events.push_back({{"type", "m.room_key_request"},
                                      {"sender", "@bob:x"},
                                      {"content", {{"action", "request"}, {"body", v}}}});
        c.to_device_events.push_back({{"type", "m.room_key.withheld"}, {"sender", "@m:x"}, {"content", v}});
        c.to_device_events.push_back({{"type", v}, {"sender", v}, {"content", v}});
    }
    // Checks two things: nothing is thrown, and the sync as a whole still succeeds.
    EXPECT_NO_THROW({ ASSERT_TRUE(bob.machine->receive_sync_changes(c)); });
    // Still works afterwards.
    Client alice{server, "@alice:x", "ALICE"};
    // Needs Bob's uploaded keys and an Olm session with him, so it shows that his machine still
    // takes in new room keys.
    auto ev = alice.send("!r:x", joined({"@alice:x", "@bob:x"}), "m.room.message", {{"body", "fine"}});
    bob.sync();
    EXPECT_TRUE(bob.machine->decrypt_room_event("!r:x", ev));
}

// Runs 96 decryptions: for each of the eight values, five outer members, six content members and
// the whole event. Only the absence of a throw is checked; the results are discarded.
TEST(HostileInput, MisshapenRoomEventsAreBadFormat) {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};
    auto ev = alice.send("!r:x", joined({"@alice:x", "@bob:x"}), "m.room.message", {{"body", "fine"}});
    // Bob must hold the key first, or decryption could end at the missing session without reaching
    // the odd member.
    bob.sync();
    for (const auto& v : kOddValues) {
        for (const char* field : {"content", "sender", "event_id", "origin_server_ts", "type"}) {
            // Starts from the good event each time, so exactly one member is odd.
            auto bad = ev;
            bad[field] = v;
            EXPECT_NO_THROW((void)bob.machine->decrypt_room_event("!r:x", bad)) << field;
        }
        for (const char* field :
             {"algorithm", "session_id", "ciphertext", "sender_key", "device_id", "m.relates_to"}) {
            auto bad = ev;
            bad["content"][field] = v;
            EXPECT_NO_THROW((void)bob.machine->decrypt_room_event("!r:x", bad)) << field;
        }
        EXPECT_NO_THROW((void)bob.machine->decrypt_room_event("!r:x", v));
    }
}

// Each value gets a fresh server, machine and clock, so leftovers of one run cannot hide a problem
// in the next.
TEST(HostileInput, MisshapenAnswersAreRefusedAsValues) {
    for (const auto& v : kOddValues) {
        ManualClock time;
        FakeServer server;
        Client bob{server, "@bob:x", "BOB", nullptr, time.clock()};
        RawDevice m{server, "@m:x", "DEV"};
        m.publish_one_time_keys(1);
        // The odd value moves one level deeper with each answer: the whole body, the device map,
        // the user's entry, and last the device together with the master key.
        const json queries[] = {v,
                                {{"device_keys", v}},
                                {{"device_keys", {{"@m:x", v}}}},
                                {{"device_keys", {{"@m:x", {{"DEV", v}}}}}, {"master_keys", {{"@m:x", v}}}}};
        bob.machine->update_tracked_users({"@m:x"});
        for (const auto& answer : queries) {
            // Makes the machine want a query again, even if it took the previous answer as
            // complete.
            bob.machine->mark_users_changed({"@m:x"});
            for (auto& r : bob.machine->outgoing_requests())
                EXPECT_NO_THROW((void)bob.machine->mark_request_sent(r.id, answer));
        }
        bob.machine->mark_users_changed({"@m:x"});
        // Now the server itself answers, so the device must turn up in spite of the four answers
        // before.
        bob.flush();
        ASSERT_TRUE(bob.machine->device("@m:x", "DEV")) << "a good answer still counts after bad ones";
        const json claims[] = {v,
                               {{"one_time_keys", v}},
                               {{"one_time_keys", {{"@m:x", {{"DEV", v}}}}}},
                               {{"one_time_keys", {{"@m:x", {{"DEV", {{"signed_curve25519:A", v}}}}}}}}};
        for (const auto& answer : claims) {
            time.advance(2 * 60 * 60 * 1000);  // devices without keys are asked again only after a while
            // That a claim is still offered shows that the previous odd answer did not pass for a
            // session.
            auto claim = bob.machine->missing_sessions_request({"@m:x"});
            ASSERT_TRUE(claim);
            EXPECT_NO_THROW((void)bob.machine->mark_request_sent(claim->id, answer));
        }
        // Whatever is still waiting gets the bare value as its answer, whatever its kind.
        for (const auto& r : bob.machine->outgoing_requests()) {
            EXPECT_NO_THROW((void)bob.machine->mark_request_sent(r.id, v));
        }
    }
}

// Here a refusal is required in each case, not just the absence of a throw. The ciphertext and
// file object are good to begin with, so the one changed member must be the cause.
TEST(HostileInput, MisshapenFileObjectsAreRefusedAsValues) {
    auto enc = encrypt_attachment(as_bytes("some bytes"));
    for (const auto& v : kOddValues) {
        for (const char* field : {"v", "key", "iv", "hashes"}) {
            auto bad = enc.file;
            bad[field] = v;
            EXPECT_NO_THROW(EXPECT_FALSE(decrypt_attachment(enc.ciphertext, bad))) << field;
        }
        // The key stays an object with one odd member, so the check has to look inside it. An
        // empty `key_ops` list is refused too.
        for (const char* field : {"kty", "alg", "key_ops", "k"}) {
            auto bad = enc.file;
            bad["key"][field] = v;
            EXPECT_NO_THROW(EXPECT_FALSE(decrypt_attachment(enc.ciphertext, bad))) << field;
        }
        EXPECT_NO_THROW(EXPECT_FALSE(decrypt_attachment(enc.ciphertext, v)));
        EXPECT_NO_THROW(
            (void)RoomEncryptionSettings::from_state({{"algorithm", v}, {"rotation_period_ms", v}}, ""));
    }
}

// A stored record whose members have another form than written (found by fuzzing the machine's opening):
// the machine opens, or refuses an account it cannot read, and never throws.
TEST(HostileInput, StoredRecordsOfAnUnexpectedFormAreLeftOutWhenTheMachineOpens) {
    struct Case {
        const char* kind;
        const char* member;
        bool opens;
    };
    // Each row names a kind of stored record and one member in it. Only the account's `user_id`
    // keeps the machine from opening; the other seven rows must leave it able to open.
    const Case cases[] = {
        {"account", "device_keys_uploaded", true}, {"account", "user_id", false},
        {"devices", "devices", true},              {"inbound_group", "room_id", true},
        {"inbound_group", "trust", true},          {"outbound_group", "created_ms", true},
        {"olm_sessions", "last_used_ms", true},    {"megolm_index", "ts", true},
    };
    for (const auto& c : cases) {
        for (const auto& odd : kOddValues) {
            FakeServer server;
            Client alice{server, "@alice:x", "ALICE"};
            Client bob{server, "@bob:x", "BOB"};
            // Receiving, decrypting and then sharing a key of his own gives Bob a record of each
            // kind in the table. The assertion on `load_all` catches a kind that was left empty.
            auto ev = alice.send("!r:x", joined({"@alice:x", "@bob:x"}), "m.room.message", {{"body", "hi"}});
            bob.sync();
            ASSERT_TRUE(bob.machine->decrypt_room_event("!r:x", ev));
            bob.share("!r:x", joined({"@alice:x", "@bob:x"}));
            auto all = bob.store->load_all(c.kind);
            ASSERT_TRUE(all && !all->empty()) << c.kind;
            for (const auto& [id, blob] : *all) {
                json j = json::parse(blob.str());
                // Some records may be lists; there only the first element is changed.
                json& record = j.is_array() ? j[0] : j;
                record[c.member] = odd;
                ASSERT_TRUE(bob.store->save(c.kind, id, SecretString(j.dump())));
            }
            // The running machine goes first, so only the new one works with the changed store.
            bob.machine.reset();
            std::unique_ptr<OlmMachine> reopened;
            EXPECT_NO_THROW({
                auto m = OlmMachine::open("@bob:x", "BOB", *bob.store);
                if (m) reopened = std::move(*m);
            }) << c.kind << "." << c.member << " = " << odd.dump();
            // "text" and true only have to pass the check for throws; the other six values also
            // have to match `opens`.
            if (odd.is_boolean() || odd.is_string()) continue;  // may be the member's own form
            EXPECT_EQ(reopened != nullptr, c.opens) << c.kind << "." << c.member << " = " << odd.dump();
            if (reopened) {
                EXPECT_NO_THROW((void)reopened->decrypt_room_event("!r:x", ev));
            }
        }
    }
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
