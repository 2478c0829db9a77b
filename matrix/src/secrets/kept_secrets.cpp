#include "drelt/matrix/secrets/kept_secrets.hpp"

#include <nlohmann/json.hpp>

namespace drelt::matrix::secrets {
namespace {

constexpr const char* kind = "secrets";
constexpr const char* id = "recovered";

// The fields and the slots they fill; the names are the secret storage names of the secrets.
struct Field {
    const char* name;
    std::optional<Key32>* slot;
};

std::array<Field, 4> fields(RecoveredSecrets& s) {
    return {{{"m.cross_signing.master", &s.seeds.master},
             {"m.cross_signing.self_signing", &s.seeds.self_signing},
             {"m.cross_signing.user_signing", &s.seeds.user_signing},
             {"m.megolm_backup.v1", &s.backup_key}}};
}

}  // namespace

Done keep_secrets(crypto::CryptoStore& store, const RecoveredSecrets& secrets) {
    RecoveredSecrets copy = secrets;
    nlohmann::json blob{{"key_id", copy.key_id}};
    for (const auto& f : fields(copy))
        if (*f.slot) blob[f.name] = base64_encode((*f.slot)->data(), Key32::size);
    crypto::SecretString text(blob.dump());
    crypto::wipe(blob);
    auto saved = store.save(kind, id, text);
    if (!saved) return failure(Fault::crypto, "the recovered secrets were not stored: " + saved.error());
    return {};
}

Outcome<std::optional<RecoveredSecrets>> load_kept_secrets(crypto::CryptoStore& store) {
    auto loaded = store.load(kind, id);
    if (!loaded) return failure(Fault::crypto, "the stored secrets could not be read: " + loaded.error());
    if (!*loaded) return std::optional<RecoveredSecrets>{};
    auto blob = nlohmann::json::parse((*loaded)->str(), nullptr, false);
    if (!blob.is_object()) return failure(Fault::malformed, "the stored secrets are not a record");
    RecoveredSecrets out;
    if (auto it = blob.find("key_id"); it != blob.end() && it->is_string()) out.key_id = it->get<std::string>();
    for (const auto& f : fields(out)) {
        auto it = blob.find(f.name);
        if (it == blob.end() || !it->is_string()) continue;
        auto raw = base64_decode(it->get_ref<const std::string&>());
        if (!raw) continue;
        if (auto key = Key32::from(*raw, f.name)) *f.slot = *key;
    }
    crypto::wipe(blob);
    return std::optional<RecoveredSecrets>(std::move(out));
}

Done forget_kept_secrets(crypto::CryptoStore& store) {
    auto removed = store.remove(kind, id);
    if (!removed) return failure(Fault::crypto, "the stored secrets were not removed: " + removed.error());
    return {};
}

}  // namespace drelt::matrix::secrets
