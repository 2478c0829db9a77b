// Key backup entries and versions, as the server hands them, into the parsers and the machine's import.
// The first byte picks the way in: one session's entry; an entry whose plaintext is the input, encrypted
// for the backup key as a writer of the backup would; a backup version; a whole GET /room_keys/keys answer.
#include <openssl/crypto.h>

#include "drelt/matrix/secrets/backup_session.hpp"
#include "drelt/matrix/secrets/backup_version.hpp"
#include "drelt/matrix/secrets/primitives.hpp"
#include "world.hpp"

using namespace drelt::fuzz;
namespace secrets = drelt::matrix::secrets;

namespace {

struct BackupWorld {
    crypto::MemoryCryptoStore store;
    std::unique_ptr<crypto::OlmMachine> machine =
        std::move(crypto::OlmMachine::open("@me:fuzz", "ME", store).value());
    secrets::BackupPrivateKey key = [] {
        secrets::BackupPrivateKey k;
        for (std::size_t i = 0; i < secrets::BackupPrivateKey::size; ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return k;
    }();
    secrets::PublicKey32 public_key = secrets::x25519_public(key).value();
};

BackupWorld& world() {
    static BackupWorld w;
    return w;
}

// session_data for `plain` as the backup's writers make it: an ephemeral key, HKDF, AES-CBC, the empty MAC.
json sealed_entry(const BackupWorld& w, std::string_view plain) {
    secrets::X25519Private ephemeral;
    for (std::size_t i = 0; i < secrets::X25519Private::size; ++i) ephemeral.data()[i] = static_cast<std::uint8_t>(255 - i);
    auto shared = secrets::x25519_shared(ephemeral, w.public_key).value();
    static const std::uint8_t salt[32] = {};
    auto okm = secrets::hkdf_sha256(shared.data(), secrets::Key32::size, salt, sizeof salt, "", 80).value();
    secrets::Key32 aes, mac;
    secrets::Iv16 iv;
    std::copy(okm.begin(), okm.begin() + 32, aes.data());
    std::copy(okm.begin() + 32, okm.begin() + 64, mac.data());
    std::copy(okm.begin() + 64, okm.end(), iv.data());
    auto cipher = secrets::aes256_cbc_encrypt(aes, iv, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()).value();
    auto tag = secrets::hmac_sha256(mac.data(), 32, nullptr, 0);
    auto pub = secrets::x25519_public(ephemeral).value();
    return {{"first_message_index", 0},
            {"forwarded_count", 0},
            {"is_verified", false},
            {"session_data",
             {{"ciphertext", secrets::base64_encode(cipher)},
              {"ephemeral", secrets::base64_encode(pub)},
              {"mac", secrets::base64_encode(tag.data(), 8)}}}};
}

void import(BackupWorld& w, const secrets::DecryptedBackup& got) {
    if (!got.keys.empty()) (void)w.machine->import_backed_up_keys(got.keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    BackupWorld& w = world();
    const std::string_view rest = text_of(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            json entry = json_of(rest);
            if (entry.is_discarded()) break;
            auto k = secrets::decrypt_room_key(w.key, "!room:fuzz", "session", entry);
            if (k) (void)w.machine->import_backed_up_keys({*k});
            break;
        }
        case 1: {
            auto k = secrets::decrypt_room_key(w.key, "!room:fuzz", "session", sealed_entry(w, rest));
            if (k) (void)w.machine->import_backed_up_keys({*k});
            break;
        }
        case 2: {
            json version = json_of(rest);
            if (!version.is_discarded()) (void)secrets::parse_backup_version(version);
            break;
        }
        case 3: {
            json answer = json_of(rest);
            if (answer.is_discarded()) break;
            import(w, secrets::decrypt_backup(w.key, answer));
            import(w, secrets::decrypt_room_backup(w.key, "!room:fuzz", answer));
            break;
        }
    }
    return 0;
}
