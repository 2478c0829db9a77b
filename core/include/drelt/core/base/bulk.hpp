#pragma once
// Where the sessions' bulk decryption runs: the shell hands over its blocking pool once, before the core
// starts. Until then (and in tests that set nothing) it runs on the calling thread.
#include "drelt/matrix/crypto/spread.hpp"

namespace drelt::core {

void set_bulk_spread(matrix::crypto::Spread spread);
matrix::crypto::Spread bulk_spread();

}  // namespace drelt::core
