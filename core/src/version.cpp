/*
 * Gives callers the build's DRELT_VERSION text through one plain function.
 */
#include "drelt/core/version.hpp"

namespace drelt::core {
const char* version() { return DRELT_VERSION; }
}
