/*
 * Parses the JSON file at DRELT_SECRETS_VECTORS on first use, and turns hex text into keys and
 * secret bytes into strings.
 */
#pragma once
// The known answers of make_vectors.py, loaded once.
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "drelt/matrix/secrets/bytes.hpp"

namespace drelt::matrix::secrets::test {

inline const nlohmann::json& vectors() {
    static const nlohmann::json v = [] {
        std::ifstream in(DRELT_SECRETS_VECTORS);
        return nlohmann::json::parse(in);
    }();
    return v;
}

inline Key32 key_from_hex(const std::string& hex) {
    Key32 k;
    // Each byte takes two digits, 64 in all: a key text starting "0aff" gives 10, then 255.
    for (std::size_t i = 0; i < 32; ++i)
        k.data()[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return k;
}

inline std::string text_of(const SecretBytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace drelt::matrix::secrets::test
