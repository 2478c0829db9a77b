/*
 * Runs recovery_state over a table of account data and held secrets and checks the state that
 * comes out. Without account data the answer is unknown, and without a usable default key it is
 * disabled whatever is held. With such a key it is enabled once storage and held secrets are both
 * complete, and incomplete until then. A second test pins the names of the states.
 */
#include "drelt/matrix/secrets/recovery_state.hpp"

#include <gtest/gtest.h>

#include "vectors.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;

// Builds a new map per call, so a case can erase or change entries without touching the shared
// vectors.
AccountData peer_data() {
    AccountData d;
    for (const auto& [type, content] : test::vectors()["peer_account"]["account_data"].items())
        d[type] = content;
    return d;
}

TEST(RecoveryState, FromAccountDataAndHeldSecrets) {
    const HeldSecrets none{};
    // The flags go by position, and the last one stands for the backup key.
    const HeldSecrets cross_signing_only{true, true, true, false};
    const HeldSecrets everything{true, true, true, true};

    AccountData empty;
    AccountData storage_without_backup = peer_data();
    storage_without_backup.erase("m.megolm_backup.v1");
    AccountData default_without_description = peer_data();
    default_without_description.erase("m.secret_storage.key.PeerKeyId1");
    AccountData default_cleared = peer_data();
    // Cleared means that the entry is still there but names no key.
    default_cleared["m.secret_storage.default_key"] = json::object();
    AccountData odd_algorithm = peer_data();
    odd_algorithm["m.secret_storage.key.PeerKeyId1"]["algorithm"] = "org.example.other";

    struct Case {
        // An empty optional and an empty map are different cases: the first gives unknown, the
        // second was loaded and gives disabled.
        std::optional<AccountData> data;
        HeldSecrets held;
        RecoveryState expected;
        const char* why;
    } cases[] = {
        {std::nullopt, everything, RecoveryState::unknown, "account data not loaded yet"},
        {empty, none, RecoveryState::disabled, "no secret storage"},
        {empty, everything, RecoveryState::disabled, "secrets held but no storage"},
        {default_without_description, everything, RecoveryState::disabled, "default key names nothing"},
        {default_cleared, everything, RecoveryState::disabled, "default key cleared"},
        {odd_algorithm, everything, RecoveryState::disabled, "default key of an unknown algorithm"},
        {storage_without_backup, cross_signing_only, RecoveryState::incomplete, "storage without backup"},
        {peer_data(), none, RecoveryState::incomplete, "everything stored, nothing held"},
        {peer_data(), HeldSecrets{true, false, true, true}, RecoveryState::incomplete, "one key missing"},
        {peer_data(), everything, RecoveryState::enabled, "everything"},
    };
    for (const auto& c : cases) EXPECT_EQ(recovery_state(c.data, c.held), c.expected) << c.why;
}

TEST(RecoveryState, NamesAsTheProgramWritesThem) {
    EXPECT_EQ(recovery_state_name(RecoveryState::unknown), "Unknown");
    EXPECT_EQ(recovery_state_name(RecoveryState::enabled), "Enabled");
    EXPECT_EQ(recovery_state_name(RecoveryState::disabled), "Disabled");
    EXPECT_EQ(recovery_state_name(RecoveryState::incomplete), "Incomplete");
}

}  // namespace
}  // namespace drelt::matrix::secrets
