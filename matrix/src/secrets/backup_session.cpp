/*
 * Encrypts room keys for a key backup and decrypts them again. An X25519 shared secret goes
 * through derive to give the AES key, MAC key and IV, which then protect a small JSON text holding
 * the session key. Encrypting needs only the public backup key and a fresh ephemeral key for each
 * session; decrypting joins the private backup key with the ephemeral public key stored beside the
 * ciphertext. Decrypting many sessions collects failures and goes on, while building an upload
 * stops at the first error.
 */
#include "drelt/matrix/secrets/backup_session.hpp"

namespace drelt::matrix::secrets {
namespace {

// Only the first 8 of the 32 HMAC bytes are stored and compared. Writing and checking must use the
// same length.
constexpr std::size_t mac_length = 8;

struct SessionKeys {
    Key32 aes;
    Key32 mac;
    Iv16 iv;
};

// Splits 80 bytes of HKDF output into 32 for AES, 32 for the MAC and the last 16 for the IV.
// Encryption and decryption both call this, so the IV need not be stored with the ciphertext.
// Changing the order or the sizes would make existing backups unreadable.
Outcome<SessionKeys> derive(const Key32& shared) {
    static const std::uint8_t salt[32] = {};
    auto okm = hkdf_sha256(shared.data(), Key32::size, salt, sizeof salt, "", 80);
    if (!okm) return drelt::fail(okm.error());
    SessionKeys k;
    std::copy(okm->begin(), okm->begin() + 32, k.aes.data());
    std::copy(okm->begin() + 32, okm->begin() + 64, k.mac.data());
    std::copy(okm->begin() + 64, okm->end(), k.iv.data());
    return k;
}

// The MAC all implementations write covers an empty input rather than the ciphertext.
std::array<std::uint8_t, 32> empty_mac(const SessionKeys& k) {
    // The result depends on the MAC key alone, so both sides get the same value whenever they
    // derived from the same shared secret.
    return hmac_sha256(k.mac.data(), 32, nullptr, 0);
}

// Room id, session id, message index, forwarded count and the verified flag are not part of this
// text. They travel outside the ciphertext, and decrypt_room_key fills them in from there.
SecureString plaintext_of(const BackedUpRoomKey& key) {
    nlohmann::json j = {
        {"algorithm", key.algorithm},
        {"forwarding_curve25519_key_chain", key.forwarding_curve25519_key_chain},
        {"sender_key", key.sender_key},
        {"sender_claimed_keys", key.sender_claimed_keys},
        {"session_key", std::string(key.session_key.view())},
    };
    std::string dumped = j.dump();
    SecureString text(dumped.data(), dumped.size());
    // The JSON tree and its dump held copies of the session key.
    OPENSSL_cleanse(dumped.data(), dumped.size());
    // get_ref reaches the string inside the tree itself; wiping the result of a plain get would
    // clear only another copy.
    auto& stored = j["session_key"].get_ref<std::string&>();
    OPENSSL_cleanse(stored.data(), stored.size());
    return text;
}

// Fills only the fields that were encrypted; decrypt_room_key adds the rest.
Outcome<BackedUpRoomKey> parse_plaintext(const SecretBytes& plain) {
    nlohmann::json j = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
    if (!j.is_object()) return failure(Fault::malformed, "backed-up session is not JSON");
    BackedUpRoomKey k;
    if (auto algorithm = j.find("algorithm"); algorithm != j.end() && algorithm->is_string())
        k.algorithm = algorithm->get<std::string>();
    // If the field is missing or not a string, the check sees the default value of k.algorithm.
    if (k.algorithm != "m.megolm.v1.aes-sha2") return failure(Fault::unsupported, "session algorithm");
    auto sender = j.find("sender_key");
    auto session = j.find("session_key");
    if (sender == j.end() || !sender->is_string() || session == j.end() || !session->is_string())
        return failure(Fault::malformed, "backed-up session lacks its keys");
    k.sender_key = *sender;
    // A reference into the parsed tree, so the wipe below clears the text that was parsed. It must
    // come after the copy into k.session_key.
    auto& session_text = session->get_ref<std::string&>();
    k.session_key = SecureString(session_text.data(), session_text.size());
    OPENSSL_cleanse(session_text.data(), session_text.size());
    if (auto claimed = j.find("sender_claimed_keys"); claimed != j.end() && claimed->is_object()) {
        for (auto it = claimed->begin(); it != claimed->end(); ++it) {
            if (it->is_string()) k.sender_claimed_keys[it.key()] = it->get<std::string>();
        }
    }
    // Claimed keys that are not strings were skipped above, so {"ed25519": 5} fails here just like
    // a missing entry.
    if (!k.sender_claimed_keys.count("ed25519")) return failure(Fault::malformed, "no claimed Ed25519 key");
    // The chain may be absent and then stays empty, but one element that is not a string rejects
    // the whole session.
    if (auto chain = j.find("forwarding_curve25519_key_chain"); chain != j.end() && chain->is_array()) {
        for (const auto& c : *chain) {
            if (!c.is_string()) return failure(Fault::malformed, "forwarding chain");
            k.forwarding_curve25519_key_chain.push_back(c);
        }
    }
    return k;
}

// Returns 0 for anything but a non-negative integer: -1, 1.5 and "3" all give 0, while 3 gives 3.
// The unsigned test comes first because a value above the signed 64-bit range would turn negative
// when read as int64_t.
std::uint64_t unsigned_field(const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_number_integer()) return 0;
    return it->is_number_unsigned() || it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>() : 0;
}

// A session that fails is recorded with its room id, session id and error, and the loop goes on,
// so one bad entry does not cost the others.
void decrypt_sessions(const BackupPrivateKey& key, const std::string& room_id, const nlohmann::json& sessions,
                      DecryptedBackup& out) {
    if (!sessions.is_object()) return;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        auto k = decrypt_room_key(key, room_id, it.key(), *it);
        if (k) {
            out.keys.push_back(std::move(*k));
        } else {
            out.failures.push_back({room_id, it.key(), k.error()});
        }
    }
}

}  // namespace

namespace detail {

// The caller supplies the ephemeral key, which makes the output repeatable for a given key and
// input. encrypt_room_key is the variant that draws a new one.
Outcome<nlohmann::json> encrypt_room_key_with(const PublicKey32& backup_public_key,
                                              const BackedUpRoomKey& key, const X25519Private& ephemeral) {
    auto ephemeral_public = x25519_public(ephemeral);
    if (!ephemeral_public) return drelt::fail(ephemeral_public.error());
    auto shared = x25519_shared(ephemeral, backup_public_key);
    if (!shared) return drelt::fail(shared.error());
    auto keys = derive(*shared);
    if (!keys) return drelt::fail(keys.error());
    SecureString plain = plaintext_of(key);
    auto ciphertext = aes256_cbc_encrypt(keys->aes, keys->iv,
                                         reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    if (!ciphertext) return drelt::fail(ciphertext.error());
    auto mac = empty_mac(*keys);
    // The index, count and verified flag stay readable beside session_data. The ephemeral public
    // key has to be included, since the reader cannot compute the shared secret without it. The 8
    // MAC bytes become 11 Base64 characters.
    return nlohmann::json{
        {"first_message_index", key.first_message_index},
        {"forwarded_count", key.forwarded_count},
        {"is_verified", key.is_verified},
        {"session_data",
         {{"ciphertext", base64_encode(*ciphertext)},
          {"ephemeral", base64_encode(*ephemeral_public)},
          {"mac", base64_encode(mac.data(), mac_length)}}},
    };
}

}  // namespace detail

Outcome<nlohmann::json> encrypt_room_key(const PublicKey32& backup_public_key, const BackedUpRoomKey& key) {
    X25519Private ephemeral;
    // A new key for each call matters because the AES key and IV both follow from it: reusing one
    // with the same backup key would encrypt two sessions under the same pair.
    if (auto r = random_bytes(ephemeral.data(), X25519Private::size); !r) return drelt::fail(r.error());
    return detail::encrypt_room_key_with(backup_public_key, key, ephemeral);
}

Outcome<BackedUpRoomKey> decrypt_room_key(const BackupPrivateKey& key, std::string_view room_id,
                                          std::string_view session_id,
                                          const nlohmann::json& key_backup_data) {
    if (!key_backup_data.is_object()) return failure(Fault::malformed, "key backup data");
    auto data = key_backup_data.find("session_data");
    if (data == key_backup_data.end() || !data->is_object()) return failure(Fault::malformed, "session_data");
    // A missing field and one that is not a string both read as empty text, so the checks below
    // need to deal with only one case.
    auto field = [&](const char* name) -> std::string {
        auto it = data->find(name);
        return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto ephemeral = decode_public_key(field("ephemeral"), "ephemeral key");
    auto ciphertext = base64_decode(field("ciphertext"));
    auto mac = base64_decode(field("mac"));
    if (!ephemeral || !ciphertext || !mac || ciphertext->empty())
        return failure(Fault::malformed, "session_data");
    auto shared = x25519_shared(key, *ephemeral);
    if (!shared) return drelt::fail(shared.error());
    auto keys = derive(*shared);
    if (!keys) return drelt::fail(keys.error());
    auto expected = empty_mac(*keys);
    // The stored MAC must be exactly 8 bytes, since a different length compares as unequal. A
    // mismatch is reported as wrong_key before any decryption is tried, so callers can tell it
    // from a malformed entry.
    if (!equal_in_constant_time(mac->data(), mac->size(), expected.data(), mac_length))
        return failure(Fault::wrong_key, "backed-up session does not open with this key");
    auto plain = aes256_cbc_decrypt(keys->aes, keys->iv, ciphertext->data(), ciphertext->size());
    if (!plain) return drelt::fail(plain.error());
    auto k = parse_plaintext(*plain);
    if (!k) return k;
    // The ids come from the caller, as the encrypted text does not hold them.
    k->room_id = std::string(room_id);
    k->session_id = std::string(session_id);
    k->first_message_index = unsigned_field(key_backup_data, "first_message_index");
    k->forwarded_count = unsigned_field(key_backup_data, "forwarded_count");
    auto verified = key_backup_data.find("is_verified");
    // Only a literal true counts as verified; a missing flag or a value such as 1 gives false.
    k->is_verified = verified != key_backup_data.end() && verified->is_boolean() && verified->get<bool>();
    return k;
}

// Walks rooms, then room id, then sessions. An answer without this shape gives an empty result
// with no failures, so an empty result alone does not prove that the backup is empty.
DecryptedBackup decrypt_backup(const BackupPrivateKey& key, const nlohmann::json& answer) {
    DecryptedBackup out;
    if (!answer.is_object()) return out;
    auto rooms = answer.find("rooms");
    if (rooms == answer.end() || !rooms->is_object()) return out;
    for (auto it = rooms->begin(); it != rooms->end(); ++it) {
        if (it->is_object() && it->contains("sessions"))
            decrypt_sessions(key, it.key(), (*it)["sessions"], out);
    }
    return out;
}

// An answer for a single room has sessions at its top level and does not name the room here, so
// the caller passes the id.
DecryptedBackup decrypt_room_backup(const BackupPrivateKey& key, std::string_view room_id,
                                    const nlohmann::json& answer) {
    DecryptedBackup out;
    if (answer.is_object() && answer.contains("sessions"))
        decrypt_sessions(key, std::string(room_id), answer["sessions"], out);
    return out;
}

Outcome<nlohmann::json> backup_upload_body(const PublicKey32& backup_public_key,
                                           const std::vector<BackedUpRoomKey>& keys) {
    nlohmann::json rooms = nlohmann::json::object();
    for (const auto& k : keys) {
        auto data = encrypt_room_key(backup_public_key, k);
        if (!data) return drelt::fail(data.error());
        // The index operators create the room and session levels on first use. If two keys share
        // room and session id, the later one replaces the earlier.
        rooms[k.room_id]["sessions"][k.session_id] = std::move(*data);
    }
    return nlohmann::json{{"rooms", std::move(rooms)}};
}

}  // namespace drelt::matrix::secrets
