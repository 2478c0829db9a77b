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

using RandomSource = Result<std::vector<std::uint8_t>, std::string> (*)(std::size_t count);

// `count` random bytes as lowercase hex, for ids that must not collide (transaction ids, entry ids);
// never for a secret. It cannot fail: when the source refuses, the bytes come from a counter shared
// by the whole process, started from the clock and the process id and scrambled by a bijective mix,
// so with eight bytes or more no two ids of one process are ever the same, and a restarted process
// starts elsewhere. The text is always 2 * count characters.
std::string random_hex(std::size_t count, RandomSource source = random_bytes);

}  // namespace drelt::platform
