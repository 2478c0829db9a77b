#pragma once
// Canonical JSON: object keys sorted by code point, no insignificant white space, UTF-8 as is, integers only
// (within the range an IEEE double holds exactly).
#include <nlohmann/json.hpp>
#include <string>

#include "drelt/matrix/secrets/error.hpp"

namespace drelt::matrix::secrets {

Outcome<std::string> canonical_json(const nlohmann::json& value);

}  // namespace drelt::matrix::secrets
