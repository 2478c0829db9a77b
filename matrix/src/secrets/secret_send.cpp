#include "drelt/matrix/secrets/secret_send.hpp"

#include <algorithm>

namespace drelt::matrix::secrets {

nlohmann::json secret_request_content(const SecretRequest& request, std::string_view own_device_id) {
    return {{"action", "request"},
            {"name", request.secret_name},
            {"request_id", request.request_id},
            {"requesting_device_id", std::string(own_device_id)}};
}

nlohmann::json secret_request_cancellation(const SecretRequest& request, std::string_view own_device_id) {
    return {{"action", "request_cancellation"},
            {"request_id", request.request_id},
            {"requesting_device_id", std::string(own_device_id)}};
}

std::string device_for_curve_key(const nlohmann::json& devices, std::string_view curve_key) {
    if (!devices.is_object() || curve_key.empty()) return {};
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (!it->is_object()) continue;
        auto keys = it->find("keys");
        if (keys == it->end() || !keys->is_object()) continue;
        auto curve = keys->find("curve25519:" + it.key());
        if (curve != keys->end() && curve->is_string() && curve->get<std::string>() == curve_key)
            return it.key();
    }
    return {};
}

Outcome<AcceptedSecret> accept_secret_send(const ReceivedSecretSend& event, std::string_view own_user_id,
                                           std::string_view own_device_id,
                                           const std::vector<SecretRequest>& outstanding,
                                           DeviceTrust sender_trust) {
    if (!event.olm_encrypted) return failure(Fault::refused, "secret not sent inside Olm");
    if (event.sender != own_user_id) return failure(Fault::refused, "secret from another user");
    if (event.sender_device_id.empty()) return failure(Fault::refused, "secret from an unknown device");
    if (event.sender_device_id == own_device_id) return failure(Fault::refused, "secret from this device");
    if (sender_trust != DeviceTrust::verified)
        return failure(Fault::refused, "secret from an unverified device");
    const auto& c = event.content;
    if (!c.is_object() || !c.contains("request_id") || !c["request_id"].is_string() ||
        !c.contains("secret") || !c["secret"].is_string())
        return failure(Fault::malformed, "secret send content");
    const std::string& request_id = c["request_id"].get_ref<const std::string&>();
    auto request = std::find_if(outstanding.begin(), outstanding.end(),
                                [&](const SecretRequest& r) { return r.request_id == request_id; });
    if (request == outstanding.end()) return failure(Fault::refused, "secret nobody asked for");
    const std::string& secret = c["secret"].get_ref<const std::string&>();
    return AcceptedSecret{request->request_id, request->secret_name,
                          SecretBytes(secret.begin(), secret.end())};
}

Done secret_fits(const AcceptedSecret& secret, const UserIdentity* own, const BackupVersion* backup) {
    const std::string& name = secret.secret_name;
    if (name == backup_secret) {
        if (!backup) return failure(Fault::missing, "no current backup to check the backup key against");
        auto key = backup_key_from_secret(secret.secret);
        if (!key) return drelt::fail(key.error());
        return backup_key_matches(*backup, *key);
    }
    const CrossSigningKey* published = nullptr;
    if (name == master_secret && own)
        published = &own->master;
    else if (name == self_signing_secret && own && own->self_signing)
        published = &*own->self_signing;
    else if (name == user_signing_secret && own && own->user_signing)
        published = &*own->user_signing;
    else if (name != master_secret && name != self_signing_secret && name != user_signing_secret)
        return {};
    if (!published) return failure(Fault::missing, "no published key to check " + name + " against");
    auto seed = seed_from_secret(secret.secret);
    if (!seed) return drelt::fail(seed.error());
    return seed_matches(*seed, *published);
}

}  // namespace drelt::matrix::secrets
