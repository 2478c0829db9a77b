#pragma once
// The plain form of a sealed value: a fixed number of length-prefixed fields.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store::detail {

std::string pack(std::initializer_list<std::string_view> fields);
// Fails with `corrupt` unless the text holds exactly `count` well-formed fields.
StoreResult<std::vector<std::string>> unpack(std::string_view packed, std::size_t count);
// The same for a value of `least` to `most` fields.
StoreResult<std::vector<std::string>> unpack(std::string_view packed, std::size_t least, std::size_t most);

}  // namespace drelt::matrix::store::detail
