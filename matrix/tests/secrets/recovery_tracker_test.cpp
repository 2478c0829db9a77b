/*
 * Follows the recovery state as account data and held secrets arrive bit by bit, and checks how
 * held keys are measured against published ones. The tracker keeps the latest account data and
 * flags, and its change methods return true when the state moved. Changes that come before
 * account_data_loaded are kept but leave the state unknown. The flags given to secrets_changed are
 * of the kind that check_held works out, which the last test covers.
 */
#include "drelt/matrix/secrets/recovery_tracker.hpp"

#include <gtest/gtest.h>

#include "vectors.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;
using test::key_from_hex;

const json& peer() {
    return test::vectors()["peer_account"];
}

TEST(RecoveryTracker, MovesWithAccountDataAndSecrets) {
    RecoveryTracker t;
    EXPECT_EQ(t.state(), RecoveryState::unknown);
    EXPECT_FALSE(t.account_data_changed("m.secret_storage.default_key", {{"key", "PeerKeyId1"}}));
    EXPECT_EQ(t.state(), RecoveryState::unknown);

    EXPECT_TRUE(t.account_data_loaded({}));
    // The early change counts once loaded, but names no key description yet.
    EXPECT_EQ(t.state(), RecoveryState::disabled);

    EXPECT_TRUE(t.account_data_changed("m.secret_storage.key.PeerKeyId1",
                                       peer()["account_data"]["m.secret_storage.key.PeerKeyId1"]));
    EXPECT_EQ(t.state(), RecoveryState::incomplete);
    // A type that has nothing to do with recovery leaves the state alone.
    EXPECT_FALSE(t.account_data_changed("m.direct", json::object()));

    EXPECT_TRUE(t.secrets_changed({true, true, true, true}));
    EXPECT_EQ(t.state(), RecoveryState::enabled);
    // The same flags again are no change, so the answer is false.
    EXPECT_FALSE(t.secrets_changed({true, true, true, true}));

    // Another device switched secret storage off.
    EXPECT_TRUE(t.account_data_changed("m.secret_storage.default_key", json::object()));
    EXPECT_EQ(t.state(), RecoveryState::disabled);
}

TEST(RecoveryTracker, ConcernsOnlyRecoveryTypes) {
    for (const char* t : {"m.secret_storage.default_key", "m.secret_storage.key.abc",
                          "m.cross_signing.master", "m.megolm_backup.v1"}) {
        EXPECT_TRUE(RecoveryTracker::concerns_recovery(t)) << t;
    }
    // The second name shows that the backup type must match in full, while a key description
    // matches by its prefix, whatever id follows.
    for (const char* t : {"m.direct", "m.megolm_backup.v1.other", "ru.dastrin.drelt.x", "m.push_rules"}) {
        EXPECT_FALSE(RecoveryTracker::concerns_recovery(t)) << t;
    }
}

TEST(CheckHeld, CountsOnlyKeysThatMatchWhatIsPublishedNow) {
    auto own = identity_from_keys_query(peer()["keys_query"], peer()["user_id"].get<std::string>());
    auto backup = parse_backup_version(peer()["backup_version"]);
    auto forged = parse_backup_version(peer()["forged_backup_version"]);
    ASSERT_TRUE(own && backup && forged);
    auto seed = [](const char* n) { return key_from_hex(peer()["seeds"][n]); };
    CrossSigningSeeds seeds{seed("master"), seed("self_signing"), seed("user_signing")};
    Key32 backup_key = seed("backup");

    EXPECT_TRUE(check_held(seeds, &backup_key, &*own, &*backup).all());
    // Another published backup key costs the backup flag alone; the cross-signing flags stay.
    HeldSecrets new_backup = check_held(seeds, &backup_key, &*own, &*forged);
    EXPECT_FALSE(new_backup.backup);
    EXPECT_TRUE(new_backup.master);
    // Without a published identity there is nothing to compare the seed with, so it does not count
    // as held.
    EXPECT_FALSE(check_held(seeds, &backup_key, nullptr, &*backup).master);
    // Both swapped seeds are real, but each derives the other's public key. The third still
    // counts, so the seeds are judged one by one.
    CrossSigningSeeds swapped{seed("self_signing"), seed("master"), seed("user_signing")};
    HeldSecrets h = check_held(swapped, nullptr, &*own, &*backup);
    EXPECT_FALSE(h.master);
    EXPECT_FALSE(h.self_signing);
    EXPECT_TRUE(h.user_signing);
    EXPECT_FALSE(h.backup);
}

}  // namespace
}  // namespace drelt::matrix::secrets
