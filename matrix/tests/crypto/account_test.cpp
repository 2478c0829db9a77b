// The device's own keys: what gets uploaded, and that the one-time and fallback keys stay topped up.
#include <gtest/gtest.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

// Returns the first key upload in the queue and passes over other kinds of request. With none
// queued it returns an empty request, which the tests recognise by its null body.
OutgoingRequest only_upload(OlmMachine& m) {
    auto reqs = m.outgoing_requests();
    for (auto& r : reqs)
        if (r.kind == RequestKind::KeysUpload) return r;
    return {};
}

// The upload is never marked as sent here, so asking again at the end must not produce a second
// one.
TEST(Account, FirstUploadCarriesSignedDeviceKeysOneTimeKeysAndAFallbackKey) {
    MemoryCryptoStore store;
    auto m = OlmMachine::open("@a:x", "DEV", store).value();
    auto up = only_upload(*m);
    ASSERT_EQ(up.path, "/_matrix/client/v3/keys/upload");
    const auto& dk = up.body["device_keys"];
    EXPECT_EQ(dk["user_id"], "@a:x");
    EXPECT_EQ(dk["device_id"], "DEV");
    EXPECT_EQ(dk["keys"]["curve25519:DEV"], m->curve25519_key());
    EXPECT_EQ(dk["keys"]["ed25519:DEV"], m->ed25519_key());
    EXPECT_TRUE(verify_json_signature(dk, "@a:x", "DEV", m->ed25519_key()));
    EXPECT_EQ(up.body["one_time_keys"].size(), 50u);
    // Every one-time key is signed by itself, and each signature must verify against the device's
    // own ed25519 key.
    for (auto& [id, k] : up.body["one_time_keys"].items()) {
        EXPECT_EQ(id.rfind("signed_curve25519:", 0), 0u);
        EXPECT_TRUE(verify_json_signature(k, "@a:x", "DEV", m->ed25519_key()));
        EXPECT_TRUE(x25519_key_usable(k["key"].get<std::string>()));
    }
    ASSERT_EQ(up.body["fallback_keys"].size(), 1u);
    // The key id is not known beforehand, so the single entry is taken by position.
    auto fb = up.body["fallback_keys"].begin().value();
    EXPECT_EQ(fb["fallback"], true);
    EXPECT_TRUE(verify_json_signature(fb, "@a:x", "DEV", m->ed25519_key()));
    // Only one upload at a time.
    EXPECT_TRUE(only_upload(*m).body.is_null());
}

TEST(Account, TopsUpOneTimeKeysFromTheSyncCountAndReplacesAUsedFallbackKey) {
    MemoryCryptoStore store;
    auto m = OlmMachine::open("@a:x", "DEV", store).value();
    auto up = only_upload(*m);
    // The answer reports 50 keys on the server, a full stock, so no further upload should be due.
    ASSERT_TRUE(m->mark_request_sent(up.id, {{"one_time_key_counts", {{"signed_curve25519", 50}}}}));
    EXPECT_TRUE(m->outgoing_requests().empty() || only_upload(*m).body.is_null());

    SyncChanges c;
    // The server has 12 keys left of the 50 wanted, so 50 - 12 = 38 new ones are uploaded. The
    // fallback key is listed as unused and stays, and the device keys, already acknowledged, are
    // not sent again.
    c.one_time_key_counts = {{{"signed_curve25519", 12}}};
    c.unused_fallback_key_types = std::vector<std::string>{"signed_curve25519"};
    ASSERT_TRUE(m->receive_sync_changes(c));
    auto more = only_upload(*m);
    EXPECT_FALSE(more.body.contains("device_keys"));
    EXPECT_EQ(more.body["one_time_keys"].size(), 38u);
    EXPECT_FALSE(more.body.contains("fallback_keys"));
    ASSERT_TRUE(m->mark_request_sent(more.id, {{"one_time_key_counts", {{"signed_curve25519", 50}}}}));

    c.one_time_key_counts = {{{"signed_curve25519", 50}}};
    // A list that is present but empty says the fallback key has been used, so a new one is due.
    // The one-time count is back at 50, and the upload carries the fallback key without any
    // one-time keys.
    c.unused_fallback_key_types = std::vector<std::string>{};
    ASSERT_TRUE(m->receive_sync_changes(c));
    auto fb = only_upload(*m);
    EXPECT_FALSE(fb.body.contains("one_time_keys"));
    ASSERT_EQ(fb.body["fallback_keys"].size(), 1u);
}

// The count is an optional map with two kinds of empty. An unset optional changes nothing, while a
// map without the signed_curve25519 entry counts as zero and leads to 50 new keys.
TEST(Account, ACountLeftOutOfTheSyncMeansNoKeysAreLeft) {
    MemoryCryptoStore store;
    auto m = OlmMachine::open("@a:x", "DEV", store).value();
    auto up = only_upload(*m);
    ASSERT_TRUE(m->mark_request_sent(up.id, {{"one_time_key_counts", {{"signed_curve25519", 50}}}}));
    SyncChanges none;  // no count at all: nothing is known to have changed
    ASSERT_TRUE(m->receive_sync_changes(none));
    EXPECT_TRUE(only_upload(*m).body.is_null());
    SyncChanges zero;
    // emplace() sets the optional to an empty map, which is not the same as leaving it unset.
    zero.one_time_key_counts.emplace();  // the server leaves out algorithms at zero
    ASSERT_TRUE(m->receive_sync_changes(zero));
    EXPECT_EQ(only_upload(*m).body["one_time_keys"].size(), 50u);
}

TEST(SyncChanges, ReadsTheEncryptionPartsOfASyncAnswer) {
    // Entries of the wrong type are skipped without failing the whole answer: the 3 among the
    // events, the 5 among the changed users and the negative key count. The fallback key types are
    // read here from a field name with an unstable prefix.
    auto c = SyncChanges::from_sync_response(json::parse(R"({
        "next_batch": "s1",
        "to_device": {"events": [{"type": "m.dummy", "sender": "@a:x", "content": {}}, 3]},
        "device_lists": {"changed": ["@a:x", 5], "left": ["@b:x"]},
        "device_one_time_keys_count": {"signed_curve25519": 7, "curve25519": -1},
        "org.matrix.msc2732.device_unused_fallback_key_types": ["signed_curve25519"]
    })"));
    ASSERT_EQ(c.to_device_events.size(), 1u);
    EXPECT_EQ(c.changed_users, std::vector<std::string>{"@a:x"});
    EXPECT_EQ(c.left_users, std::vector<std::string>{"@b:x"});
    ASSERT_TRUE(c.one_time_key_counts);
    EXPECT_EQ(c.one_time_key_counts->at("signed_curve25519"), 7u);
    EXPECT_EQ(c.one_time_key_counts->count("curve25519"), 0u);
    EXPECT_EQ(c.unused_fallback_key_types, std::vector<std::string>{"signed_curve25519"});

    // Absent fields must stay unset. Read as zero, they would make the machine upload a full set
    // of keys after every sync that leaves them out.
    auto empty = SyncChanges::from_sync_response(json::parse(R"({"next_batch": "s2"})"));
    EXPECT_FALSE(empty.one_time_key_counts) << "no count field: nothing known, not zero";
    EXPECT_FALSE(empty.unused_fallback_key_types);
}

// The inner scope destroys the first machine, so the second can get the same keys only from the
// store. A store belongs to the device it was first opened for, and opening it under another
// device id fails instead of replacing the identity.
TEST(Account, RestoresTheSameIdentityFromTheStoreAndRefusesAnotherDevice) {
    MemoryCryptoStore store;
    std::string curve, ed;
    {
        auto m = OlmMachine::open("@a:x", "DEV", store).value();
        curve = m->curve25519_key();
        ed = m->ed25519_key();
    }
    auto again = OlmMachine::open("@a:x", "DEV", store);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->curve25519_key(), curve);
    EXPECT_EQ((*again)->ed25519_key(), ed);
    EXPECT_FALSE(OlmMachine::open("@a:x", "OTHER", store));
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
