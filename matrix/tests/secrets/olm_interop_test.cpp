// Cross-checks against libolm's PkEncryption and PkSigning, which the backup format and cross-signing keys of
// older clients came from: what either side writes, the other reads.
#include <gtest/gtest.h>
#include <olm/olm.h>
#include <olm/pk.h>

#include <vector>

#include "drelt/matrix/secrets/backup_session.hpp"
#include "drelt/matrix/secrets/signed_json.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;

// libolm returns lengths and does not end its output with a null character, so the count has to be
// given.
std::string as_text(const std::vector<char>& v, std::size_t n) {
    return std::string(v.data(), n);
}

Key32 random_key() {
    Key32 k;
    EXPECT_TRUE(random_bytes(k.data(), 32));
    return k;
}

BackedUpRoomKey sample() {
    BackedUpRoomKey k;
    k.room_id = "!r:drelt.test";
    k.session_id = "sid";
    k.sender_key = "c2VuZGVy";
    k.sender_claimed_keys = {{"ed25519", "ZWQ"}};
    // At 300 characters the session key spans many AES blocks, so chaining between blocks is
    // exercised as well as padding.
    k.session_key = SecureString(std::string(300, 'Q'));
    return k;
}

TEST(OlmInterop, LibolmDecryptsOurBackupSessions) {
    Key32 priv = random_key();
    // libolm builds its object inside memory that the caller provides, so this buffer must outlive
    // the pointer and keep its size. The clear call at the end wipes the key from it.
    std::vector<char> mem(olm_pk_decryption_size());
    OlmPkDecryption* dec = olm_pk_decryption(mem.data());
    std::vector<char> pub(olm_pk_key_length());
    // The private key goes in as 32 raw bytes, while the public key comes out as base64 text. That
    // is why our key is encoded before the two are compared.
    ASSERT_NE(olm_pk_key_from_private(dec, pub.data(), pub.size(), priv.data(), 32), olm_error());
    auto our_pub = x25519_public(priv);
    EXPECT_EQ(as_text(pub, pub.size()), base64_encode(*our_pub));

    auto data = encrypt_room_key(*our_pub, sample());
    ASSERT_TRUE(data);
    const json& sd = (*data)["session_data"];
    // These are copies because olm_pk_decrypt overwrites the ciphertext buffer it is given.
    std::string eph = sd["ephemeral"], mac = sd["mac"], ct = sd["ciphertext"];
    // This is an upper bound that includes padding; the real length is the return value n, which
    // is used to cut the text before parsing.
    std::vector<char> plain(olm_pk_max_plaintext_length(dec, ct.size()));
    std::size_t n = olm_pk_decrypt(dec, eph.data(), eph.size(), mac.data(), mac.size(), ct.data(), ct.size(),
                                   plain.data(), plain.size());
    ASSERT_NE(n, olm_error()) << olm_pk_decryption_last_error(dec);
    json j = json::parse(as_text(plain, n));
    EXPECT_EQ(j["session_key"], std::string(300, 'Q'));
    // sample() sets no algorithm, so encrypt_room_key must add it to the encrypted payload itself.
    EXPECT_EQ(j["algorithm"], "m.megolm.v1.aes-sha2");
    olm_clear_pk_decryption(dec);
}

TEST(OlmInterop, WeDecryptLibolmsBackupSessions) {
    Key32 priv = random_key();
    auto pub = base64_encode(*x25519_public(priv));
    std::vector<char> mem(olm_pk_encryption_size());
    OlmPkEncryption* enc = olm_pk_encryption(mem.data());
    ASSERT_NE(olm_pk_encryption_set_recipient_key(enc, pub.data(), pub.size()), olm_error());
    // Only what belongs inside the ciphertext is built here. The message index, forwarded count
    // and verified flag are added in the clear around it.
    std::string plain = json{
        {"algorithm", "m.megolm.v1.aes-sha2"},
        {"forwarding_curve25519_key_chain", json::array()},
        {"sender_key", "c2VuZGVy"},
        {"sender_claimed_keys", {{"ed25519", "ZWQ"}}},
        {"session_key",
         "U0VTU0lPTg"}}.dump();
    std::vector<char> ct(olm_pk_ciphertext_length(enc, plain.size()));
    std::vector<char> mac(olm_pk_mac_length(enc));
    std::vector<char> eph(olm_pk_key_length());
    // libolm draws no randomness itself. The caller supplies the bytes from which the ephemeral
    // key is made, so they must be fresh for each encryption.
    Key32 random = random_key();
    ASSERT_NE(olm_pk_encrypt(enc, plain.data(), plain.size(), ct.data(), ct.size(), mac.data(), mac.size(),
                             eph.data(), eph.size(), random.data(), olm_pk_encrypt_random_length(enc)),
              olm_error())
        << olm_pk_encryption_last_error(enc);
    // libolm already writes its three outputs as base64, so they go into the JSON unchanged.
    json data = {{"first_message_index", 1},
                 {"forwarded_count", 0},
                 {"is_verified", true},
                 {"session_data",
                  {{"ciphertext", as_text(ct, ct.size())},
                   {"mac", as_text(mac, mac.size())},
                   {"ephemeral", as_text(eph, eph.size())}}}};
    auto k = decrypt_room_key(priv, "!r", "s", data);
    ASSERT_TRUE(k) << k.error().what;
    EXPECT_EQ(k->session_key.view(), "U0VTU0lPTg");
    EXPECT_EQ(k->first_message_index, 1u);
    olm_clear_pk_encryption(enc);
}

TEST(OlmInterop, SigningKeysFromTheSameSeedAgree) {
    Key32 seed = random_key();
    std::vector<char> mem(olm_pk_signing_size());
    OlmPkSigning* signing = olm_pk_signing(mem.data());
    std::vector<char> pub(olm_pk_signing_public_key_length());
    ASSERT_NE(olm_pk_signing_key_from_seed(signing, pub.data(), pub.size(), seed.data(), 32), olm_error());
    auto ours = ed25519_public(seed);
    ASSERT_TRUE(ours);
    EXPECT_EQ(as_text(pub, pub.size()), base64_encode(*ours));

    json object = {{"user_id", "@ivan:drelt.test"}, {"usage", {"master"}}, {"keys", {{"ed25519:x", "x"}}}};
    // Both libraries must sign this exact canonical text; libolm itself knows nothing about JSON.
    std::string text = *signable_text(object);
    std::vector<std::uint8_t> sig(olm_pk_signature_length());
    ASSERT_NE(olm_pk_sign(signing, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                          sig.data(), sig.size()),
              olm_error());
    // olm_pk_sign writes base64 text into the buffer, so it can be stored as a JSON string
    // directly.
    object["signatures"]["@ivan:drelt.test"]["ed25519:k"] = std::string(sig.begin(), sig.end());
    EXPECT_TRUE(verify_json_signature(object, "@ivan:drelt.test", "ed25519:k", *ours));
    // The object already carries libolm's signature, but signatures are left out of the signed
    // text, so both sides sign the same bytes.
    auto our_signed = sign_json(object, "@ivan:drelt.test", "ed25519:k", seed);
    ASSERT_TRUE(our_signed);
    // Ed25519 is deterministic: both sign the same text to the same bytes.
    EXPECT_EQ((*our_signed)["signatures"]["@ivan:drelt.test"]["ed25519:k"],
              std::string(sig.begin(), sig.end()));
    olm_clear_pk_signing(signing);
}

}  // namespace
}  // namespace drelt::matrix::secrets
