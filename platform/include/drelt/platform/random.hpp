#pragma once
// Bytes from the kernel's cryptographic random source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::platform {

// Fails only when the kernel refuses (never a short read handed back as success).
Result<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count);

}  // namespace drelt::platform
