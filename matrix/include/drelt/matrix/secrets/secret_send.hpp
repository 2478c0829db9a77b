#pragma once
// Secret sharing between own devices: the `m.secret.request` we send, and the rule for a `m.secret.send`
// we receive: inside Olm, from our own user, from a verified device other than this one, answering a request
// we still have outstanding.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/secrets/backup_version.hpp"
#include "drelt/matrix/secrets/trust.hpp"

namespace drelt::matrix::secrets {

struct SecretRequest {
    std::string request_id;
    std::string secret_name;
};

// Contents of `m.secret.request` to-device events.
nlohmann::json secret_request_content(const SecretRequest& request, std::string_view own_device_id);
nlohmann::json secret_request_cancellation(const SecretRequest& request, std::string_view own_device_id);

struct ReceivedSecretSend {
    std::string sender;            // the to-device event's sender
    std::string sender_device_id;  // the device owning the Olm session's sender key; empty when unknown
    bool olm_encrypted = false;    // whether it arrived inside Olm
    nlohmann::json content;        // the decrypted content: {"request_id", "secret"}
};

struct AcceptedSecret {
    std::string request_id;
    std::string secret_name;
    SecretBytes secret;
};

// The device among `devices` (device id to device keys) whose Curve25519 key is `curve_key`, the key the
// Olm session of a to-device message belongs to; empty when none is.
std::string device_for_curve_key(const nlohmann::json& devices, std::string_view curve_key);

// The request it answers is named in the result; the caller drops it from its outstanding list, so a second
// answer finds none. Refusals are Fault::refused or Fault::malformed.
Outcome<AcceptedSecret> accept_secret_send(const ReceivedSecretSend& event, std::string_view own_user_id,
                                           std::string_view own_device_id,
                                           const std::vector<SecretRequest>& outstanding,
                                           DeviceTrust sender_trust);

// Whether an accepted secret is the private half of what is published: the cross-signing keys against the
// own identity, the backup key against the current backup. Other names are not checked here.
Done secret_fits(const AcceptedSecret& secret, const UserIdentity* own, const BackupVersion* backup);

}  // namespace drelt::matrix::secrets
