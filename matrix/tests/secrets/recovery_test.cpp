// Recovery of an account whose secret storage, cross-signing and backup an independent implementation set up
// (make_vectors.py), from the recovery key as a user would type it to the decrypted backup.
#include "drelt/matrix/secrets/recovery.hpp"

#include <gtest/gtest.h>

#include "drelt/matrix/secrets/backup_session.hpp"
#include "drelt/matrix/secrets/recovery_key.hpp"
#include "drelt/matrix/secrets/signed_json.hpp"
#include "drelt/matrix/secrets/trust.hpp"
#include "vectors.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;
using test::key_from_hex;

// Refers into the shared vectors and is const, so a test that wants to alter something copies it
// first, as the changed keys query below does.
const json& peer() {
    return test::vectors()["peer_account"];
}
std::string me() {
    return peer()["user_id"];
}
std::string device() {
    return peer()["device_id"];
}

AccountData peer_data() {
    AccountData d;
    for (const auto& [type, content] : peer()["account_data"].items()) d[type] = content;
    return d;
}

// What a client has fetched before it recovers: account data, own identity, backup version and own
// devices, along with this device's public key. Each test builds its own Account, so it can swap
// the backup or the identity without affecting another test.
struct Account {
    AccountData data = peer_data();
    UserIdentity own = *identity_from_keys_query(peer()["keys_query"], me());
    BackupVersion backup = *parse_backup_version(peer()["backup_version"]);
    json devices = peer()["keys_query"]["device_keys"][me()];
    PublicKey32 device_key = *ed25519_public(key_from_hex(peer()["device_seed"]));

    // The context points at own and backup inside this Account, so it must not outlive it.
    RecoveryContext context() const { return {data, &own, &backup}; }
};

TEST(Recovery, TypedRecoveryKeyOpensThePeersAccount) {
    Account a;
    std::string typed = peer()["recovery_key_typed"];
    // Guards the test itself: without a line break in the vector, it would no longer show that a
    // key typed over several lines is accepted.
    ASSERT_NE(typed.find('\n'), std::string::npos);
    // Everything is stored on the server but the empty braces say that nothing is held yet, hence
    // incomplete. The same data gives enabled below, once held() reports the recovered secrets.
    ASSERT_EQ(recovery_state(a.data, {}), RecoveryState::incomplete);

    auto secrets = recover_with_key(typed, a.context());
    ASSERT_TRUE(secrets) << secrets.error().what;
    EXPECT_EQ(secrets->key_id, "PeerKeyId1");
    EXPECT_TRUE(secrets->seeds.complete());
    ASSERT_TRUE(secrets->backup_key);
    EXPECT_EQ(recovery_state(a.data, secrets->held()), RecoveryState::enabled);
    // The form the program hands over after normalising what was typed works the same.
    EXPECT_TRUE(recover_with_key(normalise_key_text(typed).view(), a.context()));

    RecoveryFollowUp next = follow_up(*secrets, a.own, a.devices, device(), a.device_key, &a.backup);
    EXPECT_TRUE(next.own_identity_trusted);
    // The streamed part is evaluated only when the check fails, so the empty optional is not
    // dereferenced on the good path.
    EXPECT_FALSE(next.backup_refused) << next.backup_refused->what;

    // Cross-signed once the upload lands: the server's answer to a keys query then carries this signature.
    ASSERT_TRUE(next.device_signature_upload);
    // The upload is nested by user id and then device id, and the inner object is the whole device
    // entry with the new signature in it. That is why it can stand in for the entry of a later
    // keys query.
    json uploaded = (*next.device_signature_upload)[me()][device()];
    EXPECT_TRUE(device_cross_signed(uploaded, a.own));
    // A cross-signature alone is not enough for verified: the identity behind it must be trusted
    // too, so user_trust supplies that half.
    EXPECT_EQ(device_trust(uploaded, a.own, user_trust(a.own, a.own, true)), DeviceTrust::verified);

    // History this device was never sent keys for.
    auto keys = decrypt_backup(*secrets->backup_key, peer()["backup_keys"]);
    EXPECT_TRUE(keys.failures.empty());
    ASSERT_EQ(keys.keys.size(), 3u);
    // Looks up the expected key by room and session id, so the order in which the backup is
    // decrypted does not matter.
    for (const auto& k : keys.keys) {
        EXPECT_EQ(k.session_key.view(),
                  peer()["expected_session_keys"][k.room_id][k.session_id].get<std::string>());
        EXPECT_EQ(k.sender_key, a.devices["PHONE"]["keys"]["curve25519:PHONE"]);
    }
}

TEST(Recovery, AlreadyCrossSignedDeviceIsNotSignedAgain) {
    Account a;
    auto secrets = *recover_with_key(peer()["recovery_key"].get<std::string>(), a.context());
    auto first = follow_up(secrets, a.own, a.devices, device(), a.device_key, &a.backup);
    // Puts the signed entry where the next keys query would list it. The second follow_up then
    // finds the signature in place and has nothing to upload.
    a.devices[device()] = (*first.device_signature_upload)[me()][device()];
    auto again = follow_up(secrets, a.own, a.devices, device(), a.device_key, &a.backup);
    EXPECT_FALSE(again.device_signature_upload);
}

// The server decides which keys it lists under our device id, and a self-signing signature over
// them would make our other devices accept them. follow_up therefore gets the device's real key as
// well and offers no signature when the published one differs.
TEST(Recovery, DoesNotVouchForKeysTheServerListsUnderOurDeviceId) {
    Account a;
    auto secrets = *recover_with_key(peer()["recovery_key"].get<std::string>(), a.context());
    PublicKey32 real_key{};
    real_key[0] = 9;  // this device's key is not the one published under its id
    auto next = follow_up(secrets, a.own, a.devices, device(), real_key, &a.backup);
    EXPECT_FALSE(next.device_signature_upload);
}

TEST(Recovery, RefusesWrongAndMalformedKeys) {
    Account a;
    std::string wrong = peer()["wrong_recovery_key"];
    std::string good = peer()["recovery_key"];
    // The first key is well-formed but does not open this storage, which is wrong_key. The other
    // two are not valid as text, one cut short by two characters and one no key at all, which is
    // bad_key.
    struct Case {
        std::string key;
        Fault fault;
    } cases[] = {
        {wrong, Fault::wrong_key},
        {good.substr(0, good.size() - 2), Fault::bad_key},
        {"not a key", Fault::bad_key},
    };
    for (const auto& c : cases) {
        auto r = recover_with_key(c.key, a.context());
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().fault, c.fault) << c.key;
        EXPECT_EQ(r.error().what.find(c.key), std::string::npos) << "key in the error";
    }
}

TEST(Recovery, NeedsSecretStorage) {
    Account a;
    // The key descriptions and secrets stay in place. Without the default key entry nothing says
    // which of them to use, so even the right recovery key ends in missing.
    a.data.erase("m.secret_storage.default_key");
    auto r = recover_with_key(peer()["recovery_key"].get<std::string>(), a.context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, Fault::missing);
}

TEST(Recovery, StoredCrossSigningKeysMustBeThePublishedOnes) {
    Account a;
    json q = peer()["keys_query"];
    // Publishes another user's master key as ours, with the user id changed to match, so that the
    // identity still parses. The recovery key opens the storage as before, but the master seed
    // found there does not belong to the published key. The fault is therefore mismatch and not
    // wrong_key.
    q["master_keys"][me()] = peer()["keys_query"]["master_keys"][peer()["other_user_id"].get<std::string>()];
    q["master_keys"][me()]["user_id"] = me();
    std::string pub = q["master_keys"][me()]["keys"].begin().value();
    q["master_keys"][me()]["keys"] = {{"ed25519:" + pub, pub}};
    a.own = *identity_from_keys_query(q, me());
    auto r = recover_with_key(peer()["recovery_key"].get<std::string>(), a.context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, Fault::mismatch);
}

TEST(Recovery, BackupWithoutATrustedSignatureIsNotUsed) {
    Account a;
    a.backup = *parse_backup_version(peer()["untrusted_backup_version"]);
    auto secrets = recover_with_key(peer()["recovery_key"].get<std::string>(), a.context());
    // An untrusted backup does not make recovery fail. The cross-signing keys are still recovered
    // and the identity trusted; the refusal comes out of follow_up, next to that result.
    ASSERT_TRUE(secrets);
    auto next = follow_up(*secrets, a.own, a.devices, device(), a.device_key, &a.backup);
    EXPECT_TRUE(next.own_identity_trusted);
    ASSERT_TRUE(next.backup_refused);
    EXPECT_EQ(next.backup_refused->fault, Fault::bad_signature);
}

TEST(Recovery, BackupWhosePublicKeyWasSwappedIsNotUsed) {
    Account a;
    a.backup = *parse_backup_version(peer()["forged_backup_version"]);
    // Here recovery itself still succeeds, but it hands out no backup key, so the state stays
    // incomplete. follow_up then refuses the backup for its signature.
    auto secrets = recover_with_key(peer()["recovery_key"].get<std::string>(), a.context());
    ASSERT_TRUE(secrets);
    EXPECT_FALSE(secrets->backup_key);  // the stored key is not this backup's
    EXPECT_EQ(recovery_state(a.data, secrets->held()), RecoveryState::incomplete);
    auto next = follow_up(*secrets, a.own, a.devices, device(), a.device_key, &a.backup);
    ASSERT_TRUE(next.backup_refused);
    EXPECT_EQ(next.backup_refused->fault, Fault::bad_signature);
}

TEST(Recovery, NoBackupOnTheServer) {
    Account a;
    // A null backup means that the server has none. The storage still contains a backup secret,
    // but there is no public key to check it against, so it is not handed out.
    RecoveryContext ctx{a.data, &a.own, nullptr};
    auto secrets = recover_with_key(peer()["recovery_key"].get<std::string>(), ctx);
    ASSERT_TRUE(secrets);
    EXPECT_FALSE(secrets->backup_key);
    auto next = follow_up(*secrets, a.own, a.devices, device(), a.device_key, nullptr);
    ASSERT_TRUE(next.backup_refused);
    EXPECT_EQ(next.backup_refused->fault, Fault::missing);
}

TEST(Recovery, PassphraseOpensStorageWeWroteOurselves) {
    // Storage as this layer writes it, opened again with the passphrase.
    const std::string passphrase = "пароль от хранилища";
    // These values must agree with the passphrase entry written into the description below,
    // because recovery derives the key from that entry. The entry leaves out the bits, which then
    // default to 256.
    PassphraseInfo info{"m.pbkdf2", "c2FsdA", 1000, 256};
    Key32 key = *key_from_passphrase(passphrase, info);
    Account a;
    AccountData data;
    json description = *make_key_description(key, "");
    description["passphrase"] = {{"algorithm", "m.pbkdf2"}, {"salt", "c2FsdA"}, {"iterations", 1000}};
    data[key_description_type("mine")] = description;
    // The id "mine" ties three things together: the description's type, this default key entry and
    // the secrets encrypted under it below. If one differed, recovery would not find its way from
    // the default key to the secrets.
    data[std::string(default_key_type)] = default_key_content("mine");
    // The first element spells out std::pair and the other braces take their type from it.
    for (auto [name, seed] : {std::pair{master_secret, "master"},
                              {self_signing_secret, "self_signing"},
                              {user_signing_secret, "user_signing"},
                              {backup_secret, "backup"}}) {
        // What gets encrypted is the Base64 text of the 32 bytes, not the raw bytes.
        std::string b64 = base64_encode(key_from_hex(peer()["seeds"][seed]).data(), 32);
        data[std::string(name)] =
            *secret_content(key, "mine", name, reinterpret_cast<const std::uint8_t*>(b64.data()), b64.size());
    }
    RecoveryContext ctx{data, &a.own, &a.backup};
    auto secrets = recover_with_passphrase(passphrase, ctx);
    ASSERT_TRUE(secrets);
    EXPECT_TRUE(secrets->held().all());
    // A passphrase has no parity to fail: another one simply derives another key. It is the check
    // in the key description that turns it down, so the fault is wrong_key.
    auto wrong = recover_with_passphrase("другой пароль", ctx);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().fault, Fault::wrong_key);
    // The same storage opens with the recovery key form of its key.
    EXPECT_TRUE(recover_with_key(encode_recovery_key(key).view(), ctx));
}

}  // namespace
}  // namespace drelt::matrix::secrets
