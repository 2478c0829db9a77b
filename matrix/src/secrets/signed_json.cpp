/*
 * Signs JSON objects with Ed25519 and checks such signatures. Both directions go through
 * signable_text, so signer and checker work on the same canonical text. A signature is kept as
 * Base64 under "signatures", then the user id, then the key id, which lets several users and keys
 * sign one object.
 */
#include "drelt/matrix/secrets/signed_json.hpp"

#include "drelt/matrix/secrets/canonical_json.hpp"

namespace drelt::matrix::secrets {

Outcome<std::string> signable_text(const nlohmann::json& object) {
    if (!object.is_object()) return failure(Fault::malformed, "only objects are signed");
    nlohmann::json copy = object;
    // A signature cannot cover itself, so it is left out. With "unsigned" gone too, either field
    // can change later without spoiling the signatures already made.
    copy.erase("signatures");
    copy.erase("unsigned");
    return canonical_json(copy);
}

Outcome<nlohmann::json> sign_json(const nlohmann::json& object, std::string_view user_id,
                                  std::string_view key_id, const Ed25519Seed& seed) {
    auto text = signable_text(object);
    if (!text) return drelt::fail(text.error());
    auto sig = ed25519_sign(seed, *text);
    if (!sig) return drelt::fail(sig.error());
    // Starts from the full object, so "unsigned" and the signatures of others are kept.
    nlohmann::json signed_object = object;
    // Indexing a string or number by user id would throw, so such a value is replaced by an empty
    // object.
    if (!signed_object.contains("signatures") || !signed_object["signatures"].is_object())
        signed_object["signatures"] = nlohmann::json::object();
    signed_object["signatures"][std::string(user_id)][std::string(key_id)] = base64_encode(*sig);
    return signed_object;
}

Done verify_json_signature(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                           const PublicKey32& pub) {
    if (!object.is_object()) return failure(Fault::malformed, "only objects are signed");
    auto sigs = object.find("signatures");
    if (sigs == object.end() || !sigs->is_object()) return failure(Fault::bad_signature, "no signatures");
    auto by_user = sigs->find(std::string(user_id));
    if (by_user == sigs->end() || !by_user->is_object()) return failure(Fault::bad_signature, "no signature");
    auto sig = by_user->find(std::string(key_id));
    if (sig == by_user->end() || !sig->is_string()) return failure(Fault::bad_signature, "no signature");
    auto raw = base64_decode(sig->get<std::string>());
    if (!raw) return failure(Fault::bad_signature, "signature is not Base64");
    auto text = signable_text(object);
    if (!text) return drelt::fail(text.error());
    if (!ed25519_verify(pub, *text, raw->data(), raw->size()))
        return failure(Fault::bad_signature, "signature does not check");
    return {};
}

}  // namespace drelt::matrix::secrets
