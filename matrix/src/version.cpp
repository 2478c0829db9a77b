/*
 * Returns the layer's name as a constant string.
 */
#include "drelt/matrix/version.hpp"

namespace drelt::matrix {
const char* layer_name() { return "drelt-matrix"; }
}
