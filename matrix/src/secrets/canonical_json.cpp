// nlohmann's `json` keeps object keys in std::map order, which for char compares as unsigned bytes: the byte
// order of UTF-8 is code point order, so dumping compactly is canonical once floats are kept out.
#include "drelt/matrix/secrets/canonical_json.hpp"

namespace drelt::matrix::secrets {
namespace {

constexpr std::int64_t max_safe = (std::int64_t{1} << 53) - 1;

Done check_values(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::number_float:
            return failure(Fault::malformed, "canonical JSON has no floating-point numbers");
        case nlohmann::json::value_t::number_integer: {
            auto n = v.get<std::int64_t>();
            if (n > max_safe || n < -max_safe) return failure(Fault::malformed, "integer out of range");
            return {};
        }
        case nlohmann::json::value_t::number_unsigned:
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(max_safe))
                return failure(Fault::malformed, "integer out of range");
            return {};
        case nlohmann::json::value_t::binary:
            return failure(Fault::malformed, "binary values are not JSON");
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array:
            for (const auto& item : v) {
                if (auto r = check_values(item); !r) return r;
            }
            return {};
        default:
            return {};
    }
}

}  // namespace

Outcome<std::string> canonical_json(const nlohmann::json& value) {
    if (auto r = check_values(value); !r) return drelt::fail(r.error());
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return failure(Fault::malformed, "text is not valid UTF-8");
    }
}

}  // namespace drelt::matrix::secrets
