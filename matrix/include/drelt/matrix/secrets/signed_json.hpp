#pragma once
// Signing and checking Matrix signed JSON: `signatures` and `unsigned` are left out of what is signed, and
// signatures live under signatures[user id][key id].
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "drelt/matrix/secrets/primitives.hpp"

namespace drelt::matrix::secrets {

// The canonical text a signature covers.
Outcome<std::string> signable_text(const nlohmann::json& object);

// Adds the signature of `seed` under signatures[user_id][key_id]; other signatures stay.
Outcome<nlohmann::json> sign_json(const nlohmann::json& object, std::string_view user_id,
                                  std::string_view key_id, const Ed25519Seed& seed);

// Checks the signature at signatures[user_id][key_id] against `pub`; a missing one does not check.
Done verify_json_signature(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                           const PublicKey32& pub);

}  // namespace drelt::matrix::secrets
